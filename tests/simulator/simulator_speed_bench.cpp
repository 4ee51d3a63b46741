// How fast the reference world runs through the engine's loop with its
// clock far ahead of what the machine can follow, beside plain ODE doing the
// same bodies, rays and steps through the same pass-and-sleep loop in the
// same run. The engine's figure carries everything the simulator adds: the
// firmware every millisecond, the SCIP service and its scan, the device
// schedule, the ray registration and both loopback clients.
//
// The two take turns in short windows over the same world, so that both
// meet the same bodies in the same places and the same load on the machine:
// in plain ODE's windows this thread holds the engine lock, and the physics
// thread stands between two passes (ODE must never step in two threads at
// once). Set TARN_BENCH_CHECK=1 to fail the run when the engine falls below
// 90% of plain ODE.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <ode/ode.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DifferentialDrive.h"
#include "ModelManager.h"
#include "OdeHandler.h"
#include "SimulationEngine.h"
#include "TcpipSocket.h"
#include "log.h"
#include "paired_windows.h"
#include "speed_reference_world.h"
#include "ticks.h"

namespace tarn {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kWindow = std::chrono::milliseconds(250);
constexpr int kWindows = 12;
// 2^12 times real time: far above what either loop reaches.
constexpr int kDoublings = 12;
constexpr int kStepsPerPass = 100;
constexpr double kBound = 0.90;

// The UTM-30LX scan as the sensor casts it: 1081 steps of 1440 a turn, a
// 25 ms period, the window from 3 to 22 ms.
constexpr int kSteps = 1081;
constexpr int kStepsPerTurn = 1440;
constexpr int kFrontStep = 540;
constexpr int kPeriod = 25;
constexpr int kWindowStart = 3;
constexpr int kWindowEnd = 22;
constexpr double kRange = 30.0;
constexpr double kRayHeight = 0.0275 + 0.01;
constexpr double kTwoPi = 6.283185307179586;

tarn_test::ReferenceWorld* world = nullptr;

struct Plain {
  tarn_test::PlainContacts contacts;
  dSpaceID raySpace;
  std::vector<dGeomID> rays;
  std::vector<long> values;
  std::vector<double> nearest;
};

void plain_ray(void* data, dGeomID o1, dGeomID o2) {
  Plain& p = *static_cast<Plain*>(data);
  dContactGeom contact[10];
  if (dCollide(o1, o2, 10, contact, sizeof(dContactGeom)) <= 0) return;
  const dGeomID ray = dGeomGetClass(o1) == dRayClass ? o1 : o2;
  const size_t i = reinterpret_cast<size_t>(dGeomGetData(ray));
  dVector3 start, direction;
  dGeomRayGet(ray, start, direction);
  const double dx = contact[0].pos[0] - start[0];
  const double dy = contact[0].pos[1] - start[1];
  const double dz = contact[0].pos[2] - start[2];
  const double mm = std::sqrt(dx * dx + dy * dy + dz * dz) * 1000.0;
  if (mm >= p.nearest[i]) return;
  p.nearest[i] = mm;
  p.values[i] = static_cast<long>(mm + ((std::rand() & 0x7FFF) * 20.0 / 32768.0 - 10.0));
}

double heading_of_body(dBodyID body) {
  const dReal* r = dBodyGetRotation(body);
  return std::atan2(-r[0], r[4]) + kTwoPi / 4;
}

// The sensor's scan and the world's step written with plain ODE calls: rays
// kept from step to step in a space of their own, aimed and enabled for the
// steps that the mirror passes in each millisecond.
class PlainLoop {
 public:
  explicit PlainLoop(dBodyID sensor) : sensor_(sensor) {
    p_.raySpace = dSimpleSpaceCreate(nullptr);
    p_.values.assign(kSteps, 1);
    p_.nearest.assign(kSteps, 0);
  }
  ~PlainLoop() {
    for (dGeomID ray : p_.rays) dGeomDestroy(ray);
    dSpaceDestroy(p_.raySpace);
  }

  // The engine's loop: a pass of steps (always the most, the clock being far
  // ahead), then 1 ms of real time asleep.
  void pass() {
    for (int i = 0; i < kStepsPerPass; ++i) step();
    real_delay(1);
  }
  long ticks() const { return tick_; }
  // The share of periods that get a scan: the engine's client does not
  // always have its next request in by the millisecond the sensor reads one,
  // and plain ODE is to cast as many rays as the engine did.
  void setScanShare(double share) { share_ = share; }
  long scans() const { return scans_; }

