#ifndef TARN_SIMULATOR_SIMULATION_ENGINE_H
#define TARN_SIMULATOR_SIMULATION_ENGINE_H

typedef struct dxGeom* dGeomID;

namespace tarn {

class Condition;
class Device;

// A handle to the one process-wide physics thread and its simulated
// millisecond clock. Each step of 1 ms runs the devices that are due, wakes a
// delay whose time has come, collides the world and measures the sensor rays,
// then steps the world by 0.001 s. Every step runs under the engine lock,
// which also guards the physics world and the model registry.
//
// The lock is not recursive, but it records its owner: the operations below
// that take it do not take it again when the calling thread already holds it,
// so they may be called from inside a step.
class SimulationEngine {
 public:
  SimulationEngine();
  ~SimulationEngine();

  void lock();
  // Waits at most msec milliseconds; true when the lock was taken. For the
  // window, which must never wait for a holder without bound.
  bool tryLock(int msec);
  void unlock();

  // True while the calling thread holds the engine lock.
  static bool isLockedByCurrentThread();
  // For a holder that keeps the lock long (a script computing): when another
  // thread waits for the lock, gives it to that thread and returns once it has
  // been taken back. Does nothing when nobody waits or the caller does not
  // hold it.
  void handOffLock();
  // True in the physics thread, where everything runs inside a step.
  static bool isPhysicsThread();

  // Starts the physics thread once; later calls do nothing.
  void start();
  // Makes the physics thread stop after the step it is in, wakes a waiting
  // delay, and returns once the thread has ended. Final: a start during or
  // after it starts nothing.
  void terminate();
  // The same request without taking the lock or waiting, safe from any
  // thread: the physics thread wakes a waiting delay as it ends.
  void requestStop();
  // True once a stop was requested.
  static bool stopRequested();

  // Steps completed, which is also the index of the next step.
  int ticks();

  // The time-control operations on the simulated clock.
  void play();
  void pause();
  void moreFaster();
  void moreSlower();

  // Schedules the device for the next step; it then runs every intervalMsec
  // (at least 1) simulated milliseconds.
  void addDevice(Device* device);
  // Removes every schedule entry of the device.
  void removeDevice(Device* device);

  // Blocks until the step whose index reaches the current tick + msec has run
  // its devices, or until terminate; the engine lock is free meanwhile.
  // Returns false at once once the engine has been told to stop. Throws
  // std::runtime_error when called from inside a step or while another
  // waiter is registered: neither wait could ever end.
  bool setDelayWaiter(Condition& waiter, int msec);

  // Measures the ray in this step's collision pass: the slot receives the
  // distance to the nearest contact in millimetres, with noise. The engine
  // destroys the ray after the pass. Only from inside a device's execute.
  void addRay(long* slot, dGeomID ray);
  // The same measurement on a ray that the engine keeps from step to step:
  // from start along the unit vector direction, over length metres.
  void castRay(long* slot, const double start[3], const double direction[3], double length);

  // Test seam, never used by the program: the millisecond source that the
  // physics thread puts under the clock when it starts, in place of
  // engine_clock. Call it before start.
  static void setClockSource(int (*source)());
  // Test seam, never used by the program: after terminate, makes the engine
  // startable again and returns true; returns false, changing nothing, while
  // a physics thread still runs.
  static bool resetForTest();
};

}  // namespace tarn

#endif  // TARN_SIMULATOR_SIMULATION_ENGINE_H
