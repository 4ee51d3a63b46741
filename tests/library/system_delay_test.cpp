/*
 * Checks when delay sleeps in real time and when it hands the wait to an installed hook. Each test
 * sets the monitor mode and, where needed, the hook before its first call to delay, then judges by
 * elapsed time and by what the fake hook recorded. The mode is kept from the first call and the
 * hook counters are not reset, so every test needs a process of its own.
 */
#include "system_delay.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "DelayWaiterHook.h"
#include "MonitorModeHolder.h"

namespace tarn {
namespace {

using Clock = std::chrono::steady_clock;

long elapsed_msec(void (*fn)(int), int msec) {
  const auto begin = Clock::now();
  fn(msec);
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin).count();
}

// Stands in for the engine's simulated wait.
int hook_calls = 0;
int hook_msec = 0;
DelayWaitResult hook_result = DelayWaitResult::Woken;

// Returns at once with the result the test has chosen, so any time that passes was slept by delay
// itself.
DelayWaitResult fake_hook(Condition&, int msec) {
  ++hook_calls;
  hook_msec = msec;
  return hook_result;
}

DelayWaitResult throwing_hook(Condition&, int) { throw std::runtime_error("refused"); }

class DelayModeTest : public ::testing::TestWithParam<MonitorMode> {};

// Outside simulation runs delay sleeps in real time, even with an engine.
TEST_P(DelayModeTest, RealSleepOutsideSimulation) {
  MonitorModeHolder::object()->setMode(GetParam());
  set_delay_waiter_hook(fake_hook);
  EXPECT_GE(elapsed_msec(delay, 50), 50);
  EXPECT_LT(elapsed_msec(delay, 0), 20);
  // A negative time counts as no wait at all.
  EXPECT_LT(elapsed_msec(delay, -5), 20);
  EXPECT_EQ(hook_calls, 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, DelayModeTest, ::testing::Values(Unspecified, Recording, Playback),
                         [](const ::testing::TestParamInfo<MonitorMode>& info) {
                           switch (info.param) {
                             case Unspecified:
                               return std::string("Plain");
                             case Recording:
                               return std::string("Recording");
                             default:
                               return std::string("Playback");
                           }
                         });

TEST(DelayTest, ModeReadByTheFirstCallStays) {
  set_delay_waiter_hook(fake_hook);
  delay(0);
  // The first delay has already fixed the mode, so this change must not route the second call to
  // the hook.
  MonitorModeHolder::object()->setMode(Simulation);
  delay(0);
  EXPECT_EQ(hook_calls, 0);
}

TEST(DelayTest, SimulationWithoutEngineSleepsInRealTime) {
  MonitorModeHolder::object()->setMode(Simulation);
  // No hook is installed here, which leaves the real sleep as the only way to wait.
  EXPECT_GE(elapsed_msec(delay, 30), 30);
}

TEST(DelayTest, SimulationWaitsThroughTheEngine) {
  MonitorModeHolder::object()->setMode(Simulation);
  set_delay_waiter_hook(fake_hook);
  hook_result = DelayWaitResult::Woken;
  // Five seconds are asked for but under one passes: the hook's Woken ends the delay without a
  // real sleep.
  EXPECT_LT(elapsed_msec(delay, 5000), 1000);
  EXPECT_EQ(hook_calls, 1);
  EXPECT_EQ(hook_msec, 5000);
}

TEST(DelayTest, SimulationBeforeTheThreadStartsSleepsInRealTime) {
  MonitorModeHolder::object()->setMode(Simulation);
  set_delay_waiter_hook(fake_hook);
  // The hook is asked once, and its answer makes delay fall back to sleeping the full 40 ms.
  hook_result = DelayWaitResult::NotStarted;
  EXPECT_GE(elapsed_msec(delay, 40), 40);
  EXPECT_EQ(hook_calls, 1);
}

TEST(DelayTest, StoppedEnginePrintsAndSleepsOneSecond) {
  MonitorModeHolder::object()->setMode(Simulation);
  set_delay_waiter_hook(fake_hook);
  hook_result = DelayWaitResult::Stopped;
  testing::internal::CaptureStderr();
  // Only 5 ms are requested, so a result of 1000 or more comes from the fixed sleep after a stop.
  const long msec = elapsed_msec(delay, 5);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "delay: thread stopped.\n");
  EXPECT_GE(msec, 1000);
  EXPECT_LT(msec, 3000);
}

TEST(DelayTest, RefusedWaitReachesTheCaller) {
  MonitorModeHolder::object()->setMode(Simulation);
  set_delay_waiter_hook(throwing_hook);
  EXPECT_THROW(delay(1), std::runtime_error);
}

}  // namespace
}  // namespace tarn