 private:
  void castUpTo(int to) {
    to = std::min(to, kSteps);
    const dReal* at = dBodyGetPosition(sensor_);
    const double heading = heading_of_body(sensor_);
    for (; next_ < to; ++next_, ++live_) {
      if (live_ == p_.rays.size()) p_.rays.push_back(dCreateRay(p_.raySpace, kRange));
      dGeomID ray = p_.rays[live_];
      const double a = (next_ - kFrontStep) * kTwoPi / kStepsPerTurn + heading;
      dGeomRaySet(ray, at[0], at[1], at[2] + kRayHeight, std::cos(a), std::sin(a), 0);
      dGeomSetData(ray, reinterpret_cast<void*>(static_cast<size_t>(next_)));
      dGeomEnable(ray);
      p_.values[next_] = 1;
      p_.nearest[next_] = std::numeric_limits<double>::infinity();
    }
  }
  void step() {
    live_ = 0;
    const int a = static_cast<int>(tick_ % kPeriod);
    if (a == 0) {
      owed_ += share_;
      scanning_ = owed_ >= 1;
      if (scanning_) {
        owed_ -= 1;
        ++scans_;
      }
    }
    if (scanning_ && a > kWindowStart + 1 && a <= kWindowEnd + 1) {
      castUpTo((a - kWindowStart) * kStepsPerTurn / kPeriod);
    }
    if (scanning_ && a == kWindowEnd + 1) castUpTo(kSteps);
    if (a == kWindowEnd + 2) next_ = 0;
    dSpaceCollide(p_.contacts.space, &p_.contacts, tarn_test::PlainContacts::near);
    if (live_ > 0) {
      dSpaceCollide2(reinterpret_cast<dGeomID>(p_.raySpace), reinterpret_cast<dGeomID>(p_.contacts.space),
                     &p_, plain_ray);
    }
    dWorldStep(p_.contacts.world, 0.001);
    for (size_t i = 0; i < live_; ++i) dGeomDisable(p_.rays[i]);
    dJointGroupEmpty(p_.contacts.group);
    ++tick_;
  }

