#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <ostream>
#include <string>
#include <thread>

#include "process_state.h"
#include "ticks.h"

namespace {

using Clock = std::chrono::steady_clock;

// The clocks count from their first call in the process, and once a case has
// moved them past the int range ticks stands still at its end.
const char kFirstCalls[] = "The clocks (they count from their first call)";

int unshifted_ticks() {
  tarn_test::use_up(kFirstCalls);
  const int now = tarn::ticks();
  tarn_test::require_fresh(now != INT_MAX, "The clocks (moved past the int range)");
  return now;
}

// Needs the first calls of the process: keep it first in this file.
TEST(TicksTest, EachClockStartsAtZeroOnItsFirstCall) {
  tarn_test::claim_once(kFirstCalls);
  EXPECT_EQ(tarn::ticks(), 0);
  const auto t0 = Clock::now();
  while (tarn::ticks() < 20 && Clock::now() - t0 < std::chrono::seconds(5))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(tarn::engine_clock(), 0);
  EXPECT_GE(tarn::ticks(), 20);
  EXPECT_LT(tarn::engine_clock(), 1000);
}

TEST(TicksTest, NeverGoesBack) {
  const int first_ticks = unshifted_ticks();
  int last_ticks = first_ticks;
  int last_engine = tarn::engine_clock();
  const auto t0 = Clock::now();
  while (Clock::now() - t0 < std::chrono::milliseconds(30)) {
    const int now_ticks = tarn::ticks();
    const int now_engine = tarn::engine_clock();
    ASSERT_GE(now_ticks, last_ticks);
    ASSERT_GE(now_engine, last_engine);
    last_ticks = now_ticks;
    last_engine = now_engine;
  }
  EXPECT_GE(tarn::ticks() - first_ticks, 30);
}

// Polls the clock until it passes the point where it leaves the int range.
bool poll_until_wrapped(int (*clock)()) {
  const auto t0 = Clock::now();
  while (clock() >= 0) {
    if (Clock::now() - t0 > std::chrono::seconds(5)) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return true;
}

// Milliseconds from a to b on a 32-bit clock that may have wrapped between.
long long wrapped_span(int a, int b) { return static_cast<std::uint32_t>(b) - static_cast<std::uint32_t>(a); }

// 24.8 days in: ticks, which scripts see, stands still at the largest int;
// the clocks that only feed differences wrap and keep their differences.
TEST(TicksTest, PastTheIntRangeTicksStaysAndTheOtherClocksWrap) {
  unshifted_ticks();
  tarn::engine_clock();
  tarn::shift_clocks_for_test(INT_MAX - 30LL - tarn::ticks());
  const int ticks_before = tarn::ticks();
  const int wrapping_before = tarn::wrapping_ticks();
  const int engine_before = tarn::engine_clock();
  ASSERT_GT(ticks_before, INT_MAX - 100);
  ASSERT_GT(engine_before, INT_MAX - 100);

  ASSERT_TRUE(poll_until_wrapped(tarn::wrapping_ticks));
  ASSERT_TRUE(poll_until_wrapped(tarn::engine_clock));
  const auto t0 = Clock::now();
  const int wrapping_after = tarn::wrapping_ticks();
  const int engine_after = tarn::engine_clock();
  EXPECT_EQ(tarn::ticks(), INT_MAX);
  EXPECT_GE(tarn::ticks(), ticks_before);
  EXPECT_GE(wrapped_span(wrapping_before, wrapping_after), 30);
  EXPECT_LT(wrapped_span(wrapping_before, wrapping_after), 5000);
  EXPECT_GE(wrapped_span(engine_before, engine_after), 1);
  EXPECT_LT(wrapped_span(engine_before, engine_after), 5000);
  // The wrapping clock is ticks' count in 32 bits: same epoch, same pace.
  while (Clock::now() - t0 < std::chrono::milliseconds(20)) std::this_thread::yield();
  EXPECT_GE(wrapped_span(wrapping_after, tarn::wrapping_ticks()), 20);
}

struct DelayCase {
  const char* name;
  int msec;
  int at_least_msec;
};

// Names the case in test listings.
std::ostream& operator<<(std::ostream& out, const DelayCase& c) { return out << c.name; }

class RealDelay : public ::testing::TestWithParam<DelayCase> {};

TEST_P(RealDelay, SleepsAtLeastTheGivenTime) {
  const int ticks_before = unshifted_ticks();
  const auto t0 = Clock::now();
  tarn::real_delay(GetParam().msec);
  const auto elapsed = Clock::now() - t0;
  EXPECT_GE(elapsed, std::chrono::milliseconds(GetParam().at_least_msec));
  EXPECT_LT(elapsed, std::chrono::milliseconds(GetParam().at_least_msec + 1000));
  // Whole milliseconds on both sides, so the clock moves on by the full delay.
  EXPECT_GE(tarn::ticks() - ticks_before, GetParam().at_least_msec);
}

INSTANTIATE_TEST_SUITE_P(Delays, RealDelay,
                         ::testing::Values(DelayCase{"Zero", 0, 0}, DelayCase{"Negative", -1, 0},
                                           DelayCase{"VeryNegative", -100000, 0},
                                           DelayCase{"Twenty", 20, 20}),
                         [](const ::testing::TestParamInfo<DelayCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
