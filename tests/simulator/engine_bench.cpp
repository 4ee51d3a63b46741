// The engine beside plain ODE doing the same work in the same run: a world
// step (paired windows on one processor, see paired_windows.h), a ray scan,
// and how fast simulated time runs at each clock rate.

#include <benchmark/benchmark.h>
#include <ode/ode.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Device.h"
#include "ModelManager.h"
#include "OdeHandler.h"
#include "SimulationEngine.h"
#include "paired_windows.h"
#include "ticks.h"

namespace tarn {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kStepsPerPass = 100;

// The engine's clock source: a counter the benchmarks move by hand, or the
// real engine clock continuing from where the counter stood.
std::atomic<int> manual_now{0};
std::atomic<bool> real_mode{false};
std::atomic<int> real_base{0};
std::atomic<int> real_at{0};
std::atomic<int> source_reads{0};

int bench_source() {
  source_reads.fetch_add(1);
  if (real_mode.load()) {
    return real_base.load() + (engine_clock() - real_at.load());
  }
  return manual_now.load();
}

// Times the steps of each pass from inside: the span from one run to the
// next in the same pass is exactly one whole step of the engine.
class TimingDevice : public Device {
 public:
  void setParameter(const char*, const char*) override {}
  void activate() override {}
  void execute() override {
    const Clock::time_point now = Clock::now();
    const int pass = source_reads.load();
    if (pass == lastPass_) {
      stepNanos_ += std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_).count();
      ++timedSteps_;
    }
    lastPass_ = pass;
    last_ = now;
    if (work) {
      work();
    }
    runs.fetch_add(1);
  }
  int intervalMsec() const override { return 1; }

  // Read and reset under the engine lock.
  double takeSeconds() {
    const double s = stepNanos_ * 1e-9;
    stepNanos_ = 0;
    timedSteps_ = 0;
    return s;
  }

  std::function<void()> work;
  std::atomic<int> runs{0};

 private:
  int lastPass_ = -1;
  Clock::time_point last_;
  long long stepNanos_ = 0;
  int timedSteps_ = 0;
};

// Set once the ceiling benchmark has stopped the physics thread for good.
bool engine_stopped = false;
bool engine_made = false;

