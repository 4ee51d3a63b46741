// The engine's ray path and a continuously scanning sensor, each beside plain
// ODE doing the same work in the same run. Each figure is a ratio whose two
// sides are named in the counters: engine_* over plain_*.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <ode/ode.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "Device.h"
#include "DeviceManager.h"
#include "ModelManager.h"
#include "OdeHandler.h"
#include "OdeModel.h"
#include "SimulationEngine.h"

namespace tarn {
namespace {

constexpr double kTwoPi = 6.283185307179586;

// CPU time of the calling thread: the physics thread sleeps 1 ms between
// passes, which is no work of the engine.
long long thread_cpu_ns() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

std::atomic<int> manual_now{0};
std::atomic<int> source_reads{0};

int bench_source() {
  source_reads.fetch_add(1);
  return manual_now.load();
}

// Adds up the physics thread's CPU time between marks taken every
// markEvery runs: the whole cost of that many steps of the engine. The clock
// read is a system call, so the sensor's figure reads it once a period.
class CpuDevice : public Device {
 public:
  void setParameter(const char*, const char*) override {}
  void activate() override {}
  void execute() override {
    if (++count_ % markEvery == 0) {
      const long long now = thread_cpu_ns();
      if (last_ > 0) cpuNs_ += now - last_;
      last_ = now;
    }
    if (work) work();
    runs.fetch_add(1);
  }
  int intervalMsec() const override { return 1; }

  // Under the engine lock.
  long long take() {
    const long long ns = cpuNs_;
    cpuNs_ = 0;
    return ns;
  }
  void restart() {
    last_ = 0;
    cpuNs_ = 0;
    count_ = 0;
  }

  std::function<void()> work;
  int markEvery = 1;
  std::atomic<int> runs{0};

