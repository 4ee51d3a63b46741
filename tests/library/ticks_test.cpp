#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>

#include "ticks.h"

namespace {

using Clock = std::chrono::steady_clock;

// Needs the first calls of the process: keep it first in this file.
TEST(TicksTest, EachClockStartsAtZeroOnItsFirstCall) {
  EXPECT_EQ(tarn::ticks(), 0);
  const auto t0 = Clock::now();
  while (tarn::ticks() < 20 && Clock::now() - t0 < std::chrono::seconds(5))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(tarn::engine_clock(), 0);
  EXPECT_GE(tarn::ticks(), 20);
  EXPECT_LT(tarn::engine_clock(), 1000);
}

TEST(TicksTest, NeverGoesBack) {
  const int first_ticks = tarn::ticks();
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

struct DelayCase {
  const char* name;
  int msec;
  int at_least_msec;
};

// Names the case in test listings.
std::ostream& operator<<(std::ostream& out, const DelayCase& c) { return out << c.name; }

class RealDelay : public ::testing::TestWithParam<DelayCase> {};

TEST_P(RealDelay, SleepsAtLeastTheGivenTime) {
  const int ticks_before = tarn::ticks();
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