SimulationEngine& engine() {
  static SimulationEngine* e = [] {
    engine_made = true;
    auto* handle = new SimulationEngine;
    SimulationEngine::setClockSource(bench_source);
    handle->start();
    while (source_reads.load() == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return handle;
  }();
  return *e;
}

// Runs one pass of 100 steps through the engine and returns the time of the
// 99 steps measured inside it.
double engine_pass(TimingDevice& device) {
  const int target = device.runs.load() + kStepsPerPass;
  manual_now += kStepsPerPass;
  // Sleeps rather than spins, so as not to take a core from the physics thread.
  while (device.runs.load() < target) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  SimulationEngine& e = engine();
  e.lock();
  const double s = device.takeSeconds();
  e.unlock();
  return s;
}

void set_contact(dContact& contact) {
  contact.surface.mode = dContactBounce | dContactSoftERP | dContactSoftCFM;
  contact.surface.mu = 6.2;
  contact.surface.bounce = 0.5;
  contact.surface.bounce_vel = 0.1;
  contact.surface.soft_erp = 0.1;
  contact.surface.soft_cfm = 0.01;
}

// ---- (1) a robot and ten boxes --------------------------------------------

struct Scene {
  std::vector<dGeomID> geoms;
  std::vector<dBodyID> bodies;
  std::vector<dJointID> joints;
  std::vector<ModelRecord> records;
};

// Marks a geometry whose body collides, for the plain-ODE callback.
int collision_mark;

dBodyID add_body(dWorldID world, dSpaceID space, dGeomID shape, dReal mass_kg, const dMass& shapeMass,
                 dReal x, dReal y, dReal z, Scene& scene) {
  dBodyID body = dBodyCreate(world);
  dMass mass = shapeMass;
  dMassAdjust(&mass, mass_kg);
  dBodySetMass(body, &mass);
  dGeomSetBody(shape, body);
  dBodySetPosition(body, x, y, z);
  (void)space;
  scene.geoms.push_back(shape);
  scene.bodies.push_back(body);
  return body;
}

void build_robot_world(dWorldID world, dSpaceID space, bool plain, Scene& scene) {
  scene.records.reserve(10);
  dMass m;
  dMassSetBox(&m, 1, 0.3, 0.2, 0.1);
  dBodyID chassis = add_body(world, space, dCreateBox(space, 0.3, 0.2, 0.1), 2.0, m, 0, 0, 0.1, scene);
  dMassSetSphere(&m, 1, 0.02);
  dBodyID caster = add_body(world, space, dCreateSphere(space, 0.02), 0.05, m, 0.12, 0, 0.02, scene);
  dJointID fixed = dJointCreateFixed(world, nullptr);
  dJointAttach(fixed, chassis, caster);
  dJointSetFixed(fixed);
  scene.joints.push_back(fixed);
  for (int side : {-1, 1}) {
    dMassSetCylinder(&m, 1, 2, 0.05, 0.02);
    dBodyID wheel =
        add_body(world, space, dCreateCylinder(space, 0.05, 0.02), 0.2, m, -0.05, side * 0.12, 0.05, scene);
    dMatrix3 r;
    dRFromAxisAndAngle(r, 1, 0, 0, M_PI / 2);
    dBodySetRotation(wheel, r);
    dJointID hinge = dJointCreateHinge(world, nullptr);
    dJointAttach(hinge, chassis, wheel);
    dJointSetHingeAnchor(hinge, -0.05, side * 0.12, 0.05);
    dJointSetHingeAxis(hinge, 0, 1, 0);
    dJointSetHingeParam(hinge, dParamVel, side > 0 ? 3.0 : 2.0);
    dJointSetHingeParam(hinge, dParamFMax, 1.0);
    scene.joints.push_back(hinge);
  }
  for (int i = 0; i < 10; ++i) {
    const double a = i * 2 * M_PI / 10;
    dMassSetBox(&m, 1, 0.2, 0.2, 0.2);
    dGeomID shape = dCreateBox(space, 0.2, 0.2, 0.2);
    dBodyID box = add_body(world, space, shape, 1.0, m, 1.5 * std::cos(a), 1.5 * std::sin(a), 0.1, scene);
    if (plain) {
      dGeomSetData(shape, &collision_mark);
    } else {
      scene.records.emplace_back();
      ModelRecord& record = scene.records.back();
      record.body = box;
      record.collides = true;
      ModelManager().addBox(&record, 0.2f, 0.2f, 0.2f);
    }
  }
}

void destroy_scene(Scene& scene) {
  for (ModelRecord& record : scene.records) {
    ModelManager().removeModel(&record);
  }
  for (dJointID j : scene.joints) dJointDestroy(j);
  for (dGeomID g : scene.geoms) dGeomDestroy(g);
  for (dBodyID b : scene.bodies) dBodyDestroy(b);
  scene = Scene();
}

struct PlainWorld {
  OdeHandler ode;  // ODE initialised, whichever benchmark runs first
  dWorldID world;
  dSpaceID space;
  dJointGroupID group;
  dGeomID ground;
  dSpaceID raySpace;

  PlainWorld() {
    world = dWorldCreate();
    space = dHashSpaceCreate(nullptr);
    group = dJointGroupCreate(0);
    ground = dCreatePlane(space, 0, 0, 1, 0);
    dWorldSetGravity(world, 0, 0, -9.8);
    dWorldSetCFM(world, 1e-4);
    raySpace = dSimpleSpaceCreate(nullptr);
  }
  ~PlainWorld() {
    dSpaceDestroy(raySpace);
    dSpaceDestroy(space);
    dJointGroupDestroy(group);
    dWorldDestroy(world);
  }
};

void plain_near(void* data, dGeomID o1, dGeomID o2) {
  PlainWorld& w = *static_cast<PlainWorld*>(data);
  dContact contacts[10];
  const int n = dCollide(o1, o2, 10, &contacts[0].geom, sizeof(dContact));
  const bool ground = o1 == w.ground || o2 == w.ground;
  if (!ground && (n <= 0 || (dGeomGetData(o1) == nullptr && dGeomGetData(o2) == nullptr))) {
    return;
  }
  for (int i = 0; i < n; ++i) {
    set_contact(contacts[i]);
    dJointID j = dJointCreateContact(w.world, w.group, &contacts[i]);
    dJointAttach(j, dGeomGetBody(contacts[i].geom.g1), dGeomGetBody(contacts[i].geom.g2));
  }
}

// Builds a scene under the engine lock, times engine passes with the timing
// device in it, then takes both down again.
// Engine benchmarks after the ceiling (with a filter or a shuffled order)
// would wait for steps that never come.
bool skip_if_engine_stopped(benchmark::State& state) {
  if (engine_stopped) {
    state.SkipWithError("the physics thread was stopped by BM_ClockRate_PlainOde");
  }
  return engine_stopped;
}

template <typename Build>
void time_engine_passes(benchmark::State& state, TimingDevice& device, Build build) {
  if (skip_if_engine_stopped(state)) {
    return;
  }
  SimulationEngine& e = engine();
  Scene scene;
  e.lock();
  build(scene);
  e.addDevice(&device);
  e.unlock();
  for (auto _ : state) {
    state.SetIterationTime(engine_pass(device));
  }
  e.lock();
  e.removeDevice(&device);
  destroy_scene(scene);
  e.unlock();
  state.SetItemsProcessed(state.iterations() * (kStepsPerPass - 1));
}

// The world step, engine over plain ODE: both sides on one processor, taking
// turns in windows of kPassesPerWindow passes each, a pass being 100 steps
// and then 1 ms asleep as in the engine's loop. Each side counts the CPU time
// of its stepping thread over steps 2 to 99 of each pass, so that the other
// thread's turns and the host's other work stay out of the figure. The engine
// runs its devices at the start of a step, so the span from the device run
// of step 2 to that of step 100 leaves out the step after the sleep (cold
// caches) and the pass's end; plain ODE's timed steps are the same ones.
constexpr int kWorldStepWindows = 21;
constexpr int kPassesPerWindow = 10;
constexpr int kTimedStepsPerPass = kStepsPerPass - 2;

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}

