#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <ostream>
#include <string>
#include <thread>

#include "CycleTimer.h"
#include "process_state.h"
#include "ticks.h"

namespace {

using tarn::CycleTimer;

// Once a case has moved the clocks past the int range, ticks stands still
// at its end for the rest of the process.
int ticks() {
  const int now = tarn::ticks();
  tarn_test::require_fresh(now != INT_MAX, "The clocks (moved past the int range)");
  return now;
}

// A call together with the ticks just before and after it. The timer read
// ticks somewhere in between, so its answer is known to within that window,
// whatever the machine's load.
struct Timed {
  long value;
  int before;
  int after;
};

template <class Call>
Timed timed(Call call) {
  const int before = ticks();
  const long value = call();
  return Timed{value, before, ticks()};
}

void wait_until_tick(int tick) {
  const auto t0 = std::chrono::steady_clock::now();
  while (ticks() < tick && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(5))
    std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// Expects a waitMsec result for a cycle that ends at a tick in [end_lo, end_hi].
void expect_wait(const Timed& w, long end_lo, long end_hi) {
  EXPECT_GE(w.value, std::max(0L, end_lo - w.after));
  EXPECT_LE(w.value, std::max(0L, end_hi - w.before));
}

// Expects a toNextCycleMsec result (signed) likewise.
void expect_left(const Timed& r, long end_lo, long end_hi) {
  EXPECT_GE(r.value, end_lo - r.after);
  EXPECT_LE(r.value, end_hi - r.before);
}

TEST(CycleTimerTest, NewTimerRunsAt16MsecAndStartsOnTheFirstWait) {
  CycleTimer timer;
  EXPECT_EQ(timer.cycleMsec(), 16u);
  EXPECT_EQ(timer.cycleFps(), 62u);
  EXPECT_EQ(timer.waitMsec(), 0u);
}

struct CycleCase {
  const char* name;
  bool by_fps;
  unsigned int set;
  unsigned int msec;
  unsigned int fps;
};

// Names the case in test listings.
std::ostream& operator<<(std::ostream& out, const CycleCase& c) { return out << c.name; }

class CycleTimerCycle : public ::testing::TestWithParam<CycleCase> {};

TEST_P(CycleTimerCycle, ConvertsBetweenFpsAndMsec) {
  CycleTimer timer;
  const CycleCase& c = GetParam();
  if (c.by_fps)
    timer.setCycleFps(c.set);
  else
    timer.setCycleMsec(c.set);
  EXPECT_EQ(timer.cycleMsec(), c.msec);
  EXPECT_EQ(timer.cycleFps(), c.fps);
}

INSTANTIATE_TEST_SUITE_P(
    Conversions, CycleTimerCycle,
    ::testing::Values(CycleCase{"Fps0", true, 0, 4294967295u, 1}, CycleCase{"Fps1", true, 1, 1000, 1},
                      CycleCase{"Fps60", true, 60, 16, 62}, CycleCase{"Fps1000", true, 1000, 1, 1000},
                      CycleCase{"Fps2000", true, 2000, 1, 1000}, CycleCase{"Msec0", false, 0, 0, 4294967295u},
                      CycleCase{"Msec16", false, 16, 16, 62}, CycleCase{"Msec3000", false, 3000, 3000, 1}),
    [](const ::testing::TestParamInfo<CycleCase>& info) { return std::string(info.param.name); });

class CycleTimerMode : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { timer.setStrictCycle(GetParam()); }
  CycleTimer timer;
};

std::string mode_name(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "Strict" : "Loose";
}

TEST_P(CycleTimerMode, FiveMsecIntoTheCycleWaitsTheRest) {
  const Timed start = timed([&] { return timer.waitMsec(); });
  ASSERT_EQ(start.value, 0);
  wait_until_tick(start.after + 5);
  const Timed w = timed([&] { return timer.waitMsec(); });
  if (w.after >= start.before + 16) GTEST_SKIP() << "the machine stalled past the cycle";
  expect_wait(w, start.before + 16, start.after + 16);
  EXPECT_LE(w.value, 11);
  // The schedule moved on by one cycle: the next one ends at start + 32.
  const Timed left = timed([&] { return timer.toNextCycleMsec(); });
  expect_left(left, start.before + 32, start.after + 32);
  EXPECT_LE(left.value, 27);
}

TEST_P(CycleTimerMode, LateToNextCycleReportsTheLateness) {
  const Timed start = timed([&] { return timer.waitMsec(); });
  wait_until_tick(start.after + 40);
  const Timed late = timed([&] { return timer.toNextCycleMsec(); });
  expect_left(late, start.before + 16, start.after + 16);
  EXPECT_LE(late.value, -24);
  const Timed again = timed([&] { return timer.toNextCycleMsec(); });
  if (GetParam()) {
    // The schedule stays: still as late as the clock says.
    expect_left(again, start.before + 16, start.after + 16);
  } else {
    // Restarted at the late call: a full cycle again.
    expect_left(again, late.before + 16, late.after + 16);
    EXPECT_LE(again.value, 16);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, CycleTimerMode, ::testing::Bool(), mode_name);

TEST(CycleTimerTest, LooseFortyMsecLateRestartsFromTheLateCall) {
  CycleTimer timer;
  const Timed start = timed([&] { return timer.waitMsec(); });
  wait_until_tick(start.after + 40);
  const Timed late = timed([&] { return timer.waitMsec(); });
  EXPECT_EQ(late.value, 0);
  // The pass after the overrun ends two cycles after the late call.
  const Timed next = timed([&] { return timer.waitMsec(); });
  expect_wait(next, late.before + 32, late.after + 32);
  EXPECT_LE(next.value, 32);
}

TEST(CycleTimerTest, StrictFortyMsecLateKeepsTheScheduleUntilCaughtUp) {
  CycleTimer timer;
  timer.setStrictCycle(true);
  const Timed start = timed([&] { return timer.waitMsec(); });
  wait_until_tick(start.after + 40);
  // Call k ends the cycle at start + 16 k whether or not the caller is late.
  for (long k = 1; k <= 4; ++k) {
    SCOPED_TRACE("call " + std::to_string(k));
    const Timed w = timed([&] { return timer.waitMsec(); });
    expect_wait(w, start.before + 16 * k, start.after + 16 * k);
    if (k <= 2) {
      EXPECT_EQ(w.value, 0);
    }
  }
}

TEST(CycleTimerTest, LateCallBeforeTheFirstWaitStartsTheSchedule) {
  wait_until_tick(100);
  CycleTimer timer;
  const Timed late = timed([&] { return timer.toNextCycleMsec(); });
  // Not started yet (next = -1): the cycle seems to have ended at tick 15.
  expect_left(late, 15, 15);
  EXPECT_LT(late.value, 0);
  const Timed again = timed([&] { return timer.toNextCycleMsec(); });
  expect_left(again, late.before + 16, late.after + 16);
}

TEST(CycleTimerTest, ResetStartsTheCycleNow) {
  CycleTimer timer;
  const Timed reset = timed([&] {
    timer.reset();
    return 0;
  });
  const Timed w = timed([&] { return timer.waitMsec(); });
  expect_wait(w, reset.before + 16, reset.after + 16);
}

// A process that has run for 24.8 days: the cycle in progress when the clock
// leaves the int range goes on, and so do the cycles after it.
TEST(CycleTimerTest, CyclesGoOnAcrossTheWrapOfTheClock) {
  ticks();
  tarn::shift_clocks_for_test(INT_MAX - 20LL - tarn::ticks());
  CycleTimer timer;
  timer.setCycleMsec(1000);
  timer.reset();
  const auto t0 = std::chrono::steady_clock::now();
  while (tarn::wrapping_ticks() >= 0 || tarn::wrapping_ticks() < INT_MIN + 40) {
    ASSERT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  // At least 60 ms of the cycle have gone (a clock standing still at the
  // largest int would count only the 20 before the wrap).
  const int left = timer.toNextCycleMsec();
  EXPECT_LE(left, 940);
  EXPECT_GT(left, 0);
  const unsigned int wait = timer.waitMsec();
  EXPECT_LE(wait, static_cast<unsigned int>(left));
  EXPECT_GT(wait, 0u);
  // The schedule moved on by one cycle: the next one ends a second later.
  const int next = timer.toNextCycleMsec();
  EXPECT_GT(next, 1000);
  EXPECT_LE(next, left + 1000);
}

struct DegenerateCase {
  const char* name;
  unsigned int cycle;
  bool strict;
};

// Names the case in test listings.
std::ostream& operator<<(std::ostream& out, const DegenerateCase& c) { return out << c.name; }

class CycleTimerDegenerate : public ::testing::TestWithParam<DegenerateCase> {};

// A cycle of 0, or the 4294967295 ms that 0 fps gives, is always over.
TEST_P(CycleTimerDegenerate, NeverWaits) {
  wait_until_tick(100);
  CycleTimer timer;
  timer.setCycleMsec(GetParam().cycle);
  timer.setStrictCycle(GetParam().strict);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(timer.waitMsec(), 0u);
    EXPECT_LE(timer.toNextCycleMsec(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Cycles, CycleTimerDegenerate,
                         ::testing::Values(DegenerateCase{"ZeroLoose", 0, false},
                                           DegenerateCase{"ZeroStrict", 0, true},
                                           DegenerateCase{"LongestLoose", UINT_MAX, false},
                                           DegenerateCase{"LongestStrict", UINT_MAX, true}),
                         [](const ::testing::TestParamInfo<DegenerateCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
