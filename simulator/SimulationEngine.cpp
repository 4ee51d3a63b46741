#include "SimulationEngine.h"

#include <ode/ode.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <vector>
#include <stdexcept>
#include <thread>

#include "Condition.h"
#include "DelayWaiterHook.h"
#include "Device.h"
#include "ModelManager.h"
#include "Mutex.h"
#include "OdeHandler.h"
#include "ScalableTicks.h"
#include "Thread.h"
#include "ticks.h"

namespace tarn {

namespace {

constexpr int kMaxStepsPerPass = 100;
constexpr dReal kStepSeconds = 0.001;
constexpr int kMaxContacts = 10;

// Set for the physics thread's whole life: everything it runs is inside a step.
thread_local bool in_physics_thread = false;

// The clock's source until the physics thread starts: time stands still, so
// whatever the time-control buttons do before the start banks nothing, and
// simulated time starts at 0.
int frozen_source() { return 0; }

int (*clock_source)() = engine_clock;

struct RayEntry {
  dGeomID ray;
  long* slot;
  // Millimetres to the nearest contact measured so far in this pass.
  double nearest;
  // One of the engine's own rays: put back, not destroyed, after the step.
  bool pooled;
};

bool ray_before(const RayEntry& a, const RayEntry& b) { return a.ray < b.ray; }

struct Engine {
  // The world and the registry are made first, so that they outlive the
  // physics thread at process exit.
  OdeHandler ode;
  ModelManager models;

  Mutex mutex;
  // Threads queued for the lock, and a count of every time it was taken: a
  // holder that hands the lock over waits for the count to move.
  std::atomic<int> lockWaiters{0};
  std::atomic<unsigned> lockTakes{0};
  ScalableTicks clock;
  int tick = 0;
  std::atomic<bool> terminated{false};
  bool started = false;
  std::multimap<int, Device*> schedule;
  Condition* waiter = nullptr;
  int wakeTick = 0;
  // The ray table, kept as a vector that is sorted by ray before the
  // collision pass: its storage is reused from step to step, where a map
  // would allocate a node per ray.
  std::vector<RayEntry> rays;
  // Rays kept in the ray space for castRay, disabled while unused: aiming a
  // kept ray costs far less than making and destroying one per cast. The
  // first poolUsed are aimed in this step, in the order they were cast.
  std::vector<dGeomID> rayPool;
  size_t poolUsed = 0;

  dWorldID world = nullptr;
  dSpaceID space = nullptr;
  dGeomID ground = nullptr;
  dJointGroupID contactGroup = nullptr;
  dSpaceID raySpace = nullptr;

  // The schedule entry whose device runs now, so that removeDevice from
  // inside that run leaves the walk's position valid.
  std::multimap<int, Device*>::iterator current;
  bool walking = false;
  bool currentRemoved = false;

  Thread thread;

  Engine();

  void takeLock();
  // Final: no physics thread runs or can start once it has returned (unless
  // called from the physics thread itself, which ends after its pass).
  void stop();
  void handOffLock();
  int loop();
  void step();
  void runDevices();
  void collide();
  void releaseRays();
  void sortRays();
  RayEntry* findRay(dGeomID geom);
  void measureRay(RayEntry& entry, const dContactGeom& contact);
  void nearCallback(dGeomID o1, dGeomID o2);
  void rayCallback(dGeomID o1, dGeomID o2);
  void eraseDevice(Device* device);
  DelayWaitResult waitDelay(Condition& waiter, int msec, bool needsRunningThread);
  void wakeWaiter();
};

Engine& engine();

int step_loop(void*) { return engine().loop(); }

void near_callback(void* data, dGeomID o1, dGeomID o2) { static_cast<Engine*>(data)->nearCallback(o1, o2); }

void ray_callback(void* data, dGeomID o1, dGeomID o2) { static_cast<Engine*>(data)->rayCallback(o1, o2); }

DelayWaitResult delay_hook(Condition& waiter, int msec) { return engine().waitDelay(waiter, msec, true); }

// Takes the engine lock unless the calling thread holds it already.
class EngineLock {
 public:
  explicit EngineLock(Engine& engine) : engine_(engine), taken_(!engine.mutex.isHeldByCurrentThread()) {
    if (taken_) {
      engine_.takeLock();
    }
  }
  ~EngineLock() {
    if (taken_) {
      engine_.mutex.unlock();
    }
  }
  EngineLock(const EngineLock&) = delete;
  EngineLock& operator=(const EngineLock&) = delete;