// The engine's side: learns the physics thread, adds up its CPU time over
// the timed steps of each pass, and wakes the benchmark at a pass's end
// without the polling that would take the shared processor from the steps.
class PassCpuDevice : public Device {
 public:
  void setParameter(const char*, const char*) override {}
  void activate() override {}
  void execute() override {
    const int pass = source_reads.load();
    if (pass != lastPass_) {
      lastPass_ = pass;
      inPass_ = 0;
    }
    if (inPass_ == 1) {
      passStart_ = thread_cpu_seconds();
    } else if (inPass_ == kStepsPerPass - 1) {
      seconds_ += thread_cpu_seconds() - passStart_;
      ++passes_;
    }
    ++inPass_;
    if (!known_) {
      thread_ = pthread_self();
      known_ = true;
    }
    std::lock_guard<std::mutex> hold(mutex_);
    // Only the pass's last run wakes the benchmark, or each step would pay
    // for a wake-up.
    if (++runs_ == target_) ran_.notify_one();
  }
  int intervalMsec() const override { return 1; }

  // Asks for one more pass and waits for its steps; false if they do not come.
  bool pass() {
    std::unique_lock<std::mutex> hold(mutex_);
    target_ = runs_ + kStepsPerPass;
    manual_now += kStepsPerPass;
    return ran_.wait_for(hold, std::chrono::seconds(10), [&] { return runs_ >= target_; });
  }
  // Read under the engine lock, between passes.
  pthread_t thread() const { return thread_; }
  double takeSeconds(long* passes) {
    const double s = seconds_;
    *passes = passes_;
    seconds_ = 0;
    passes_ = 0;
    return s;
  }

