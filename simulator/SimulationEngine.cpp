#include "SimulationEngine.h"

#include <ode/ode.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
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
// The longest a holder that handed the lock over lets the physics thread
// catch up before it queues for the lock again.
constexpr int kCatchUpMsec = 500;
constexpr int kCatchUpAfterMsec = 10;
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
};

bool ray_before(const RayEntry& a, const RayEntry& b) { return a.ray < b.ray; }

// The engine's own rays, each carrying its index as its data, so that the
// contact callback finds its entry without a search. Destroyed after the
// physics thread has ended (the thread member goes first) and before the
// world.
struct RayPool {
  std::vector<RayEntry> rays;
  std::vector<dReal> lengths;
  size_t used = 0;  // the first used are cast in this step

  RayPool() = default;
  RayPool(const RayPool&) = delete;
  RayPool& operator=(const RayPool&) = delete;
  ~RayPool() {
    for (const RayEntry& entry : rays) dGeomDestroy(entry.ray);
  }

  RayEntry* find(dGeomID geom) {
    const size_t i = reinterpret_cast<uintptr_t>(dGeomGetData(geom));
    return i < used && rays[i].ray == geom ? &rays[i] : nullptr;
  }
};

struct Engine {
  // The world and the registry are made first, so that they outlive the
  // physics thread at process exit.
  OdeHandler ode_;
  ModelManager models_;

  Mutex mutex_;
  // Threads queued for the lock, and a count of every time it was taken: a
  // holder that hands the lock over waits for the count to move.
  std::atomic<int> lockWaiters_{0};
  std::atomic<unsigned> lockTakes_{0};
  // When the holder took the lock; written and read by the holder only.
  std::chrono::steady_clock::time_point takenAt_;
  // Passes ended, and whether the last one left simulated time where the
  // clock stands: a holder that handed the lock over lets the physics thread
  // catch up.
  std::atomic<unsigned> passes_{0};
  std::atomic<bool> caughtUp_{true};
  ScalableTicks clock_;
  int tick_ = 0;
  std::atomic<bool> terminated_{false};
  bool started_ = false;
  // Cleared by the physics thread as its last act.
  std::atomic<bool> running_{false};
  std::multimap<int, Device*> schedule_;
  Condition* waiter_ = nullptr;
  int wakeTick_ = 0;
  // The ray table of addRay, kept as a vector that is sorted by ray before
  // the collision pass: its storage is reused from step to step, where a map
  // would allocate a node per ray.
  std::vector<RayEntry> rays_;
  // Rays kept for castRay: aiming a kept ray costs far less than making and
  // destroying one per cast. Only those cast in this step are in the ray
  // space; the others stand outside any space, so that the ray
  // space holds what it would hold with new rays: dSpaceCollide2 walks the
  // smaller of the two spaces, and that decides the order of the pairs and
  // with it the order of the noise draws.
  RayPool rayPool_;

  dWorldID world_ = nullptr;
  dSpaceID space_ = nullptr;
  dGeomID ground_ = nullptr;
  dJointGroupID contactGroup_ = nullptr;
  dSpaceID raySpace_ = nullptr;

  // The schedule entry whose device runs now, so that removeDevice from
  // inside that run leaves the walk's position valid.
  std::multimap<int, Device*>::iterator current_;
  bool walking_ = false;
  bool currentRemoved_ = false;

  Thread thread_;

  Engine();

  void takeLock();
  bool tryTakeLock(int msec);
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
  explicit EngineLock(Engine& engine) : engine_(engine), taken_(!engine.mutex_.isHeldByCurrentThread()) {
    if (taken_) {
      engine_.takeLock();
    }
  }
  ~EngineLock() {
    if (taken_) {
      engine_.mutex_.unlock();
    }
  }
  EngineLock(const EngineLock&) = delete;
  EngineLock& operator=(const EngineLock&) = delete;

 private:
  Engine& engine_;
  bool taken_;
};

Engine::Engine() : thread_(step_loop, nullptr) {
  clock_.setTicksFunction(frozen_source);
  // Re-bases the clock on the frozen source without banking anything.
  clock_.start();
  clock_.pause();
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
  const bool held = mutex_.isHeldByCurrentThread();
  {
    EngineLock guard(*this);
    // start tests the flag under the lock: a start that comes later starts
    // nothing, and one that came first has launched the thread waited for below.
    terminated_ = true;
    wakeWaiter();
  }
  if (in_physics_thread) {
    // The loop ends after this pass; it cannot wait for itself.
    return;
  }
  // The loop needs the lock to finish its pass.
  if (held) {
    mutex_.unlock();
  }
  thread_.wait();
  if (held) {
    takeLock();
  }
}

