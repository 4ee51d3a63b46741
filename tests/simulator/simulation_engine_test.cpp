#include "SimulationEngine.h"

#include <gtest/gtest.h>
#include <ode/ode.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Condition.h"
#include "Device.h"
#include "Mutex.h"
#include "OdeHandler.h"
#include "engine_state.h"
#include "ticks.h"

namespace tarn {
namespace {

// The physics thread's clock runs on this source; a test moves simulated
// time by moving it. Each read is counted, and the loop reads it once per
// pass, so the count tells passes apart.
std::atomic<int> fake_now{0};
std::atomic<int> source_reads{0};

int fake_source() {
  source_reads.fetch_add(1);
  return fake_now.load();
}

// A record written only by the physics thread while it holds the engine
// lock, and read by the test under that lock.
struct DeviceRun {
  std::string name;
  int tick;
  int pass;
};

class LoggingDevice : public Device {
 public:
  LoggingDevice(std::string name, std::vector<DeviceRun>* log, int interval = 1)
      : name_(std::move(name)), log_(log), interval_(interval) {}

  void setParameter(const char*, const char*) override {}
  void activate() override {}
  void execute() override {
    // Called with the engine lock held: ticks must not take it again.
    log_->push_back(DeviceRun{name_, SimulationEngine().ticks(), source_reads.load()});
    if (onExecute) {
      onExecute();
    }
  }
  int intervalMsec() const override { return interval_; }

  std::function<void()> onExecute;

 private:
  std::string name_;
  std::vector<DeviceRun>* log_;
  int interval_;
};

bool poll_until(const std::function<bool()>& condition, int timeout_msec = 5000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_msec);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class SimulationEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tarn_test::claim_engine();
    fake_now = 0;
    SimulationEngine::setClockSource(fake_source);
  }

  void TearDown() override { engine.terminate(); }

  // Starts the physics thread and waits until it has put the clock on the
  // fake source, from which simulated time then counts.
  void startEngine() {
    engine.start();
    ASSERT_TRUE(poll_until([] { return source_reads.load() > 0; }));
  }

  // Moves simulated time by msec and waits until the physics thread has
  // made every step up to it.
  void advance(int msec) {
    fake_now += msec;
    simulated += msec;
    ASSERT_TRUE(poll_until([&] { return engine.ticks() >= simulated; })) << "stuck at " << engine.ticks();
  }

  // The names of the runs of one step, in order.
  std::vector<std::string> runsAt(int tick) {
    std::vector<std::string> names;
    engine.lock();
    for (const DeviceRun& run : log) {
      if (run.tick == tick) {
        names.push_back(run.name);
      }
    }
    engine.unlock();
    return names;
  }

  // Until a delay waits on the condition, read under the lock.
  bool untilWaiting(const Condition& waiter) {
    return poll_until([&] {
      engine.lock();
      const bool waiting = waiter.isWaiting();
      engine.unlock();
      return waiting;
    });
  }

  size_t logSize() {
    engine.lock();
    const size_t n = log.size();
    engine.unlock();
    return n;
  }

  SimulationEngine engine;
  std::vector<DeviceRun> log;
  // Where advance expects simulated time to stand at rate 1.
  int simulated = 0;
};

using Names = std::vector<std::string>;

TEST_F(SimulationEngineTest, PausedClockMakesNoStepAndResumesWithoutBanking) {
  LoggingDevice device("a", &log);
  engine.addDevice(&device);
  startEngine();
  advance(5);
  ASSERT_EQ(engine.ticks(), 5);

  engine.pause();
  fake_now += 1000;
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(engine.ticks(), 5);
  EXPECT_EQ(logSize(), 5u);

  // The paused second is not simulated.
  engine.play();
  advance(10);
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(engine.ticks(), 15);
  EXPECT_EQ(logSize(), 15u);
}