 private:
  int lastPass_ = -1;
  int inPass_ = 0;
  double passStart_ = 0;
  double seconds_ = 0;
  long passes_ = 0;
  bool known_ = false;
  pthread_t thread_{};
  std::mutex mutex_;
  std::condition_variable ran_;
  long runs_ = 0;
  long target_ = 0;
};

void BM_WorldStep_EngineBesidePlainOde(benchmark::State& state) {
  if (skip_if_engine_stopped(state)) {
    return;
  }
  SimulationEngine& e = engine();
  OdeHandler ode;
  PassCpuDevice device;
  Scene engineScene;
  e.lock();
  build_robot_world(ode.world(), ode.space(), false, engineScene);
  e.addDevice(&device);
  e.unlock();
  // A first pass to learn the physics thread.
  if (!device.pass()) {
    state.SkipWithError("the physics thread did not step");
  } else {
    // Made and taken down under the engine lock too: the physics thread may
    // still be in the last step of the pass it was asked for.
    e.lock();
    dAllocateODEDataForThread(dAllocateMaskAll);
    auto plainWorld = std::make_unique<PlainWorld>();
    PlainWorld& w = *plainWorld;
    Scene plainScene;
    build_robot_world(w.world, w.space, true, plainScene);
    const int cpu = tarn_test::allowed_cpu(0);
    tarn_test::ScopedPin physicsPin(device.thread(), cpu);
    tarn_test::ScopedPin benchmarkPin(pthread_self(), cpu);
    // Leaves the pass that ran before the pin out of the figure.
    long passes = 0;
    device.takeSeconds(&passes);
    e.unlock();

    double engineSeconds = 0, plainSeconds = 0;
    long engineSteps = 0, plainSteps = 0;
    std::vector<double> ratios;
    for (auto _ : state) {
      bool stepping = true;
      for (int window = 0; window < kWorldStepWindows && stepping; ++window) {
        for (int i = 0; i < kPassesPerWindow && stepping; ++i) stepping = device.pass();
        if (!stepping) {
          state.SkipWithError("the physics thread stopped stepping");
          break;
        }
        e.lock();
        const double windowEngine = device.takeSeconds(&passes);
        const long windowEngineSteps = passes * kTimedStepsPerPass;

        // Under the engine lock: ODE must not step two worlds at once.
        double windowPlain = 0;
        for (int i = 0; i < kPassesPerWindow; ++i) {
          double start = 0;
          for (int step = 0; step < kStepsPerPass; ++step) {
            dSpaceCollide(w.space, &w, plain_near);
            dWorldStep(w.world, 0.001);
            dJointGroupEmpty(w.group);
            if (step == 0) start = thread_cpu_seconds();
            if (step == kStepsPerPass - 2) windowPlain += thread_cpu_seconds() - start;
          }
          real_delay(1);
        }
        const long windowPlainSteps = kPassesPerWindow * kTimedStepsPerPass;
        e.unlock();

        engineSeconds += windowEngine;
        engineSteps += windowEngineSteps;
        plainSeconds += windowPlain;
        plainSteps += windowPlainSteps;
        if (windowEngineSteps > 0 && windowPlain > 0) {
          ratios.push_back((windowEngine / windowEngineSteps) / (windowPlain / windowPlainSteps));
        }
      }
    }
    e.lock();
    destroy_scene(plainScene);
    plainWorld.reset();
    e.unlock();
    const double engineStep = engineSteps > 0 ? engineSeconds / engineSteps : 0;
    const double plainStep = plainSteps > 0 ? plainSeconds / plainSteps : 0;
    state.counters["engine_step_us"] = engineStep * 1e6;
    state.counters["plain_step_us"] = plainStep * 1e6;
    // Step time, engine over plain ODE: above 1 the engine is slower.
    state.counters["engine_over_plain"] = tarn_test::median(ratios);
    state.counters["engine_over_plain_of_totals"] = plainStep > 0 ? engineStep / plainStep : 0;
    state.counters["window_pairs"] = static_cast<double>(ratios.size());
  }
  e.lock();
  e.removeDevice(&device);
  destroy_scene(engineScene);
  e.unlock();
}

