/*
 * Checks the Angle value type: conversion between degrees and radians, arithmetic, and the
 * operations it must not offer. Two table-driven suites build angles through deg or rad and read
 * them back with toDeg and toRad, plain tests cover the operators, and compile-time checks at the
 * end make a forbidden operation break the build. Doubles are compared exactly, so the order of
 * the floating-point steps inside Angle is part of what is tested.
 */
#include "Angle.h"

#include <gtest/gtest.h>

#include <limits>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>

namespace tarn {
namespace {

// Must be the same double that Angle computes with, since results are compared with no tolerance.
constexpr double kPi = 3.141592653589793;

// deg(d).toDeg() truncates (180 * r) / pi: where that falls a hair short of d,
// one degree is lost.
struct RoundTrip {
  char const* name;
  int degrees;
  // Expected toDeg result, at most one degree nearer zero than degrees: 11 reads back as 10 and
  // -11 as -10.
  int readBack;
};
// GoogleTest finds this through the argument's namespace and prints the case name in place of the
// struct's raw bytes.
void PrintTo(RoundTrip const& c, std::ostream* os) { *os << c.name; }

class AngleRoundTripTest : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(AngleRoundTripTest, TruncatesTowardZero) {
  EXPECT_EQ(deg(GetParam().degrees).toDeg(), GetParam().readBack);
}

// Multiplying by a precomputed kPi / 180.0 could round differently in the last bit, and the exact
// comparison would show it.
TEST_P(AngleRoundTripTest, DegMultipliesFirstThenDivides) {
  EXPECT_EQ(deg(GetParam().degrees).toRad(), (GetParam().degrees * kPi) / 180.0);
}

// 361 reading back as 360 and 720 staying 720 also show that an angle is not reduced to one turn.
INSTANTIATE_TEST_SUITE_P(
    Degrees, AngleRoundTripTest,
    ::testing::Values(RoundTrip{"Zero", 0, 0}, RoundTrip{"One", 1, 1}, RoundTrip{"Eleven", 11, 10},
                      RoundTrip{"Thirty", 30, 29}, RoundTrip{"FortyFive", 45, 45},
                      RoundTrip{"Sixty", 60, 59}, RoundTrip{"Ninety", 90, 90},
                      RoundTrip{"HalfTurn", 180, 180}, RoundTrip{"FullTurn", 360, 360},
                      RoundTrip{"PastOneTurn", 361, 360}, RoundTrip{"TwoTurns", 720, 720},
                      RoundTrip{"Thousand", 1000, 999}, RoundTrip{"MinusEleven", -11, -10},
                      RoundTrip{"MinusThirty", -30, -29}, RoundTrip{"MinusFortyFive", -45, -45},
                      RoundTrip{"MinusSixty", -60, -59}, RoundTrip{"MinusNinety", -90, -90},
                      RoundTrip{"MinusFullTurn", -360, -360}),
    [](::testing::TestParamInfo<RoundTrip> const& info) { return std::string(info.param.name); });

struct RadiansToDegrees {
  char const* name;
  double radians;
  int degrees;
};
void PrintTo(RadiansToDegrees const& c, std::ostream* os) { *os << c.name; }

class AngleToDegTest : public ::testing::TestWithParam<RadiansToDegrees> {};

TEST_P(AngleToDegTest, ReadsWholeDegrees) { EXPECT_EQ(rad(GetParam().radians).toDeg(), GetParam().degrees); }

// Fractions are cut toward zero, not floored: -1.5 degrees gives -1, and -0.001 radians, about
// -0.057 degrees, gives 0. NaN has no integer value, so 0 is the agreed result.
INSTANTIATE_TEST_SUITE_P(
    Radians, AngleToDegTest,
    ::testing::Values(RadiansToDegrees{"SmallNegative", -0.001, 0},
                      RadiansToDegrees{"MinusHalfDegree", -0.5 * kPi / 180.0, 0},
                      RadiansToDegrees{"MinusOneAndAHalfDegrees", -1.5 * kPi / 180.0, -1},
                      RadiansToDegrees{"ThirtyPointNineDegrees", 30.9 * kPi / 180.0, 30},
                      RadiansToDegrees{"Pi", kPi, 180},
                      RadiansToDegrees{"TenTurns", 20.0 * kPi, 3600},
                      // Beyond int the cast would be undefined; toDeg saturates.
                      RadiansToDegrees{"BeyondIntUpward", 1e300, std::numeric_limits<int>::max()},
                      RadiansToDegrees{"BeyondIntDownward", -1e300, std::numeric_limits<int>::min()},
                      RadiansToDegrees{"NotANumber", std::numeric_limits<double>::quiet_NaN(), 0}),
    [](::testing::TestParamInfo<RadiansToDegrees> const& info) { return std::string(info.param.name); });

TEST(AngleTest, DefaultIsZeroRadians) {
  Angle const a;
  EXPECT_EQ(a.toRad(), 0.0);
  EXPECT_EQ(a.toDeg(), 0);
}

TEST(AngleTest, RadKeepsItsArgument) { EXPECT_EQ(rad(-2.75).toRad(), -2.75); }

TEST(AngleTest, AdditionDoesNotWrap) {
  EXPECT_EQ((deg(270) + deg(180)).toDeg(), 450);
  Angle a = deg(270);
  a += deg(180);
  EXPECT_EQ(a.toDeg(), 450);
}

TEST(AngleTest, SubtractionGoesBelowZero) {
  EXPECT_EQ((deg(90) - deg(270)).toDeg(), -180);
  EXPECT_EQ((rad(1.25) - rad(3.5)).toRad(), 1.25 - 3.5);
}

// The addresses prove that each operator returns the object itself and not a copy. The values are
// exact in binary: 1.0 + 0.5 - 0.25 is 1.25, doubled 2.5.
TEST(AngleTest, CompoundOperatorsReturnTheObject) {
  Angle a = rad(1.0);
  EXPECT_EQ(&(a += rad(0.5)), &a);
  EXPECT_EQ(&(a -= rad(0.25)), &a);
  EXPECT_EQ(&(a *= 2.0), &a);
  EXPECT_EQ(a.toRad(), (1.0 + 0.5 - 0.25) * 2.0);
  Angle b;
  EXPECT_EQ(&(b = a), &b);
  EXPECT_EQ(b.toRad(), a.toRad());
}

TEST(AngleTest, ScalingWorksFromEitherSide) {
  Angle const a = rad(0.3);
  EXPECT_EQ((a * 3.0).toRad(), 0.3 * 3.0);
  EXPECT_EQ((3.0 * a).toRad(), (a * 3.0).toRad());
  EXPECT_EQ(a.toRad(), 0.3);  // the two-operand forms leave it alone
}

// The type rules out comparisons, unary minus and division, and a conversion
// from a plain number: scripts must go through rad or deg.
template <typename T, typename = void>
struct HasEquality : std::false_type {};
// Chosen only when the expression inside void_t compiles; otherwise substitution fails without an
// error and the false primary template stands. The three probes below work the same way.
template <typename T>
struct HasEquality<T, std::void_t<decltype(std::declval<T>() == std::declval<T>())>> : std::true_type {};
template <typename T, typename = void>
struct HasLess : std::false_type {};
template <typename T>
struct HasLess<T, std::void_t<decltype(std::declval<T>() < std::declval<T>())>> : std::true_type {};
template <typename T, typename = void>
struct HasUnaryMinus : std::false_type {};
template <typename T>
struct HasUnaryMinus<T, std::void_t<decltype(-std::declval<T>())>> : std::true_type {};
template <typename T, typename = void>
struct HasDivision : std::false_type {};
template <typename T>
struct HasDivision<T, std::void_t<decltype(std::declval<T>() / 2.0)>> : std::true_type {};

static_assert(!HasEquality<Angle>::value, "Angle has no comparison");
static_assert(!HasLess<Angle>::value, "Angle has no ordering");
static_assert(!HasUnaryMinus<Angle>::value, "Angle has no unary minus");
static_assert(!HasDivision<Angle>::value, "Angle has no division");
// is_constructible covers explicit construction too and respects access, so a private constructor
// taking a double still satisfies this.
static_assert(!std::is_constructible<Angle, double>::value, "an Angle comes from rad or deg");
static_assert(std::is_trivially_copyable<Angle>::value, "Angle is a plain value");
static_assert(sizeof(Angle) == sizeof(double), "Angle is one double");

}  // namespace
}  // namespace tarn