TEST_F(SimulationEngineTest, DevicesRunInInsertionOrderAndByTheirInterval) {
  LoggingDevice a("a", &log);
  LoggingDevice b("b", &log);
  LoggingDevice every3("c", &log, 3);
  engine.addDevice(&a);
  engine.addDevice(&every3);
  engine.addDevice(&b);
  startEngine();
  advance(7);

  EXPECT_EQ(runsAt(0), (Names{"a", "c", "b"}));
  EXPECT_EQ(runsAt(1), (Names{"a", "b"}));
  EXPECT_EQ(runsAt(2), (Names{"a", "b"}));
  // A re-inserted entry goes behind those already due at its tick: c's entry
  // for step 3 was made in step 0, a's and b's in step 2.
  EXPECT_EQ(runsAt(3), (Names{"c", "a", "b"}));
  EXPECT_EQ(runsAt(6), (Names{"c", "a", "b"}));
  EXPECT_EQ(runsAt(7), Names{});
}

TEST_F(SimulationEngineTest, DeviceAddedAtTickTFirstRunsInStepT) {
  startEngine();
  advance(12);
  LoggingDevice late("late", &log, 2);
  engine.lock();
  const int t = engine.ticks();
  engine.addDevice(&late);
  engine.unlock();
  advance(5);

  engine.lock();
  std::vector<int> ticks;
  for (const DeviceRun& run : log) {
    ticks.push_back(run.tick);
  }
  engine.unlock();
  EXPECT_EQ(ticks, (std::vector<int>{t, t + 2, t + 4}));
}

// An interval below 1 would run the device again in the same step without
// end (0) or drop it (negative); it counts as 1.
class IntervalBelowOneTest : public SimulationEngineTest, public ::testing::WithParamInterface<int> {};

TEST_P(IntervalBelowOneTest, RunsOncePerStep) {
  LoggingDevice device("d", &log, GetParam());
  engine.addDevice(&device);
  startEngine();
  advance(4);
  for (int tick = 0; tick < 4; ++tick) {
    EXPECT_EQ(runsAt(tick), Names{"d"}) << "step " << tick;
  }
}

INSTANTIATE_TEST_SUITE_P(Intervals, IntervalBelowOneTest, ::testing::Values(0, -3),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == 0 ? std::string("Zero") : std::string("Negative");
                         });

TEST_F(SimulationEngineTest, RemoveDeviceErasesEveryEntry) {
  LoggingDevice twice("twice", &log, 2);
  LoggingDevice other("other", &log);
  engine.addDevice(&twice);
  engine.addDevice(&other);
  startEngine();
  advance(1);
  // A second entry, due at the other parity: the device now sits at two ticks.
  engine.addDevice(&twice);
  advance(3);
  ASSERT_EQ(runsAt(2), (Names{"twice", "other"}));
  ASSERT_EQ(runsAt(3), (Names{"twice", "other"}));

  engine.removeDevice(&twice);
  const int removedAt = engine.ticks();
  advance(6);
  engine.lock();
  for (const DeviceRun& run : log) {
    if (run.name == "twice") {
      EXPECT_LT(run.tick, removedAt);
    }
  }
  engine.unlock();
  EXPECT_EQ(runsAt(removedAt + 5), Names{"other"});
}

TEST_F(SimulationEngineTest, RemoveDeviceFromInsideAStepLeavesTheWalkSound) {
  LoggingDevice first("first", &log);
  LoggingDevice second("second", &log);
  LoggingDevice third("third", &log);
  first.onExecute = [&] {
    if (SimulationEngine().ticks() == 2) {
      // Itself, which the walk stands on, and one due later in this step.
      engine.removeDevice(&first);
      engine.removeDevice(&second);
    }
  };
  engine.addDevice(&first);
  engine.addDevice(&second);
  engine.addDevice(&third);
  startEngine();
  advance(5);
  EXPECT_EQ(runsAt(1), (Names{"first", "second", "third"}));
  EXPECT_EQ(runsAt(2), (Names{"first", "third"}));
  EXPECT_EQ(runsAt(3), Names{"third"});
  EXPECT_EQ(runsAt(4), Names{"third"});
}