  Plain p_;
  dBodyID sensor_;
  long tick_ = 0;
  int next_ = 0;
  size_t live_ = 0;
  double share_ = 1;
  double owed_ = 0;
  bool scanning_ = false;
  long scans_ = 0;
};

using tarn_test::allowed_cpu;
using tarn_test::pin_this_thread;

void BM_ReferenceWorld_EngineBesidePlainOde(benchmark::State& state) {
  // The two loops take their turns on one processor and the clients run on
  // another, so that the ratio compares the loops and not two processors.
  const int loops = allowed_cpu(0);
  const int clients = allowed_cpu(1) < 0 ? loops : allowed_cpu(1);
  // The physics thread takes this thread's processor when it starts.
  pin_this_thread(loops);
  SimulationEngine engine;
  std::atomic<bool> stop{false};
  std::atomic<long> scans{0};
  std::atomic<bool> driving{false};
  for (int i = 0; i < kDoublings; ++i) engine.moreFaster();
  engine.start();

  std::thread sensorClient([&] {
    pin_this_thread(clients);
    // A plain socket: the driver clears its input before each request, which
    // would drop the reply to a request sent ahead.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(world->urgPort()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return;
    }
    const std::string request = "GD0000108001\n";
    auto send = [&](const std::string& bytes) {
      return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) > 0;
    };
    char buffer[8192];
    // The laser on first, so that the rays go out over the scan window as the
    // mirror turns. Its reply is read up to its status line.
    send("BM\n");
    for (size_t got = 0; got < std::strlen("BM\n00P\n") && !stop;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got += n;
    }
    // Two requests ahead and one more on each GD reply. The sensor reads
    // commands only once a period, so how many periods bring a scan depends
    // on what it makes of the lines waiting for it: that is counted here
    // (scans_per_sim_s), never assumed, and plain ODE casts as many.
    send(request);
    send(request);
    // A reply is its lines up to an empty one; the empty line that may end
    // BM's reply arrives alone and is no reply.
    std::string line;
    std::vector<std::string> reply;
    while (!stop) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) {
        if (buffer[i] != '\n') {
          line += buffer[i];
          continue;
        }
        if (!line.empty()) {
          reply.push_back(std::move(line));
          line.clear();
          continue;
        }
        if (!reply.empty() && reply[0].compare(0, 2, "GD") == 0) {
          // Echo, status 00, time stamp and data: a scan served.
          if (reply.size() > 2 && reply[1].compare(0, 2, "00") == 0) ++scans;
          send(request);
        }
        reply.clear();
      }
    }
    ::close(fd);
  });
  std::thread driveClient([&] {
    pin_this_thread(clients);
    TcpipSocket socket;
    DifferentialDrive drive;
    drive.setConnection(&socket);
    if (!drive.connect("127.0.0.1", world->robotPort())) return;
    drive.followLine(Position<long>(0, 0, deg(0)));
    driving = true;
    // Connected all along: without a client the robot waits for one. Not
    // stopped at the end, so that plain ODE steps the robot moving too.
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    drive.disconnect();
  });
  const auto limit = Clock::now() + std::chrono::seconds(20);
  while ((scans.load() == 0 || !driving) && Clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // This thread steps the world too, in plain ODE's windows.
  dAllocateODEDataForThread(dAllocateMaskAll);
  PlainLoop plain(world->sensor()->bodyId());

  double engineReal = 0, plainReal = 0;
  long engineSimulated = 0, plainSimulated = 0, scansMeasured = 0;
  std::vector<double> ratios;
  for (auto _ : state) {
    for (int w = 0; w < kWindows; ++w) {
      const long scans0 = scans.load();
      const int tick0 = engine.ticks();
      auto t0 = Clock::now();
      std::this_thread::sleep_for(kWindow);
      const int windowSimulated = engine.ticks() - tick0;
      const long windowScans = scans.load() - scans0;
      engineSimulated += windowSimulated;
      const double windowEngineReal = std::chrono::duration<double>(Clock::now() - t0).count();
      engineReal += windowEngineReal;
      scansMeasured += windowScans;
      // Plain ODE's window that follows scans as often as this one did.
      if (windowSimulated > 0)
        plain.setScanShare(std::min(1.0, windowScans * double(kPeriod) / windowSimulated));

      engine.lock();
      const long plain0 = plain.ticks();
      t0 = Clock::now();
      while (Clock::now() - t0 < kWindow) plain.pass();
      const long windowPlain = plain.ticks() - plain0;
      const double windowPlainReal = std::chrono::duration<double>(Clock::now() - t0).count();
      plainSimulated += windowPlain;
      plainReal += windowPlainReal;
      if (windowPlain > 0)
        ratios.push_back((windowSimulated / windowEngineReal) / (windowPlain / windowPlainReal));
      engine.unlock();
    }
  }
  stop = true;
  sensorClient.join();
  driveClient.join();
  engine.terminate();

  const double engineRate = engineSimulated / engineReal;
  const double plainRate = plainSimulated / plainReal;
  const double ratio = tarn_test::median(ratios);
  const double scansPerSimSecond = engineSimulated > 0 ? scansMeasured * 1000.0 / engineSimulated : 0;
  state.counters["engine_sim_ms_per_real_s"] = engineRate;
  state.counters["plain_sim_ms_per_real_s"] = plainRate;
  state.counters["engine_over_plain"] = ratio;
  state.counters["engine_over_plain_of_totals"] = plainRate > 0 ? engineRate / plainRate : 0;
  state.counters["window_pairs"] = static_cast<double>(ratios.size());
  // What the client got; a scan in every period would be 40.
  state.counters["scans_per_sim_s"] = scansPerSimSecond;
  state.counters["plain_scans_per_sim_s"] = plainSimulated > 0 ? plain.scans() * 1000.0 / plainSimulated : 0;
  char label[96];
  std::snprintf(label, sizeof label, "%.1f scans per simulated s; bound %.2f %s", scansPerSimSecond, kBound,
                ratio >= kBound ? "holds" : "FAILS");
  state.SetLabel(label);
  // Standard output carries the reporter's format (JSON or CSV) alone.
  std::fprintf(stderr,
               "reference world: engine %.0f simulated ms per real s (%.1f times real time), plain ODE %.0f "
               "(%.1f times); engine / plain ODE = %.3f (median of %zu window pairs; of the totals %.3f), "
               "bound %.2f: %s; the sensor served %.1f scans per simulated s (of 40 periods)\n",
               engineRate, engineRate / 1000.0, plainRate, plainRate / 1000.0, ratio, ratios.size(),
               plainRate > 0 ? engineRate / plainRate : 0, kBound, ratio >= kBound ? "holds" : "FAILS",
               scansPerSimSecond);
  const char* check = std::getenv("TARN_BENCH_CHECK");
  if (check && *check == '1' && ratio < kBound) state.SkipWithError("engine below 90% of plain ODE");
}

BENCHMARK(BM_ReferenceWorld_EngineBesidePlainOde)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarn

int main(int argc, char** argv) {
  // Socket classes want an application object; no event loop runs.
  QCoreApplication app(argc, argv);
  tarn::set_log_file("/dev/null");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  tarn::OdeHandler ode;
  tarn_test::ReferenceWorld reference;
  tarn::world = &reference;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  tarn::SimulationEngine().terminate();
  return 0;
}