// ---- (2) 60 rays of 30 m ---------------------------------------------------

constexpr int kRays = 60;
constexpr dReal kRayLength = 30;

// Walls of a 10 m room and ten boxes, fixed and clear of each other and of
// the ground, so that only the rays meet anything.
void build_room(dSpaceID space, Scene& scene) {
  const dReal h = 1.0;
  const dReal z = h / 2 + 0.01;
  const dReal walls[4][5] = {
      {5, 0, 0.1, 9.0, h}, {-5, 0, 0.1, 9.0, h}, {0, 5, 9.0, 0.1, h}, {0, -5, 9.0, 0.1, h}};
  for (const auto& w : walls) {
    dGeomID g = dCreateBox(space, w[2], w[3], w[4]);
    dGeomSetPosition(g, w[0], w[1], z);
    scene.geoms.push_back(g);
  }
  for (int i = 0; i < 10; ++i) {
    const double a = (i + 0.5) * 2 * M_PI / 10;
    dGeomID g = dCreateBox(space, 0.3, 0.3, h);
    dGeomSetPosition(g, 2.5 * std::cos(a), 2.5 * std::sin(a), z);
    scene.geoms.push_back(g);
  }
}

void ray_direction(int i, dReal& x, dReal& y) {
  const double a = i * 2 * M_PI / kRays;
  x = std::cos(a);
  y = std::sin(a);
}

// The same room stepped by the engine without rays: what a step costs
// before any ray is cast, to be taken off the figure above.
void BM_RoomStep_Engine(benchmark::State& state) {
  OdeHandler ode;
  TimingDevice device;
  time_engine_passes(state, device, [&](Scene& scene) { build_room(ode.space(), scene); });
}

void BM_Rays_Engine(benchmark::State& state) {
  OdeHandler ode;
  TimingDevice device;
  std::vector<long> slots(kRays, 1);
  SimulationEngine handle;
  device.work = [&] {
    for (int i = 0; i < kRays; ++i) {
      dReal x, y;
      ray_direction(i, x, y);
      dGeomID ray = dCreateRay(ode.space(), kRayLength);
      dGeomRaySet(ray, 0, 0, 0.5, x, y, 0);
      handle.addRay(&slots[i], ray);
    }
  };
  time_engine_passes(state, device, [&](Scene& scene) { build_room(ode.space(), scene); });
  state.counters["first_mm"] = slots[0];
}

struct PlainRays {
  PlainWorld* world;
  std::vector<dGeomID> rays;
  std::vector<long> slots;
  std::vector<double> nearest;
};

void plain_ray_near(void* data, dGeomID o1, dGeomID o2) {
  PlainRays& r = *static_cast<PlainRays*>(data);
  dContactGeom contact;
  if (dCollide(o1, o2, 1, &contact, sizeof(dContactGeom)) <= 0) {
    return;
  }
  dGeomID ray = dGeomGetClass(o1) == dRayClass ? o1 : o2;
  const int i = static_cast<int>(reinterpret_cast<intptr_t>(dGeomGetData(ray)));
  dVector3 start, dir;
  dGeomRayGet(ray, start, dir);
  const double mm = std::sqrt((contact.pos[0] - start[0]) * (contact.pos[0] - start[0]) +
                              (contact.pos[1] - start[1]) * (contact.pos[1] - start[1]) +
                              (contact.pos[2] - start[2]) * (contact.pos[2] - start[2])) *
                    1000.0;
  if (mm < r.nearest[i]) {
    r.nearest[i] = mm;
    r.slots[i] = static_cast<long>(mm + ((std::rand() & 0x7FFF) * 20.0 / 32768.0 - 10.0));
  }
}