 private:
  long long last_ = 0;
  long long cpuNs_ = 0;
  long count_ = 0;
};

SimulationEngine& engine() {
  static SimulationEngine* e = [] {
    auto* handle = new SimulationEngine;
    SimulationEngine::setClockSource(bench_source);
    handle->start();
    while (source_reads.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return handle;
  }();
  return *e;
}

// Runs n steps in one pass and waits for them.
void engine_steps(CpuDevice& device, int n) {
  const int target = device.runs.load() + n;
  manual_now += n;
  while (device.runs.load() < target) std::this_thread::sleep_for(std::chrono::microseconds(100));
}

long long take_cpu(CpuDevice& device) {
  engine().lock();
  const long long ns = device.take();
  engine().unlock();
  return ns;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct PlainRay {
  dGeomID ray;
  long slot;
  double nearest;
};

// The engine's measurement rule: the nearest contact, with noise.
void plain_ray_callback(void*, dGeomID o1, dGeomID o2) {
  dContactGeom contacts[10];
  if (dCollide(o1, o2, 10, contacts, sizeof(dContactGeom)) <= 0) return;
  dGeomID ray = dGeomGetClass(o1) == dRayClass ? o1 : o2;
  PlainRay& r = *static_cast<PlainRay*>(dGeomGetData(ray));
  dVector3 start, dir;
  dGeomRayGet(ray, start, dir);
  const double dx = contacts[0].pos[0] - start[0], dy = contacts[0].pos[1] - start[1],
               dz = contacts[0].pos[2] - start[2];
  const double mm = std::sqrt(dx * dx + dy * dy + dz * dz) * 1000.0;
  if (mm >= r.nearest) return;
  r.nearest = mm;
  r.slot = static_cast<long>(mm + ((std::rand() & 0x7FFF) * 20.0 / 32768.0 - 10.0));
}

// ---- (1) 60 rays of 30 m -----------------------------------------------------

constexpr int kRays = 60;
constexpr dReal kRayLength = 30;
// One pass of the engine holds 100 steps: 99 spans between them are timed.
constexpr int kPass = 99;

// A 10 m room and ten pillars, all fixed, so that only rays meet anything.
std::vector<dGeomID> build_room(dSpaceID space) {
  std::vector<dGeomID> geoms;
  const dReal h = 1.0, z = h / 2 + 0.01;
  const dReal walls[4][4] = {{5, 0, 0.1, 9.0}, {-5, 0, 0.1, 9.0}, {0, 5, 9.0, 0.1}, {0, -5, 9.0, 0.1}};
  for (const auto& w : walls) {
    geoms.push_back(dCreateBox(space, w[2], w[3], h));
    dGeomSetPosition(geoms.back(), w[0], w[1], z);
  }
  for (int i = 0; i < 10; ++i) {
    const double a = (i + 0.5) * kTwoPi / 10;
    geoms.push_back(dCreateBox(space, 0.3, 0.3, h));
    dGeomSetPosition(geoms.back(), 2.5 * std::cos(a), 2.5 * std::sin(a), z);
  }
  return geoms;
}

void aim_of(int i, double* start, double* dir) {
  const double a = i * kTwoPi / kRays;
  start[0] = 0;
  start[1] = 0;
  start[2] = 0.5;
  dir[0] = std::cos(a);
  dir[1] = std::sin(a);
  dir[2] = 0;
}

void BM_RayPath(benchmark::State& state) {
  SimulationEngine& e = engine();
  OdeHandler ode;
  CpuDevice device;
  std::vector<long> slots(kRays, 1);
  e.lock();
  std::vector<dGeomID> room = build_room(ode.space());
  e.addDevice(&device);
  e.unlock();
  // Aimed beforehand: the directions are the caster's work, not the engine's.
  std::vector<std::array<double, 6>> aims(kRays);
  for (int i = 0; i < kRays; ++i) aim_of(i, &aims[i][0], &aims[i][3]);
  auto cast = [&] {
    for (int i = 0; i < kRays; ++i) e.castRay(&slots[i], &aims[i][0], &aims[i][3], kRayLength);
  };
  // For comparison: a ray made for each cast and destroyed after the step.
  auto castNew = [&] {
    for (int i = 0; i < kRays; ++i) {
      dGeomID ray = dCreateRay(ode.space(), kRayLength);
      dGeomRaySet(ray, aims[i][0], aims[i][1], aims[i][2], aims[i][3], aims[i][4], aims[i][5]);
      e.addRay(&slots[i], ray);
    }
  };

  // Plain: the same rays kept in a space of their own, the same room.
  dSpaceID plainSpace = dHashSpaceCreate(nullptr);
  dCreatePlane(plainSpace, 0, 0, 1, 0);
  build_room(plainSpace);
  dSpaceID plainRays = dSimpleSpaceCreate(nullptr);
  std::vector<PlainRay> plain(kRays);
  for (int i = 0; i < kRays; ++i) {
    double s[3], d[3];
    aim_of(i, s, d);
    plain[i].ray = dCreateRay(plainRays, kRayLength);
    dGeomRaySet(plain[i].ray, s[0], s[1], s[2], d[0], d[1], d[2]);
    dGeomSetData(plain[i].ray, &plain[i]);
  }

  long long withRays = 0, withoutRays = 0, plainNs = 0, withNewRays = 0;
  long steps = 0;
  std::vector<double> ratios;
  for (auto _ : state) {
    e.lock();
    device.work = cast;
    device.restart();
    e.unlock();
    engine_steps(device, kPass + 1);
    const long long a = take_cpu(device);

    e.lock();
    device.work = nullptr;
    device.restart();
    e.unlock();
    engine_steps(device, kPass + 1);
    const long long b = take_cpu(device);

    const long long t0 = thread_cpu_ns();
    for (int i = 0; i < kPass; ++i) {
      for (PlainRay& r : plain) r.nearest = std::numeric_limits<double>::infinity();
      dSpaceCollide2(reinterpret_cast<dGeomID>(plainRays), reinterpret_cast<dGeomID>(plainSpace), nullptr,
                     plain_ray_callback);
    }
    const long long c = thread_cpu_ns() - t0;

    withRays += a;
    withoutRays += b;
    plainNs += c;
    steps += kPass;
    ratios.push_back(static_cast<double>(a - b) / c);
    state.SetIterationTime(std::max(a - b, 1LL) * 1e-9);
  }
  // Apart from the figure: rays made and destroyed for each cast churn the
  // heap, which would tell on the passes after them.
  long long withoutRaysToo = 0;
  for (int i = 0; i < 10; ++i) {
    e.lock();
    device.work = castNew;
    device.restart();
    e.unlock();
    engine_steps(device, kPass + 1);
    withNewRays += take_cpu(device);
    e.lock();
    device.work = nullptr;
    device.restart();
    e.unlock();
    engine_steps(device, kPass + 1);
    withoutRaysToo += take_cpu(device);
  }
  const double engineRayPath = static_cast<double>(withRays - withoutRays) / steps;
  const double plainCollide = static_cast<double>(plainNs) / steps;
  state.counters["engine_ray_path_ns_per_step"] = engineRayPath;
  state.counters["engine_step_without_rays_ns"] = static_cast<double>(withoutRays) / steps;
  state.counters["plain_dSpaceCollide2_ns_per_step"] = plainCollide;
  // The host is shared: the median of the ratios of each iteration, whose
  // sides ran next to each other, is the steadier figure.
  state.counters["ratio_engine_over_plain"] = median(ratios);
  state.counters["ratio_of_totals"] = engineRayPath / plainCollide;
  const double newRayPath = static_cast<double>(withNewRays - withoutRaysToo) / (10 * kPass);
  state.counters["engine_new_rays_ray_path_ns_per_step"] = newRayPath;
  state.counters["ratio_new_rays_over_plain"] = newRayPath / plainCollide;
  state.counters["first_mm"] = slots[0];
  state.counters["plain_first_mm"] = plain[0].slot;

  e.lock();
  e.removeDevice(&device);
  for (dGeomID g : room) dGeomDestroy(g);
  e.unlock();
  dSpaceDestroy(plainRays);
  dSpaceDestroy(plainSpace);
}

// ---- (2) a sensor scanning continuously --------------------------------------

constexpr int kPeriod = 25;
constexpr int kPeriodsPerIteration = 40;
constexpr int kSteps = 1081;

// A loopback client of the sensor. The benchmark sends one GD request
// between passes of a period, so that every period's read finds one new
// line; the client's thread only counts the replies.
class ScanClient {
 public:
  explicit ScanClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    if (ok_) thread_ = std::thread([this] { run(); });
  }
  ~ScanClient() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  bool ok() const { return ok_; }
  bool laserOn() const { return laserOn_.load(); }
  int replies() const { return replies_.load(); }
  void send(const char* s) { ::send(fd_, s, std::strlen(s), MSG_NOSIGNAL); }

 private:
  void run() {
    std::string got;
    char buffer[8192];
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
      if (n <= 0) break;
      got.append(buffer, n);
      // The BM reply, then GD replies, each ending in an empty line.
      size_t at;
      const char* end = laserOn_ ? "\n\n" : "BM\n00P\n";
      while ((at = got.find(end)) != std::string::npos) {
        got.erase(0, at + std::strlen(end));
        if (laserOn_) ++replies_;
        laserOn_ = true;
        end = "\n\n";
      }
    }
  }

  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> laserOn_{false};
  std::atomic<int> replies_{0};
  std::thread thread_;
};

struct Bodies {
  std::vector<dBodyID> bodies;
  std::vector<dGeomID> geoms;
  std::vector<ModelRecord> records;
};

// Ten boxes around the origin, on the ground, in reach of the sensor's rays.
void build_boxes(dWorldID world, dSpaceID space, bool registered, Bodies& b) {
  b.records.reserve(10);
  for (int i = 0; i < 10; ++i) {
    const double a = i * kTwoPi / 10;
    dBodyID body = dBodyCreate(world);
    dMass m;
    dMassSetBoxTotal(&m, 1.0, 0.2, 0.2, 0.2);
    dBodySetMass(body, &m);
    dGeomID g = dCreateBox(space, 0.2, 0.2, 0.2);
    dGeomSetBody(g, body);
    dBodySetPosition(body, 1.5 * std::cos(a), 1.5 * std::sin(a), 0.1);
    b.bodies.push_back(body);
    b.geoms.push_back(g);
    if (registered) {
      b.records.emplace_back();
      b.records.back().body = body;
      b.records.back().collides = true;
      ModelManager().addBox(&b.records.back(), 0.2f, 0.2f, 0.2f);
    }
  }
}

void destroy_boxes(Bodies& b) {
  for (ModelRecord& r : b.records) ModelManager().removeModel(&r);
  for (dGeomID g : b.geoms) dGeomDestroy(g);
  for (dBodyID body : b.bodies) dBodyDestroy(body);
  b = Bodies();
}

struct PlainWorld {
  dWorldID world = dWorldCreate();
  dSpaceID space = dHashSpaceCreate(nullptr);
  dJointGroupID group = dJointGroupCreate(0);
  dGeomID ground = dCreatePlane(space, 0, 0, 1, 0);
  dSpaceID raySpace = dSimpleSpaceCreate(nullptr);
  std::vector<dGeomID> collides;
  PlainWorld() {
    dWorldSetGravity(world, 0, 0, -9.8);
    dWorldSetCFM(world, 1e-4);
  }
  ~PlainWorld() {
    dSpaceDestroy(raySpace);
    dSpaceDestroy(space);
    dJointGroupDestroy(group);
    dWorldDestroy(world);
  }
};

int collision_mark;

void plain_near(void* data, dGeomID o1, dGeomID o2) {
  PlainWorld& w = *static_cast<PlainWorld*>(data);
  dContact contacts[10];
  const int n = dCollide(o1, o2, 10, &contacts[0].geom, sizeof(dContact));
  const bool ground = o1 == w.ground || o2 == w.ground;
  if (!ground && (n <= 0 || (dGeomGetData(o1) == nullptr && dGeomGetData(o2) == nullptr))) return;
  for (int i = 0; i < n; ++i) {
    dContact& c = contacts[i];
    c.surface.mode = dContactBounce | dContactSoftERP | dContactSoftCFM;
    c.surface.mu = 6.2;
    c.surface.bounce = 0.5;
    c.surface.bounce_vel = 0.1;
    c.surface.soft_erp = 0.1;
    c.surface.soft_cfm = 0.01;
    dJointID j = dJointCreateContact(w.world, w.group, &c);
    dJointAttach(j, dGeomGetBody(c.geom.g1), dGeomGetBody(c.geom.g2));
  }
}

// The steps the UTM-30LX casts in the millisecond a of its period: the
// scan runs from a = 5 to 23, the rest at 23.
void steps_at(int a, int& from, int& to) {
  from = to = 0;
  if (a < 5 || a > 23) return;
  from = std::min((a - 1 - 3) * 1440 / kPeriod, kSteps);
  if (a == 5) from = 0;
  to = a == 23 ? kSteps : std::min((a - 3) * 1440 / kPeriod, kSteps);
}

// Plain: the same boxes and sensor body stepped by ODE, and the same rays
// collided in the milliseconds in which the sensor casts them.
class PlainScan {
 public:
  PlainScan() {
    build_boxes(w_.world, w_.space, false, boxes_);
    for (dGeomID g : boxes_.geoms) dGeomSetData(g, &collision_mark);
    sensor_ = dBodyCreate(w_.world);
    dMass m;
    dMassSetBoxTotal(&m, 0.3, 0.06, 0.06, 0.055);
    dBodySetMass(sensor_, &m);
    shape_ = dCreateBox(w_.space, 0.06, 0.06, 0.055);
    dGeomSetBody(shape_, sensor_);
    dBodySetPosition(sensor_, 0, 0, 0.0275);
    // Kept outside any space; each joins the ray space in the millisecond
    // that casts it.
    rays_.resize(kSteps);
    for (PlainRay& r : rays_) {
      r.ray = dCreateRay(nullptr, 30);
      dGeomSetData(r.ray, &r);
    }
  }
  ~PlainScan() {
    for (PlainRay& r : rays_) dGeomDestroy(r.ray);
    dGeomDestroy(shape_);
    dBodyDestroy(sensor_);
    destroy_boxes(boxes_);
  }