TEST_F(SimulationEngineTest, AtMostHundredStepsPerPassWhileCatchingUp) {
  LoggingDevice device("d", &log);
  engine.addDevice(&device);
  startEngine();
  advance(1);
  engine.lock();
  log.clear();
  engine.unlock();

  // A stall of one second: the loop catches up in passes of 100 steps.
  advance(1000);
  std::map<int, int> stepsPerPass;
  engine.lock();
  for (const DeviceRun& run : log) {
    ++stepsPerPass[run.pass];
  }
  ASSERT_EQ(log.size(), 1000u);
  EXPECT_EQ(log.front().tick, 1);
  EXPECT_EQ(log.back().tick, 1000);
  engine.unlock();
  EXPECT_EQ(stepsPerPass.size(), 10u);
  for (const auto& pass : stepsPerPass) {
    EXPECT_EQ(pass.second, 100) << "pass " << pass.first;
  }
}

TEST_F(SimulationEngineTest, StartBanksNothingAndKeepsTheRateSetBefore) {
  // Pressed before the start: play, a wait, pause, then double speed.
  engine.play();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  engine.pause();
  engine.moreFaster();
  fake_now = 5000;
  engine.start();
  // The thread has put the clock on the fake source once it has read it.
  ASSERT_TRUE(poll_until([&] { return source_reads.load() > 0; }));
  fake_now += 10;
  ASSERT_TRUE(poll_until([&] { return engine.ticks() >= 20; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(engine.ticks(), 20);
}

// Watches a condition from inside the collision pass: the pair of this
// geometry with the ground is collided in every step, and its collider
// records whether the condition still waits.
struct CollisionProbe {
  static Condition* watched;
  static std::vector<std::pair<int, bool>>* seen;

  static int collide(dGeomID, dGeomID, int, dContactGeom*, int) {
    seen->emplace_back(SimulationEngine().ticks(), watched->isWaiting());
    return 0;
  }
  static dColliderFn* collider(int) { return collide; }
  static void aabb(dGeomID, dReal aabb[6]) {
    const dReal big = dInfinity;
    aabb[0] = -big;
    aabb[1] = big;
    aabb[2] = -big;
    aabb[3] = big;
    aabb[4] = -big;
    aabb[5] = big;
  }

  static void create(dSpaceID space) {
    static const int number = [] {
      dGeomClass cls{};
      cls.collider = collider;
      cls.aabb = aabb;
      return dCreateGeomClass(&cls);
    }();
    dSpaceAdd(space, dCreateGeom(number));
  }
};

Condition* CollisionProbe::watched = nullptr;
std::vector<std::pair<int, bool>>* CollisionProbe::seen = nullptr;

class DelayWaiterStepTest : public SimulationEngineTest, public ::testing::WithParamInterface<int> {};

TEST_P(DelayWaiterStepTest, WokenInTheRightStepAfterDevicesBeforeCollision) {
  const int msec = GetParam();
  const int wakeStep = 10 + std::max(msec, 0);
  Condition waiter;
  std::vector<std::pair<int, bool>> inDevice;
  std::vector<std::pair<int, bool>> inCollision;
  CollisionProbe::watched = &waiter;
  CollisionProbe::seen = &inCollision;

  LoggingDevice device("d", &log);
  device.onExecute = [&] { inDevice.emplace_back(SimulationEngine().ticks(), waiter.isWaiting()); };
  engine.addDevice(&device);
  {
    engine.lock();
    CollisionProbe::create(OdeHandler().space());
    engine.unlock();
  }
  startEngine();
  advance(10);

  std::atomic<bool> returned{false};
  bool result = false;
  std::thread script([&] {
    result = engine.setDelayWaiter(waiter, msec);
    returned = true;
  });
  ASSERT_TRUE(untilWaiting(waiter));

  advance(wakeStep - 10);
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(returned) << "woken before step " << wakeStep;
  advance(1);
  ASSERT_TRUE(poll_until([&] { return returned.load(); }));
  script.join();
  EXPECT_TRUE(result);

  engine.lock();
  std::map<int, bool> deviceSaw(inDevice.begin(), inDevice.end());
  std::map<int, bool> collisionSaw(inCollision.begin(), inCollision.end());
  engine.unlock();
  EXPECT_TRUE(deviceSaw.at(wakeStep)) << "the devices of the waking step run first";
  EXPECT_FALSE(collisionSaw.at(wakeStep)) << "woken before the collision pass";
  if (msec > 0) {
    EXPECT_TRUE(collisionSaw.at(wakeStep - 1));
  }
}

INSTANTIATE_TEST_SUITE_P(Msec, DelayWaiterStepTest, ::testing::Values(0, 1, 25, -5),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param < 0 ? "Minus" + std::to_string(-info.param)
                                                 : std::to_string(info.param);
                         });

TEST_F(SimulationEngineTest, TerminateWakesTheWaiterAndRefusesLaterOnes) {
  LoggingDevice device("d", &log);
  engine.addDevice(&device);
  startEngine();
  advance(3);

  Condition waiter;
  std::atomic<bool> returned{false};
  bool result = false;
  std::thread script([&] {
    result = engine.setDelayWaiter(waiter, 1000000);
    returned = true;
  });
  ASSERT_TRUE(untilWaiting(waiter));

  engine.terminate();
  ASSERT_TRUE(poll_until([&] { return returned.load(); }));
  script.join();
  EXPECT_TRUE(result);

  // The thread has ended: no step follows, however far the clock runs.
  const size_t runs = logSize();
  fake_now += 100;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(logSize(), runs);

  for (int msec : {0, 5, 1000}) {
    Condition later;
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(engine.setDelayWaiter(later, msec));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(500));
  }
}

// The close asks without the lock: a pass of slow steps must end after the
// step the request came in, not after up to 100 of them.
TEST_F(SimulationEngineTest, StopRequestEndsThePassAfterTheStepItCameIn) {
  LoggingDevice device("d", &log);
  device.onExecute = [this] {
    if (SimulationEngine().ticks() == 12) engine.requestStop();
  };
  engine.addDevice(&device);
  startEngine();
  advance(2);
  fake_now += 100;
  // Once stopped, terminate only waits for the thread's end.
  ASSERT_TRUE(poll_until([] { return SimulationEngine::stopRequested(); }));
  engine.terminate();
  EXPECT_EQ(engine.ticks(), 13);
  EXPECT_EQ(runsAt(13), Names{});
}

TEST_F(SimulationEngineTest, StopRequestWakesTheWaitingDelayWithoutTheLock) {
  startEngine();
  advance(3);
  Condition waiter;
  std::atomic<bool> returned{false};
  std::thread script([&] {
    engine.setDelayWaiter(waiter, 1000000);
    returned = true;
  });
  ASSERT_TRUE(untilWaiting(waiter));
  engine.requestStop();
  ASSERT_TRUE(poll_until([&] { return returned.load(); }));
  script.join();
}

TEST_F(SimulationEngineTest, TryLockGivesUpWhileAnotherThreadHoldsTheLock) {
  std::atomic<bool> holding{false};
  std::atomic<bool> done{false};
  std::thread holder([&] {
    SimulationEngine other;
    other.lock();
    holding = true;
    poll_until([&] { return done.load(); });
    other.unlock();
  });
  ASSERT_TRUE(poll_until([&] { return holding.load(); }));
  EXPECT_FALSE(engine.tryLock(20));
  EXPECT_FALSE(SimulationEngine::isLockedByCurrentThread());
  done = true;
  holder.join();
  ASSERT_TRUE(engine.tryLock(20));
  EXPECT_TRUE(SimulationEngine::isLockedByCurrentThread());
  engine.unlock();
}

TEST_F(SimulationEngineTest, TerminateBeforeStartEndsTheLoopWithoutAStep) {
  LoggingDevice device("d", &log);
  engine.addDevice(&device);
  const auto begin = std::chrono::steady_clock::now();
  engine.terminate();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(500));

  fake_now = 50;
  engine.start();
  engine.terminate();
  EXPECT_EQ(engine.ticks(), 0);
  EXPECT_EQ(logSize(), 0u);
  Condition waiter;
  EXPECT_FALSE(engine.setDelayWaiter(waiter, 0));
}