void BM_Rays_PlainOde(benchmark::State& state) {
  PlainWorld w;
  Scene scene;
  build_room(w.space, scene);
  PlainRays r{&w, std::vector<dGeomID>(kRays), std::vector<long>(kRays, 1), std::vector<double>(kRays)};
  for (auto _ : state) {
    double seconds = 0;
    for (int step = 0; step < kStepsPerPass; ++step) {
      const Clock::time_point begin = Clock::now();
      for (int i = 0; i < kRays; ++i) {
        dReal x, y;
        ray_direction(i, x, y);
        r.rays[i] = dCreateRay(w.raySpace, kRayLength);
        dGeomRaySet(r.rays[i], 0, 0, 0.5, x, y, 0);
        dGeomSetData(r.rays[i], reinterpret_cast<void*>(static_cast<intptr_t>(i)));
        r.nearest[i] = std::numeric_limits<double>::infinity();
      }
      dSpaceCollide2(reinterpret_cast<dGeomID>(w.raySpace), reinterpret_cast<dGeomID>(w.space), &r,
                     plain_ray_near);
      for (dGeomID ray : r.rays) dGeomDestroy(ray);
      if (step > 0) {
        seconds += std::chrono::duration<double>(Clock::now() - begin).count();
      }
    }
    state.SetIterationTime(seconds);
  }
  destroy_scene(scene);
  state.SetItemsProcessed(state.iterations() * (kStepsPerPass - 1));
  state.counters["first_mm"] = r.slots[0];
}

// ---- (3) simulated time per real second ------------------------------------

void BM_ClockRate_Engine(benchmark::State& state) {
  if (skip_if_engine_stopped(state)) {
    return;
  }
  SimulationEngine& e = engine();
  e.lock();
  if (!real_mode.load()) {
    real_base = manual_now.load();
    real_at = engine_clock();
    real_mode = true;
  }
  // play on a running clock returns it to rate 1.
  e.play();
  for (int rate = 1; rate < state.range(0); rate *= 2) {
    e.moreFaster();
  }
  e.unlock();
  double simPerReal = 0;
  for (auto _ : state) {
    const int tick0 = e.ticks();
    const Clock::time_point t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const int tick1 = e.ticks();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    simPerReal = (tick1 - tick0) / seconds;
  }
  state.counters["sim_ms_per_real_s"] = simPerReal;
  state.counters["times_real"] = simPerReal / 1000.0;
}

// The ceiling: the same empty world stepped by plain ODE as fast as it goes.
void BM_ClockRate_PlainOde(benchmark::State& state) {
  // ODE's default threading is shared by all worlds: two worlds must not be
  // stepped at once. A paused engine still steps the milliseconds it owes
  // (many, after the fast clock rates), so only an ended physics thread is
  // safe; terminate returns once it has ended.
  if (engine_made) {
    engine().terminate();
    engine_stopped = true;
  }
  PlainWorld w;
  double simPerReal = 0;
  for (auto _ : state) {
    const Clock::time_point t0 = Clock::now();
    long steps = 0;
    while (Clock::now() - t0 < std::chrono::seconds(1)) {
      dSpaceCollide(w.space, &w, plain_near);
      dWorldStep(w.world, 0.001);
      dJointGroupEmpty(w.group);
      ++steps;
    }
    simPerReal = steps / std::chrono::duration<double>(Clock::now() - t0).count();
  }
  state.counters["sim_ms_per_real_s"] = simPerReal;
  state.counters["times_real"] = simPerReal / 1000.0;
}

BENCHMARK(BM_WorldStep_EngineBesidePlainOde)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoomStep_Engine)->UseManualTime()->Iterations(30)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Rays_Engine)->UseManualTime()->Iterations(30)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Rays_PlainOde)->UseManualTime()->Iterations(30)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ClockRate_Engine)
    ->Arg(1)
    ->Arg(8)
    ->Arg(64)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClockRate_PlainOde)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarn

BENCHMARK_MAIN();