  // CPU ns of n milliseconds.
  long long run(int n) {
    const long long t0 = thread_cpu_ns();
    for (int i = 0; i < n; ++i, ++ms_) {
      int from, to;
      steps_at(ms_ % kPeriod, from, to);
      const dReal* p = dBodyGetPosition(sensor_);
      for (int s = from; s < to; ++s) {
        const double a = (s - 540) * kTwoPi / 1440;
        rays_[s].nearest = std::numeric_limits<double>::infinity();
        rays_[s].slot = 1;
        dGeomRaySet(rays_[s].ray, p[0], p[1], p[2] + 0.0375, std::cos(a), std::sin(a), 0);
        dSpaceAdd(w_.raySpace, rays_[s].ray);
      }
      dSpaceCollide(w_.space, &w_, plain_near);
      if (to > from) {
        dSpaceCollide2(reinterpret_cast<dGeomID>(w_.raySpace), reinterpret_cast<dGeomID>(w_.space), nullptr,
                       plain_ray_callback);
      }
      dWorldStep(w_.world, 0.001);
      for (int s = from; s < to; ++s) {
        dSpaceRemove(w_.raySpace, rays_[s].ray);
        hits_ += rays_[s].slot != 1;
      }
      dJointGroupEmpty(w_.group);
    }
    return thread_cpu_ns() - t0;
  }
  long hits() const { return hits_; }

