/*
 * Checks whether delay spends its wait in a real sleep or in the hook set through
 * set_delay_waiter_hook, by timing the call and counting hook calls. The run mode normally has to
 * be set before delay is first called, since that call fixes the mode for the process. The fake
 * hook returns whatever hook_result holds, so a case chooses it before calling delay. The counters
 * are not reset between cases and start at zero only in a fresh process.
 */
#include "system_delay.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "DelayWaiterHook.h"
#include "MonitorModeHolder.h"
#include "process_state.h"

namespace tarn {
namespace {

using tarn_test::claim_once;
using tarn_test::require_fresh;

using Clock = std::chrono::steady_clock;

// Uses the steady clock, which changes to the system time do not move. The cast drops fractions,
// so 49.9 ms counts as 49 and does not pass for 50.
long elapsed_msec(void (*fn)(int), int msec) {
  const auto begin = Clock::now();
  fn(msec);
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin).count();
}

// Stands in for the engine's simulated wait.
int hook_calls = 0;
int hook_msec = 0;
DelayWaitResult hook_result = DelayWaitResult::Woken;

// Returns without sleeping, so any real time that delay takes is its own.
DelayWaitResult fake_hook(Condition&, int msec) {
  ++hook_calls;
  hook_msec = msec;
  return hook_result;
}

DelayWaitResult throwing_hook(Condition&, int) { throw std::runtime_error("refused"); }

// The run mode keeps its first non-zero value, and delay reads it once, at its
// first call: each case needs a process where neither has happened.
class DelayTest : public ::testing::Test {
 protected:
  // Two checks are needed: an earlier delay call would have fixed the mode as read, yet the holder
  // would still show Unspecified.
  void SetUp() override {
    require_fresh(MonitorModeHolder::object()->mode() == Unspecified, "The run mode (set once per process)");
    claim_once("delay (it reads the run mode at its first call)");
  }
};

class DelayModeTest : public DelayTest, public ::testing::WithParamInterface<MonitorMode> {};

// Outside simulation runs delay sleeps in real time, even with an engine.
TEST_P(DelayModeTest, RealSleepOutsideSimulation) {
  // For the Unspecified parameter this sets zero, which leaves the mode as it was.
  MonitorModeHolder::object()->setMode(GetParam());
  set_delay_waiter_hook(fake_hook);
  EXPECT_GE(elapsed_msec(delay, 50), 50);
  // Zero and negative times must return without a wait; the 20 ms leave room for scheduling.
  EXPECT_LT(elapsed_msec(delay, 0), 20);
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

TEST_F(DelayTest, ModeReadByTheFirstCallStays) {
  set_delay_waiter_hook(fake_hook);
  // A wait of zero costs no time but still makes delay read the mode, so the Simulation set next
  // comes too late to bring in the hook.
  delay(0);
  MonitorModeHolder::object()->setMode(Simulation);
  delay(0);
  EXPECT_EQ(hook_calls, 0);
}

TEST_F(DelayTest, SimulationWithoutEngineSleepsInRealTime) {
  MonitorModeHolder::object()->setMode(Simulation);
  EXPECT_GE(elapsed_msec(delay, 30), 30);
}

TEST_F(DelayTest, SimulationWaitsThroughTheEngine) {
  MonitorModeHolder::object()->setMode(Simulation);
  set_delay_waiter_hook(fake_hook);
  hook_result = DelayWaitResult::Woken;
  // 5000 ms are asked for but under 1000 pass, so the hook took the place of the sleep, and it got
  // the full 5000.
  EXPECT_LT(elapsed_msec(delay, 5000), 1000);
  EXPECT_EQ(hook_calls, 1);
  EXPECT_EQ(hook_msec, 5000);
}

TEST_F(DelayTest, SimulationBeforeTheThreadStartsSleepsInRealTime) {
  MonitorModeHolder::object()->setMode(Simulation);
  set_delay_waiter_hook(fake_hook);
  hook_result = DelayWaitResult::NotStarted;
  EXPECT_GE(elapsed_msec(delay, 40), 40);
  // The hook was asked once and answered NotStarted; the 40 ms measured above are therefore
  // delay's own sleep.
  EXPECT_EQ(hook_calls, 1);
}

TEST_F(DelayTest, StoppedEnginePrintsAndSleepsOneSecond) {
  MonitorModeHolder::object()->setMode(Simulation);
  set_delay_waiter_hook(fake_hook);
  hook_result = DelayWaitResult::Stopped;
  testing::internal::CaptureStderr();
  // Only 5 ms are requested, so a result of 1000 or more comes from the fixed pause for a stopped
  // engine.
  const long msec = elapsed_msec(delay, 5);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "delay: thread stopped.\n");
  EXPECT_GE(msec, 1000);
  EXPECT_LT(msec, 3000);
}

TEST_F(DelayTest, RefusedWaitReachesTheCaller) {
  MonitorModeHolder::object()->setMode(Simulation);
  set_delay_waiter_hook(throwing_hook);
  EXPECT_THROW(delay(1), std::runtime_error);
}

}  // namespace
}  // namespace tarn