 private:
  Engine& engine_;
  bool taken_;
};

Engine::Engine() : thread(step_loop, nullptr) {
  clock.setTicksFunction(frozen_source);
  // Re-bases the clock on the frozen source without banking anything.
  clock.start();
  clock.pause();
  set_delay_waiter_hook(delay_hook);
}

// Stops the physics thread at process exit, before the world it steps is
// destroyed.
struct ExitStop {
  Engine& engine;
  ~ExitStop() { engine.stop(); }
};

Engine& engine() {
  // Never freed: a delay woken at exit still relocks and unlocks the engine
  // lock after the exit path has moved on, and a process may end while a
  // thread waits in delay.
  static Engine* const e = new Engine;
  // Made after the engine, whose world is made first, so it runs before the
  // world is destroyed.
  static const ExitStop exit_stop{*e};
  return *e;
}

void Engine::stop() {
  const bool held = mutex.isHeldByCurrentThread();
  {
    EngineLock guard(*this);
    // start tests the flag under the lock: a start that comes later starts
    // nothing, and one that came first has launched the thread waited for below.
    terminated = true;
    wakeWaiter();
  }
  if (in_physics_thread) {
    // The loop ends after this pass; it cannot wait for itself.
    return;
  }
  // The loop needs the lock to finish its pass.
  if (held) {
    mutex.unlock();
  }
  thread.wait();
  if (held) {
    takeLock();
  }
}

void Engine::takeLock() {
  lockWaiters.fetch_add(1, std::memory_order_relaxed);
  mutex.lock();
  lockWaiters.fetch_sub(1, std::memory_order_relaxed);
  lockTakes.fetch_add(1, std::memory_order_release);
}

void Engine::handOffLock() {
  if (!mutex.isHeldByCurrentThread() || lockWaiters.load(std::memory_order_relaxed) == 0) {
    return;
  }
  // Unlock and lock again would mostly retake the lock before the waiter
  // wakes; wait until the waiter has really had it, then queue behind it.
  const unsigned before = lockTakes.load(std::memory_order_acquire);
  mutex.unlock();
  const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
  while (lockTakes.load(std::memory_order_acquire) == before && std::chrono::steady_clock::now() < limit) {
    std::this_thread::yield();
  }
  takeLock();
}

int Engine::loop() {
  in_physics_thread = true;
  {
    EngineLock guard(*this);
    clock.setTicksFunction(clock_source);
    // start, not play: play would bank nothing now but would reset a rate set
    // before the start, which is to stay in force.
    clock.start();
  }
  // ODE wants its per-thread data in every thread that collides or steps.
  dAllocateODEDataForThread(dAllocateMaskAll);
  world = ode.world();
  space = ode.space();
  ground = ode.ground();
  contactGroup = ode.contactGroup();
  raySpace = ode.raySpace();

  while (!terminated) {
    takeLock();
    const int steps = std::min(clock.ticks() - tick, kMaxStepsPerPass);
    for (int i = 0; i < steps; ++i) {
      step();
    }
    mutex.unlock();
    real_delay(1);
  }
  dCleanupODEAllDataForThread();
  return 0;
}

void Engine::step() {
  if (!schedule.empty()) {
    runDevices();
  }
  if (waiter != nullptr && tick >= wakeTick) {
    wakeWaiter();
  }
  collide();
  dWorldStep(world, kStepSeconds);
  releaseRays();
  dJointGroupEmpty(contactGroup);
  ++tick;
}

void Engine::runDevices() {
  // The end of the due range is tested anew after each run: a device added
  // from inside a run at this tick runs in this step too.
  walking = true;
  for (auto it = schedule.begin(); it != schedule.end() && it->first <= tick; ++it) {
    current = it;
    currentRemoved = false;
    Device* device = it->second;
    device->execute();
    if (!currentRemoved) {
      // Below 1 would run the device again in this step without end.
      const int interval = std::max(device->intervalMsec(), 1);
      // Goes behind the entries already present for its tick.
      schedule.emplace(tick + interval, device);
    }
  }
  walking = false;
  schedule.erase(schedule.begin(), schedule.upper_bound(tick));
}

void Engine::collide() {
  // Registered rays are all in the ray space, so the world's own pairs need
  // no ray lookup.
  dSpaceCollide(space, this, near_callback);
  if (!rays.empty()) {
    sortRays();
    dSpaceCollide2(reinterpret_cast<dGeomID>(raySpace), reinterpret_cast<dGeomID>(space), this, ray_callback);
  }
}

void Engine::releaseRays() {
  for (const RayEntry& entry : rays) {
    if (entry.pooled) {
      dGeomDisable(entry.ray);
    } else {
      dGeomDestroy(entry.ray);
    }
  }
  rays.clear();
  poolUsed = 0;
}

void Engine::sortRays() {
  std::stable_sort(rays.begin(), rays.end(), ray_before);
  // A ray registered twice keeps its last slot, as a map entry would.
  auto out = rays.begin();
  for (auto it = rays.begin(); it != rays.end(); ++it) {
    const auto next = it + 1;
    if (next == rays.end() || next->ray != it->ray) {
      *out++ = *it;
    }
  }
  rays.erase(out, rays.end());
}

RayEntry* Engine::findRay(dGeomID geom) {
  const RayEntry key{geom, nullptr, 0, false};
  const auto it = std::lower_bound(rays.begin(), rays.end(), key, ray_before);
  return it != rays.end() && it->ray == geom ? &*it : nullptr;
}

void Engine::measureRay(RayEntry& entry, const dContactGeom& contact) {
  dVector3 start;
  dVector3 direction;
  dGeomRayGet(entry.ray, start, direction);
  const double dx = contact.pos[0] - start[0];
  const double dy = contact.pos[1] - start[1];
  const double dz = contact.pos[2] - start[2];
  const double mm = std::sqrt(dx * dx + dy * dy + dz * dz) * 1000.0;
  // A laser does not see through a wall: only a nearer contact counts.
  if (mm >= entry.nearest) {
    return;
  }
  entry.nearest = mm;
  // glibc's RAND_MAX is far above 32767; the low 15 bits give the range the
  // noise is defined on. Never seeded, so runs repeat.
  const int r = std::rand() & 0x7FFF;
  const double value = mm + (r * 20.0 / 32768.0 - 10.0);
  *entry.slot = static_cast<long>(value);
}

void Engine::rayCallback(dGeomID o1, dGeomID o2) {
  dContactGeom contacts[kMaxContacts];
  if (dCollide(o1, o2, kMaxContacts, contacts, sizeof(dContactGeom)) <= 0) {
    return;
  }
  RayEntry* entry = findRay(o1);
  if (entry == nullptr) {
    entry = findRay(o2);
  }
  // No contact joint for a ray: it measures and does not push.
  if (entry != nullptr) {
    measureRay(*entry, contacts[0]);
  }
}

void Engine::nearCallback(dGeomID o1, dGeomID o2) {
  dContact contacts[kMaxContacts];
  const int n = dCollide(o1, o2, kMaxContacts, &contacts[0].geom, sizeof(dContact));

  const bool touchesGround = o1 == ground || o2 == ground;
  if (!touchesGround) {
    if (n <= 0) {
      return;
    }
    // Robot parts and sensor bodies pass through each other; boxes and
    // cylinders touch everything.
    if (!models.isCollisionBody(dGeomGetBody(o1)) && !models.isCollisionBody(dGeomGetBody(o2))) {
      return;
    }
  }

  for (int i = 0; i < n; ++i) {
    dContact& contact = contacts[i];
    contact.surface.mode = dContactBounce | dContactSoftERP | dContactSoftCFM;
    contact.surface.mu = 6.2;
    contact.surface.bounce = 0.5;
    contact.surface.bounce_vel = 0.1;
    contact.surface.soft_erp = 0.1;
    contact.surface.soft_cfm = 0.01;
    dJointID joint = dJointCreateContact(world, contactGroup, &contact);
    dJointAttach(joint, dGeomGetBody(contact.geom.g1), dGeomGetBody(contact.geom.g2));
  }
}

void Engine::eraseDevice(Device* device) {
  for (auto it = schedule.begin(); it != schedule.end();) {
    if (it->second != device) {
      ++it;
    } else if (walking && it == current) {
      // The walk stands on this entry; it goes with the others run in this step.
      currentRemoved = true;
      ++it;
    } else {
      it = schedule.erase(it);
    }
  }
}

void Engine::wakeWaiter() {
  if (waiter != nullptr) {
    waiter->wakeOne();
    waiter = nullptr;
  }
}

DelayWaitResult Engine::waitDelay(Condition& condition, int msec, bool needsRunningThread) {
  if (in_physics_thread) {
    throw std::runtime_error("delay: cannot wait inside a simulation step");
  }
  EngineLock guard(*this);
  if (terminated) {
    return DelayWaitResult::Stopped;
  }
  if (needsRunningThread && !started) {
    return DelayWaitResult::NotStarted;
  }
  if (waiter != nullptr) {
    throw std::runtime_error("delay: another thread is already waiting");
  }
  msec = std::max(msec, 0);
  wakeTick = msec > INT_MAX - tick ? INT_MAX : tick + msec;
  waiter = &condition;
  // Registered and waiting under the lock: a wake cannot fall in between.
  if (!condition.wait(mutex, -1)) {
    waiter = nullptr;
    throw std::runtime_error("delay: the condition is already in use");
  }
  return DelayWaitResult::Woken;
}

}  // namespace

SimulationEngine::SimulationEngine() { engine(); }

SimulationEngine::~SimulationEngine() = default;

void SimulationEngine::lock() { engine().takeLock(); }

bool SimulationEngine::isLockedByCurrentThread() { return engine().mutex.isHeldByCurrentThread(); }

void SimulationEngine::handOffLock() { engine().handOffLock(); }

void SimulationEngine::unlock() { engine().mutex.unlock(); }

void SimulationEngine::start() {
  Engine& e = engine();
  EngineLock guard(e);
  if (e.started || e.terminated) {
    return;
  }
  e.started = true;
  e.thread.run(1);
}

void SimulationEngine::terminate() { engine().stop(); }

int SimulationEngine::ticks() {
  Engine& e = engine();
  EngineLock guard(e);
  return e.tick;
}

void SimulationEngine::play() {
  Engine& e = engine();
  EngineLock guard(e);
  e.clock.play();
}

void SimulationEngine::pause() {
  Engine& e = engine();
  EngineLock guard(e);
  e.clock.pause();
}

void SimulationEngine::moreFaster() {
  Engine& e = engine();
  EngineLock guard(e);
  e.clock.moreFaster();
}

void SimulationEngine::moreSlower() {
  Engine& e = engine();
  EngineLock guard(e);
  e.clock.moreSlower();
}

void SimulationEngine::addDevice(Device* device) {
  Engine& e = engine();
  EngineLock guard(e);
  e.schedule.emplace(e.tick, device);
}

void SimulationEngine::removeDevice(Device* device) {
  Engine& e = engine();
  EngineLock guard(e);
  e.eraseDevice(device);
}

bool SimulationEngine::setDelayWaiter(Condition& waiter, int msec) {
  return engine().waitDelay(waiter, msec, false) != DelayWaitResult::Stopped;
}

void SimulationEngine::addRay(long* slot, dGeomID ray) {
  Engine& e = engine();
  dSpaceID raySpace = e.ode.raySpace();
  dSpaceID owner = dGeomGetSpace(ray);
  if (owner != raySpace) {
    if (owner != nullptr) {
      dSpaceRemove(owner, ray);
    }
    dSpaceAdd(raySpace, ray);
  }
  e.rays.push_back(RayEntry{ray, slot, std::numeric_limits<double>::infinity(), false});
}

void SimulationEngine::castRay(long* slot, const double start[3], const double direction[3], double length) {
  Engine& e = engine();
  if (e.poolUsed == e.rayPool.size()) {
    e.rayPool.push_back(dCreateRay(e.ode.raySpace(), length));
  }
  dGeomID ray = e.rayPool[e.poolUsed++];
  // Aiming moves the ray to the front of the ray space, as adding a new one
  // would: the space's pairs, and with them the noise draws, keep their order.
  dGeomRaySetLength(ray, length);
  dGeomRaySet(ray, start[0], start[1], start[2], direction[0], direction[1], direction[2]);
  dGeomEnable(ray);
  e.rays.push_back(RayEntry{ray, slot, std::numeric_limits<double>::infinity(), true});
}

void SimulationEngine::setClockSource(int (*source)()) {
  Engine& e = engine();
  EngineLock guard(e);
  clock_source = source;
}

bool SimulationEngine::resetForTest() {
  Engine& e = engine();
  EngineLock guard(e);
  if (e.thread.isRunning()) {
    return false;
  }
  e.terminated = false;
  e.started = false;
  return true;
}

}  // namespace tarn