 private:
  PlainWorld w_;
  Bodies boxes_;
  dBodyID sensor_;
  dGeomID shape_;
  std::vector<PlainRay> rays_;
  long ms_ = 0;
  long hits_ = 0;
};

void BM_ScanningSensor(benchmark::State& state) {
  SimulationEngine& e = engine();
  OdeHandler ode;
  DeviceManager manager;
  CpuDevice device;
  Bodies boxes;
  e.lock();
  build_boxes(ode.world(), ode.space(), true, boxes);
  e.addDevice(&device);
  e.unlock();
  manager.createDevice("bench_urg", "UrgDevice", "bench_urg");
  manager.device("bench_urg")->activate();
  ScanClient client(manager.port("bench_urg"));
  if (!client.ok()) {
    state.SkipWithError("no connection to the sensor");
    return;
  }
  // The BM line is read and answered within the first period.
  client.send("BM\n");
  engine_steps(device, 2 * kPeriod);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!client.laserOn() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  if (!client.laserOn()) {
    state.SkipWithError("no BM reply");
    return;
  }
  PlainScan plain;

  long long engineNs = 0, plainNs = 0;
  long engineSteps = 0, plainSteps = 0;
  std::vector<double> ratios;
  const int replies0 = client.replies();
  // The two sides take turns, so that both meet the same load on the host.
  for (auto _ : state) {
    e.lock();
    device.restart();
    device.markEvery = kPeriod;
    e.unlock();
    // Each pass of a period holds one scan-done millisecond, which reads the
    // line sent before it and answers the one before that.
    for (int p = 0; p < kPeriodsPerIteration; ++p) {
      client.send("GD0000108001\n");
      engine_steps(device, kPeriod);
    }
    const long long ns = take_cpu(device);
    engineNs += ns;
    // Marks at the first run of each pass: 39 periods between 40 of them.
    engineSteps += kPeriod * (kPeriodsPerIteration - 1);
    state.SetIterationTime(ns * 1e-9);

    // ODE's threading is process-wide: the engine stands still meanwhile.
    const long long plainIteration = plain.run(kPeriod * kPeriodsPerIteration);
    plainNs += plainIteration;
    plainSteps += kPeriod * kPeriodsPerIteration;
    ratios.push_back((static_cast<double>(ns) / (kPeriod * (kPeriodsPerIteration - 1))) /
                     (static_cast<double>(plainIteration) / (kPeriod * kPeriodsPerIteration)));
  }
  const double periods = static_cast<double>(state.iterations()) * kPeriodsPerIteration;
  const double enginePerMs = static_cast<double>(engineNs) / engineSteps;
  const double plainPerMs = static_cast<double>(plainNs) / plainSteps;
  state.counters["engine_sensor_ns_per_ms"] = enginePerMs;
  state.counters["plain_ode_ns_per_ms"] = plainPerMs;
  state.counters["ratio_engine_over_plain"] = median(ratios);
  state.counters["ratio_of_totals"] = enginePerMs / plainPerMs;
  state.counters["replies_per_period"] = (client.replies() - replies0) / periods;
  state.counters["plain_hits_per_period"] = plain.hits() * kPeriod / static_cast<double>(plainSteps);

  e.lock();
  e.removeDevice(&device);
  destroy_boxes(boxes);
  e.unlock();
}

BENCHMARK(BM_RayPath)->UseManualTime()->Iterations(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScanningSensor)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarn

// Every thread on the one core that the benchmark starts on: both sides of
// each ratio then meet the same core, whatever else the host runs.
int main(int argc, char** argv) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  sched_setaffinity(0, sizeof(one), &one);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