TEST_F(SimulationEngineTest, SecondWaiterIsRefused) {
  startEngine();
  advance(1);
  Condition first;
  std::thread script([&] { EXPECT_TRUE(engine.setDelayWaiter(first, 1000000)); });
  ASSERT_TRUE(untilWaiting(first));
  Condition second;
  EXPECT_THROW(engine.setDelayWaiter(second, 1), std::runtime_error);
  engine.terminate();
  script.join();
}

TEST_F(SimulationEngineTest, WaiterFromInsideAStepIsRefused) {
  LoggingDevice device("d", &log);
  std::string error;
  device.onExecute = [&] {
    if (!error.empty()) {
      return;
    }
    Condition waiter;
    try {
      engine.setDelayWaiter(waiter, 1);
      error = "none";
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
  };
  engine.addDevice(&device);
  startEngine();
  advance(3);
  engine.lock();
  EXPECT_NE(error.find("inside a simulation step"), std::string::npos) << error;
  engine.unlock();
}

// On the real engine clock, started 0.1 s before that clock leaves the int
// range (24.8 days into the process): simulated time runs on past it.
TEST(SimulationEngineClockTest, SimulatedTimeRunsOnAcrossTheWrapOfTheEngineClock) {
  tarn_test::claim_engine();
  engine_clock();
  shift_clocks_for_test(INT_MAX - 100LL - engine_clock());
  SimulationEngine engine;
  engine.start();
  EXPECT_TRUE(poll_until([&] { return engine.ticks() >= 300; }, 10000)) << "stuck at " << engine.ticks();
  EXPECT_LT(engine_clock(), 0);
  engine.terminate();
}

// The window closing while the simulation is still starting: start and
// terminate released together, many times over. Once both have returned no
// physics thread may run, and none may start later.
TEST_F(SimulationEngineTest, TerminateRacingStartLeavesNoThreadBehind) {
  for (int round = 0; round < 200; ++round) {
    ASSERT_TRUE(SimulationEngine::resetForTest()) << "a physics thread outlived terminate, round " << round;
    std::atomic<int> ready{0};
    auto together = [&ready] {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
    };
    std::thread starter([&] {
      together();
      engine.start();
    });
    std::thread stopper([&] {
      together();
      engine.terminate();
    });
    starter.join();
    stopper.join();
  }
  EXPECT_TRUE(SimulationEngine::resetForTest());
  engine.terminate();
}

TEST_F(SimulationEngineTest, StartAfterTerminateStartsNothing) {
  engine.terminate();
  const int reads = source_reads.load();
  engine.start();
  EXPECT_TRUE(SimulationEngine::resetForTest()) << "start launched a thread after terminate";
  EXPECT_EQ(source_reads.load(), reads);
}

// A process may end while a thread waits in delay: the exit path wakes the
// waiter, which still relocks and unlocks the engine lock after it.
TEST(SimulationEngineExitTest, ProcessEndsWhileAThreadWaits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        SimulationEngine::setClockSource(fake_source);
        SimulationEngine engine;
        engine.start();
        Condition waiter;
        std::thread([&] { engine.setDelayWaiter(waiter, 1000000); }).detach();
        if (!poll_until([&] {
              engine.lock();
              const bool waiting = waiter.isWaiting();
              engine.unlock();
              return waiting;
            })) {
          std::_Exit(3);
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tarn
