/*
 * Checks the integer sine, cosine, arctangent, square root and angle difference against listed
 * values, against floating-point results and at the ends of the int range. Angles are in 65536ths
 * of a turn, and 32768 stands for a sine of 1. The two helpers give the exact angle in those units
 * and an error that is measured the short way round.
 */
#include "fixed_point.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>

namespace tarn {
namespace {

constexpr double kTwoPi = 6.283185307179586;

// The true angle of (x, y) in 65536ths of a turn, in 0..65536.
double true_angle(double y, double x) {
  // atan2 gives -32768 to 32768 after scaling, so the negative half is moved up by a turn: -16384
  // becomes 49152.
  double t = std::atan2(y, x) / kTwoPi * 65536.0;
  return t < 0 ? t + 65536.0 : t;
}

// Circular difference of two angles in units, -32768..32768.
double circular_error(double a, double b) {
  // Angles of 65535 and 1 differ by 65534 here, which the next step turns into -2.
  double d = std::fmod(a - b, 65536.0);
  if (d > 32768) d -= 65536;
  if (d < -32768) d += 65536;
  return d;
}

TEST(FixedPointTest, SineTableStartsAsRoundedQ15) {
  // Entry 4, for example, is 32768 * sin(2 pi * 4 / 65536) = 12.57, rounded to 13.
  const int expected[] = {0, 3, 6, 9, 13, 16, 19, 22};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(isin(i), expected[i]) << i;
  EXPECT_EQ(isin(16384), 32768);
  EXPECT_EQ(isin(32768), 0);
  EXPECT_EQ(isin(49152), -32768);
  EXPECT_EQ(icos(0), 32768);
  EXPECT_EQ(icos(16384), 0);
  EXPECT_EQ(icos(32768), -32768);
}

TEST(FixedPointTest, SineAndCosineOverEveryAngleAreWithinRounding) {
  double worst = 0;
  for (int a = 0; a < 65536; ++a) {
    const double t = kTwoPi * a / 65536.0;
    worst = std::fmax(worst, std::fabs(isin(a) - 32768.0 * std::sin(t)));
    worst = std::fmax(worst, std::fabs(icos(a) - 32768.0 * std::cos(t)));
  }
  // Every entry is the rounded value: at most half a unit off.
  EXPECT_LE(worst, 0.5 + 1e-9);
}

// -1 must act as 65535, and 65536 + 16384 as 16384.
TEST(FixedPointTest, SineUsesOnlyTheLow16BitsOfAnyAngle) {
  const int angles[] = {INT_MIN, INT_MIN + 1, -65536, -16384, -1, 65536, 65536 + 16384, INT_MAX};
  for (int a : angles) {
    const int low = static_cast<int>(static_cast<std::uint32_t>(a) & 0xFFFF);
    EXPECT_EQ(isin(a), isin(low)) << a;
    EXPECT_EQ(icos(a), icos(low)) << a;
  }
}

TEST(FixedPointTest, Atan2ListedValues) {
  EXPECT_EQ(iatan2(0, 0), 0);
  // The exact angle is 8192, so the approximation is 32 units off here, close to the bound of 33
  // in the grid test.
  EXPECT_EQ(iatan2(1, 1), 8160);
  // Just below the positive x axis the result can be a full 65536 and not 0, so callers must
  // expect that value as well.
  EXPECT_EQ(iatan2(-1, 1000), 65536);
  EXPECT_EQ(iatan2(0, 300), 0);
  EXPECT_EQ(iatan2(100, 0), 16384);
  EXPECT_EQ(iatan2(0, -100), 32768);
  EXPECT_EQ(iatan2(-100, 0), 49152);
}

TEST(FixedPointTest, Atan2IsWithin33UnitsOverAGrid) {
  double worst = 0;
  for (int y = -3000; y <= 3000; y += 7) {
    for (int x = -3000; x <= 3000; x += 7) {
      if (x == 0 && y == 0) continue;
      const int a = iatan2(y, x);
      ASSERT_GE(a, 0);
      ASSERT_LE(a, 65536);
      worst = std::fmax(worst, std::fabs(circular_error(a, true_angle(y, x))));
    }
  }
  // Up to the edge of the range where the shifted numerator fits 32 bits.
  for (int y = -262143; y <= 262143; y += 4099) {
    for (int x = -262143; x <= 262143; x += 4001) {
      worst = std::fmax(worst, std::fabs(circular_error(iatan2(y, x), true_angle(y, x))));
    }
  }
  EXPECT_LT(worst, 33.0);  // measured: 32.6
}

// At these sizes only the range is checked, not the accuracy.
TEST(FixedPointTest, Atan2OfExtremeValuesStaysInRange) {
  const int values[] = {INT_MIN, INT_MIN + 1, -262144, -1, 0, 1, 262144, INT_MAX};
  for (int y : values) {
    for (int x : values) {
      const int a = iatan2(y, x);
      EXPECT_GE(a, 0) << y << " " << x;
      EXPECT_LE(a, 65536) << y << " " << x;
    }
  }
}

TEST(FixedPointTest, SquareRootListedValues) {
  const struct {
    int n;
    int root;
  } cases[] = {{0, 0},
               {1, 1},
               {2, 1},
               {3, 1},
               {4, 1},
               {9, 3},
               {16, 4},
               {100, 10},
               {16384, 128},
               {90000, 300},
               {131072, 362},
               {1073741824, 32776},
               {2147483647, 46340}};
  for (const auto& c : cases) EXPECT_EQ(isqrt(c.n), c.root) << c.n;
}

TEST(FixedPointTest, SquareRootFollowsTheTrueRootOverTheUnsignedRange) {
  double worst_small = 0;
  double worst_relative = 0;
  // Takes each n up to 100000, then steps of a 2000th of n. The 64-bit counter can pass 0xFFFFFFFF
  // and end the loop, where a 32-bit one would wrap.
  for (std::int64_t n = 2; n <= 0xFFFFFFFFLL; n += (n < 100000 ? 1 : n / 2000)) {
    // From 2147483648 on, the argument reaches isqrt as a negative int.
    const int r = isqrt(static_cast<int>(static_cast<std::uint32_t>(n)));
    ASSERT_GE(r, 0);
    ASSERT_LE(r, 65535);
    const double t = std::sqrt(static_cast<double>(n));
    // Small values are judged by absolute error, since a root of 1 for n = 4 is already half the
    // true one.
    if (n < 10000) {
      worst_small = std::fmax(worst_small, std::fabs(r - t));
    } else {
      worst_relative = std::fmax(worst_relative, std::fabs(r - t) / t);
    }
  }
  // Coarse below 10000, where the odd shift rounds after shifting.
  EXPECT_LE(worst_small, 2.0);
  EXPECT_LT(worst_relative, 0.01);  // measured: 0.0099, at n = 10200
}

TEST(FixedPointTest, SquareRootReadsNegativeValuesUnsigned) {
  EXPECT_EQ(isqrt(-1), 65535);
  // Bit 31 set: no normalising shift; the series leaves 11 above the root.
  EXPECT_EQ(isqrt(INT_MIN), 46352);
}

// The difference is cut to 16 bits and read as signed. Half a turn is therefore -32768 in either
// order, and INT_MAX - INT_MIN, with low halves 65535 and 0, gives -1.
TEST(FixedPointTest, AngleDifferenceWrapsToSigned16Bits) {
  const struct {
    int a;
    int b;
    int diff;
  } cases[] = {{0, 0, 0},          {100, 50, 50},          {0, 16384, -16384},    {32767, 0, 32767},
               {32768, 0, -32768}, {0, 32768, -32768},     {65535, 0, -1},        {1, 65535, 2},
               {65536, 0, 0},      {INT_MAX, INT_MIN, -1}, {INT_MIN, INT_MAX, 1}, {INT_MIN, 0, 0},
               {INT_MAX, 0, -1}};
  for (const auto& c : cases) EXPECT_EQ(angle_diff(c.a, c.b), c.diff) << c.a << " - " << c.b;
}

}  // namespace
}  // namespace tarn