void Engine::takeLock() {
  lockWaiters_.fetch_add(1, std::memory_order_relaxed);
  mutex_.lock();
  lockWaiters_.fetch_sub(1, std::memory_order_relaxed);
  lockTakes_.fetch_add(1, std::memory_order_release);
  takenAt_ = std::chrono::steady_clock::now();
}

bool Engine::tryTakeLock(int msec) {
  // Counted as a waiter, so that a script computing hands the lock over.
  lockWaiters_.fetch_add(1, std::memory_order_relaxed);
  const bool taken = mutex_.tryLock(msec);
  lockWaiters_.fetch_sub(1, std::memory_order_relaxed);
  if (taken) {
    lockTakes_.fetch_add(1, std::memory_order_release);
    takenAt_ = std::chrono::steady_clock::now();
  }
  return taken;
}

void Engine::handOffLock() {
  if (!mutex_.isHeldByCurrentThread() || lockWaiters_.load(std::memory_order_relaxed) == 0) {
    return;
  }
  // Unlock and lock again would mostly retake the lock before the waiter
  // wakes; wait until the waiter has really had it, then queue behind it.
  const unsigned before = lockTakes_.load(std::memory_order_acquire);
  const unsigned passes = passes_.load(std::memory_order_acquire);
  const auto start = std::chrono::steady_clock::now();
  const auto held = start - takenAt_;
  mutex_.unlock();
  const auto limit = start + std::chrono::milliseconds(20);
  // A waiter that gave up (a bounded try) will never take it.
  while (lockTakes_.load(std::memory_order_acquire) == before && lockWaiters_.load(std::memory_order_relaxed) > 0 &&
         std::chrono::steady_clock::now() < limit) {
    std::this_thread::yield();
  }
  // A pass makes at most kMaxStepsPerPass steps: after a hold of more than
  // that many milliseconds (one library call of a script can take hundreds),
  // one pass would leave simulated time behind for good. So after a hold
  // that left the physics thread behind, it gets passes until it has caught
  // up, for as long as the lock was held and at most kCatchUpMsec. The
  // count hook's short holds skip this.
  if (held > std::chrono::milliseconds(kCatchUpAfterMsec) && running_.load()) {
    const auto catchUp = start + std::min<std::chrono::steady_clock::duration>(
                                     held, std::chrono::milliseconds(kCatchUpMsec));
    while ((passes_.load(std::memory_order_acquire) == passes || !caughtUp_.load(std::memory_order_acquire)) &&
           !terminated_ && std::chrono::steady_clock::now() < catchUp) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  takeLock();
}

int Engine::loop() {
  in_physics_thread = true;
  {
    EngineLock guard(*this);
    clock_.setTicksFunction(clock_source);
    // start, not play: play would bank nothing now but would reset a rate set
    // before the start, which is to stay in force.
    clock_.start();
  }
  // ODE wants its per-thread data in every thread that collides or steps.
  dAllocateODEDataForThread(dAllocateMaskAll);
  world_ = ode_.world();
  space_ = ode_.space();
  ground_ = ode_.ground();
  contactGroup_ = ode_.contactGroup();
  raySpace_ = ode_.raySpace();

  while (!terminated_) {
    takeLock();
    const int steps = std::min(clock_.ticks() - tick_, kMaxStepsPerPass);
    // A stop ends the pass after the step it came in: a pass of slow steps
    // could last for seconds.
    for (int i = 0; i < steps && !terminated_; ++i) {
      step();
    }
    caughtUp_.store(clock_.ticks() <= tick_, std::memory_order_release);
    passes_.fetch_add(1, std::memory_order_release);
    mutex_.unlock();
    real_delay(1);
  }
  {
    // A stop requested without the lock left a delay waiting.
    EngineLock guard(*this);
    wakeWaiter();
  }
  dCleanupODEAllDataForThread();
  running_ = false;
  return 0;
}

void Engine::step() {
  if (!schedule_.empty()) {
    runDevices();
  }
  if (waiter_ != nullptr && tick_ >= wakeTick_) {
    wakeWaiter();
  }
  collide();
  dWorldStep(world_, kStepSeconds);
  releaseRays();
  dJointGroupEmpty(contactGroup_);
  ++tick_;
}

void Engine::runDevices() {
  // The end of the due range is tested anew after each run: a device added
  // from inside a run at this tick runs in this step too.
  walking_ = true;
  for (auto it = schedule_.begin(); it != schedule_.end() && it->first <= tick_; ++it) {
    current_ = it;
    currentRemoved_ = false;
    Device* device = it->second;
    device->execute();
    if (!currentRemoved_) {
      // Below 1 would run the device again in this step without end.
      const int interval = std::max(device->intervalMsec(), 1);
      // Goes behind the entries already present for its tick.
      schedule_.emplace(tick_ + interval, device);
    }
  }
  walking_ = false;
  schedule_.erase(schedule_.begin(), schedule_.upper_bound(tick_));
}

void Engine::collide() {
  // Registered rays are all in the ray space, so the world's own pairs need
  // no ray lookup.
  dSpaceCollide(space_, this, near_callback);
  if (!rays_.empty() || rayPool_.used > 0) {
    sortRays();
    dSpaceCollide2(reinterpret_cast<dGeomID>(raySpace_), reinterpret_cast<dGeomID>(space_), this, ray_callback);
  }
}

void Engine::releaseRays() {
  for (const RayEntry& entry : rays_) {
    dGeomDestroy(entry.ray);
  }
  rays_.clear();
  for (size_t i = 0; i < rayPool_.used; ++i) {
    dSpaceRemove(ode_.raySpace(), rayPool_.rays[i].ray);
  }
  rayPool_.used = 0;
}

void Engine::sortRays() {
  std::stable_sort(rays_.begin(), rays_.end(), ray_before);
  // A ray registered twice keeps its last slot, as a map entry would.
  auto out = rays_.begin();
  for (auto it = rays_.begin(); it != rays_.end(); ++it) {
    const auto next = it + 1;
    if (next == rays_.end() || next->ray != it->ray) {
      *out++ = *it;
    }
  }
  rays_.erase(out, rays_.end());
}

RayEntry* Engine::findRay(dGeomID geom) {
  if (RayEntry* pooled = rayPool_.find(geom)) {
    return pooled;
  }
  if (rays_.empty()) {
    return nullptr;
  }
  const RayEntry key{geom, nullptr, 0};
  const auto it = std::lower_bound(rays_.begin(), rays_.end(), key, ray_before);
  return it != rays_.end() && it->ray == geom ? &*it : nullptr;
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

  const bool touchesGround = o1 == ground_ || o2 == ground_;
  if (!touchesGround) {
    if (n <= 0) {
      return;
    }
    // Robot parts and sensor bodies pass through each other; boxes and
    // cylinders touch everything.
    if (!models_.isCollisionBody(dGeomGetBody(o1)) && !models_.isCollisionBody(dGeomGetBody(o2))) {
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
    dJointID joint = dJointCreateContact(world_, contactGroup_, &contact);
    dJointAttach(joint, dGeomGetBody(contact.geom.g1), dGeomGetBody(contact.geom.g2));
  }
}

void Engine::eraseDevice(Device* device) {
  for (auto it = schedule_.begin(); it != schedule_.end();) {
    if (it->second != device) {
      ++it;
    } else if (walking_ && it == current_) {
      // The walk stands on this entry; it goes with the others run in this step.
      currentRemoved_ = true;
      ++it;
    } else {
      it = schedule_.erase(it);
    }
  }
}

void Engine::wakeWaiter() {
  if (waiter_ != nullptr) {
    waiter_->wakeOne();
    waiter_ = nullptr;
  }
}

DelayWaitResult Engine::waitDelay(Condition& condition, int msec, bool needsRunningThread) {
  if (in_physics_thread) {
    throw std::runtime_error("delay: cannot wait inside a simulation step");
  }
  EngineLock guard(*this);
  if (terminated_) {
    return DelayWaitResult::Stopped;
  }
  if (needsRunningThread && !started_) {
    return DelayWaitResult::NotStarted;
  }
  if (waiter_ != nullptr) {
    throw std::runtime_error("delay: another thread is already waiting");
  }
  msec = std::max(msec, 0);
  wakeTick_ = msec > INT_MAX - tick_ ? INT_MAX : tick_ + msec;
  waiter_ = &condition;
  // Registered and waiting under the lock: a wake cannot fall in between.
  if (!condition.wait(mutex_, -1)) {
    waiter_ = nullptr;
    throw std::runtime_error("delay: the condition is already in use");
  }
  // The wait retook the lock itself.
  takenAt_ = std::chrono::steady_clock::now();
  return DelayWaitResult::Woken;
}

}  // namespace

SimulationEngine::SimulationEngine() { engine(); }

SimulationEngine::~SimulationEngine() = default;

void SimulationEngine::lock() { engine().takeLock(); }

bool SimulationEngine::isLockedByCurrentThread() { return engine().mutex_.isHeldByCurrentThread(); }

void SimulationEngine::handOffLock() { engine().handOffLock(); }

bool SimulationEngine::isPhysicsThread() { return in_physics_thread; }

void SimulationEngine::unlock() { engine().mutex_.unlock(); }

bool SimulationEngine::tryLock(int msec) { return engine().tryTakeLock(msec); }

void SimulationEngine::start() {
  Engine& e = engine();
  EngineLock guard(e);
  if (e.started_ || e.terminated_) {
    return;
  }
  e.started_ = true;
  e.running_ = true;
  e.thread_.run(1);
}

void SimulationEngine::terminate() { engine().stop(); }

void SimulationEngine::requestStop() { engine().terminated_ = true; }

bool SimulationEngine::stopRequested() { return engine().terminated_; }

int SimulationEngine::ticks() {
  Engine& e = engine();
  EngineLock guard(e);
  return e.tick_;
}

void SimulationEngine::play() {
  Engine& e = engine();
  EngineLock guard(e);
  e.clock_.play();
}

void SimulationEngine::pause() {
  Engine& e = engine();
  EngineLock guard(e);
  e.clock_.pause();
}

void SimulationEngine::moreFaster() {
  Engine& e = engine();
  EngineLock guard(e);
  e.clock_.moreFaster();
}

void SimulationEngine::moreSlower() {
  Engine& e = engine();
  EngineLock guard(e);
  e.clock_.moreSlower();
}

void SimulationEngine::addDevice(Device* device) {
  Engine& e = engine();
  EngineLock guard(e);
  e.schedule_.emplace(e.tick_, device);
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
  dSpaceID raySpace = e.ode_.raySpace();
  dSpaceID owner = dGeomGetSpace(ray);
  if (owner != raySpace) {
    if (owner != nullptr) {
      dSpaceRemove(owner, ray);
    }
    dSpaceAdd(raySpace, ray);
  }
  e.rays_.push_back(RayEntry{ray, slot, std::numeric_limits<double>::infinity()});
}

void SimulationEngine::castRay(long* slot, const double start[3], const double direction[3], double length) {
  Engine& e = engine();
  RayPool& pool = e.rayPool_;
  if (pool.used == pool.rays.size()) {
    dGeomID made = dCreateRay(nullptr, length);
    dGeomSetData(made, reinterpret_cast<void*>(static_cast<uintptr_t>(pool.used)));
    pool.rays.push_back(RayEntry{made, nullptr, 0});
    pool.lengths.push_back(length);
  }
  const size_t i = pool.used++;
  RayEntry& entry = pool.rays[i];
  entry.slot = slot;
  entry.nearest = std::numeric_limits<double>::infinity();
  if (pool.lengths[i] != length) {
    dGeomRaySetLength(entry.ray, length);
    pool.lengths[i] = length;
  }
  dGeomRaySet(entry.ray, start[0], start[1], start[2], direction[0], direction[1], direction[2]);
  // At the front of the ray space, where a new ray would go.
  dSpaceAdd(e.ode_.raySpace(), entry.ray);
}

void SimulationEngine::setClockSource(int (*source)()) {
  Engine& e = engine();
  EngineLock guard(e);
  clock_source = source;
}

bool SimulationEngine::resetForTest() {
  Engine& e = engine();
  EngineLock guard(e);
  if (e.thread_.isRunning()) {
    return false;
  }
  e.terminated_ = false;
  e.started_ = false;
  return true;
}

}  // namespace tarn
