/*
 * Checks how delay() blocks its caller against the simulation's ticks: normal waits, a paused
 * clock, a faster clock, an engine not yet started or already terminated, and the two misuses that
 * throw. Most tests replace the engine's clock with an atomic integer, so simulated time moves
 * only when the test sets it. The waiting call then runs in a thread of its own while the test
 * advances ticks and watches a flag. The remaining tests measure real elapsed time instead.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>

#include "Device.h"
#include "MonitorModeHolder.h"
#include "SimulationEngine.h"
#include "engine_state.h"
#include "system_delay.h"

namespace tarn {
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<int> fake_now{0};
std::atomic<int> source_reads{0};

int fake_source() {
  source_reads.fetch_add(1);
  return fake_now.load();
}

bool poll_until(const std::function<bool()>& condition, int timeout_msec = 5000) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeout_msec);
  while (!condition()) {
    if (Clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

long msec_since(Clock::time_point begin) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin).count();
}

// delay in a script thread of its own, watched by the test.
class ScriptThread {
 public:
  explicit ScriptThread(int msec)
      : thread_([this, msec] {
          delay(msec);
          returned_ = true;
        }) {}
  // Joining blocks until delay() returns, so a test has to let the wait finish or terminate the
  // engine before this object leaves scope.
  ~ScriptThread() { thread_.join(); }
  bool returned() const { return returned_; }

 private:
  // Declared before thread_ because members are initialised in this order: the thread may set the
  // flag as soon as it starts.
  std::atomic<bool> returned_{false};
  std::thread thread_;
};

class DelaySimulationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tarn_test::claim_engine();
    MonitorModeHolder::object()->setMode(Simulation);
  }
  void TearDown() override { engine.terminate(); }

  void startOnFakeClock() {
    SimulationEngine::setClockSource(fake_source);
    engine.start();
    ASSERT_TRUE(poll_until([] { return source_reads.load() > 0; }));
  }

  // The clock jumps at once and the engine catches up step by step. On return the steps numbered
  // below tick are done but step tick itself is not: advanceTo(107) ends with step 106 finished.
  void advanceTo(int tick) {
    fake_now = tick;
    ASSERT_TRUE(poll_until([&] { return engine.ticks() >= tick; }));
  }

  SimulationEngine engine;
};

TEST_F(DelaySimulationTest, ReturnsWhenTheRequestedStepsAreDone) {
  startOnFakeClock();
  advanceTo(7);
  ScriptThread script(100);
  // Registered at tick 7 (time for the thread to get there): woken in step
  // 107, the 100th step after.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  advanceTo(107);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(script.returned());
  advanceTo(108);
  EXPECT_TRUE(poll_until([&] { return script.returned(); }));
}

TEST_F(DelaySimulationTest, PausedClockHoldsDelayUntilTimeRunsAgain) {
  startOnFakeClock();
  advanceTo(1);
  engine.pause();
  ScriptThread script(5);
  // A jump of 999 ms during the pause must not count towards the 5 ms wait; the 10 ms added after
  // play() are what release it.
  fake_now = 1000;
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(script.returned());
  engine.play();
  fake_now = 1010;
  EXPECT_TRUE(poll_until([&] { return script.returned(); }));
}

class ZeroOrLessTest : public DelaySimulationTest, public ::testing::WithParamInterface<int> {};

TEST_P(ZeroOrLessTest, ReturnsInTheNextStep) {
  startOnFakeClock();
  advanceTo(3);
  ScriptThread script(GetParam());
  // Registered at tick 3, the call still has to wait for step 3, which has run only once ticks()
  // reaches 4.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(script.returned());
  advanceTo(4);
  EXPECT_TRUE(poll_until([&] { return script.returned(); }));
}

INSTANTIATE_TEST_SUITE_P(Msec, ZeroOrLessTest, ::testing::Values(0, -20),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == 0 ? std::string("Zero") : std::string("Negative");
                         });

// The bounds are real milliseconds for 100 simulated ones. Two doublings give four times real
// time, so about 25 ms; the upper bound of 90 fails a run that stayed at normal speed.
struct RateCase {
  const char* name;
  int doublings;
  long low;
  long high;
};

// Names the case in test listings.
void PrintTo(const RateCase& c, std::ostream* os) { *os << c.name; }

class RealClockTest : public DelaySimulationTest, public ::testing::WithParamInterface<RateCase> {};

// On the real clock: 100 simulated ms take about 100 / rate real ms.
TEST_P(RealClockTest, FollowsTheClockRate) {
  for (int i = 0; i < GetParam().doublings; ++i) {
    engine.moreFaster();
  }
  engine.start();
  // Without a running physics thread delay() would sleep in real time, whatever the rate.
  ASSERT_TRUE(poll_until([&] { return engine.ticks() > 0; }));
  const auto begin = Clock::now();
  delay(100);
  const long msec = msec_since(begin);
  EXPECT_GE(msec, GetParam().low);
  EXPECT_LT(msec, GetParam().high);
}

INSTANTIATE_TEST_SUITE_P(Rates, RealClockTest,
                         ::testing::Values(RateCase{"Rate1", 0, 95, 1000}, RateCase{"Rate4", 2, 20, 90}),
                         [](const ::testing::TestParamInfo<RateCase>& info) { return info.param.name; });

TEST_F(DelaySimulationTest, BeforeTheThreadStartsSleepsInRealTime) {
  const auto begin = Clock::now();
  delay(50);
  const long msec = msec_since(begin);
  EXPECT_GE(msec, 50);
  EXPECT_LT(msec, 1000);
}

TEST_F(DelaySimulationTest, AfterTerminatePrintsAndSleepsOneSecondEachCall) {
  engine.start();
  engine.terminate();
  for (int call = 0; call < 2; ++call) {
    testing::internal::CaptureStderr();
    const auto begin = Clock::now();
    delay(5);
    const long msec = msec_since(begin);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "delay: thread stopped.\n");
    EXPECT_GE(msec, 1000);
    EXPECT_LT(msec, 3000);
  }
}

TEST_F(DelaySimulationTest, WaitingDelayReturnsAtOnceSilentlyOnTerminate) {
  startOnFakeClock();
  testing::internal::CaptureStderr();
  const auto begin = Clock::now();
  {
    ScriptThread script(1000000);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    engine.terminate();
    EXPECT_TRUE(poll_until([&] { return script.returned(); }));
  }
  // Under the 1000 ms that a delay() called after termination sleeps, so the limit tells a woken
  // waiter from that path.
  EXPECT_LT(msec_since(begin), 900);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

class DelayingDevice : public Device {
 public:
  void setParameter(const char*, const char*) override {}
  void activate() override {}
  void execute() override {
    // Only the first step makes the attempt; later steps keep its result.
    if (!error.empty()) {
      return;
    }
    try {
      delay(10);
      error = "no error";
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
  }
  int intervalMsec() const override { return 1; }

  std::string error;
};

TEST_F(DelaySimulationTest, InsideAStepIsAnError) {
  DelayingDevice device;
  engine.addDevice(&device);
  startOnFakeClock();
  advanceTo(2);
  // The physics thread writes the string inside its steps, so it is read with the engine held
  // between them.
  engine.lock();
  EXPECT_EQ(device.error, "delay: cannot wait inside a simulation step");
  engine.unlock();
}

TEST_F(DelaySimulationTest, SecondWaiterIsAnError) {
  startOnFakeClock();
  ScriptThread script(1000000);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_THROW(delay(1), std::runtime_error);
  // The first waiter wants a million steps and the fake clock stands still; ending the engine here
  // lets the script's destructor join, which happens before TearDown.
  engine.terminate();
}

}  // namespace
}  // namespace tarn
