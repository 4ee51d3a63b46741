/*
 * Checks the plain geometry types and rotate_position, which turns a pose about the origin. The
 * value types are tested for keeping their members unchanged, in the order the constructor takes
 * them. Rotation is tested twice: a table of poses compares within a tolerance, and a separate
 * case demands the exact float that double arithmetic gives.
 */
#include "Position.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <type_traits>

#include "Point.h"
#include "Rect.h"

namespace tarn {
namespace {

constexpr double kPi = 3.141592653589793;

TEST(PositionTest, DefaultIsOriginWithZeroAngle) {
  Position<long> const p;
  EXPECT_EQ(p.x, 0);
  EXPECT_EQ(p.y, 0);
  EXPECT_EQ(p.angle.toRad(), 0.0);
  EXPECT_EQ(p.deg(), 0);
  EXPECT_EQ(p.rad(), 0.0);
}

TEST(PositionTest, ConstructionKeepsTheMembers) {
  Position<long> const p(-1200, 34, deg(30));
  EXPECT_EQ(p.x, -1200);
  EXPECT_EQ(p.y, 34);
  EXPECT_EQ(p.rad(), deg(30).toRad());
  // 30 degrees turned into radians and back lands just below 30, and truncation makes that 29.
  EXPECT_EQ(p.deg(), 29);  // the angle's truncating toDeg
}

TEST(PositionTest, CopiesMemberByMember) {
  Position<long> const original(7, -8, rad(0.5));
  Position<long> copy(original);
  EXPECT_EQ(copy.x, 7);
  EXPECT_EQ(copy.y, -8);
  EXPECT_EQ(copy.rad(), 0.5);
  Position<long> assigned;
  assigned = original;
  // Changed after the assignment, so the original's angle staying at 0.5 shows that the two share
  // nothing.
  assigned.angle += rad(1.0);  // the copy's angle is its own
  EXPECT_EQ(assigned.rad(), 1.5);
  EXPECT_EQ(original.rad(), 0.5);
}

TEST(PositionTest, FloatPoseHoldsFloats) {
  static_assert(std::is_same<decltype(Position<float>().x), float>::value, "metres as float");
  Position<float> const p(0.25f, -0.5f, rad(2.0));
  EXPECT_EQ(p.x, 0.25f);
  EXPECT_EQ(p.y, -0.5f);
  EXPECT_EQ(p.rad(), 2.0);
}

// One row of the table: pose is turned by radians, and x, y and angle are what should come out.
struct Rotation {
  char const* name;
  Position<float> pose;
  double radians;
  float x;
  float y;
  double angle;
};
void PrintTo(Rotation const& c, std::ostream* os) { *os << c.name; }

class RotatePositionTest : public ::testing::TestWithParam<Rotation> {};

TEST_P(RotatePositionTest, RotatesAboutTheOrigin) {
  Rotation const& c = GetParam();
  Position<float> const r = rotate_position(c.pose, rad(c.radians));
  // Results are floats from double arithmetic: within float precision.
  EXPECT_NEAR(r.x, c.x, 1e-6);
  EXPECT_NEAR(r.y, c.y, 1e-6);
  // Turning an angle of 3.0 by 4.0 must give 7.0, although that is more than a full turn.
  EXPECT_EQ(r.rad(), c.angle);  // angles add exactly, unnormalised
}

// Positive angles turn x towards y: (1, 0) goes to (0, 1) by a quarter turn and to (0, -1) by a
// negative one. The double kPi / 2 is not exactly a right angle, so its cosine is a tiny non-zero
// number and the coordinates need the tolerance.
INSTANTIATE_TEST_SUITE_P(
    Poses, RotatePositionTest,
    ::testing::Values(
        Rotation{"UnitXByQuarterTurn", Position<float>(1.0f, 0.0f, Angle()), kPi / 2, 0.0f, 1.0f, kPi / 2},
        Rotation{"UnitYByQuarterTurn", Position<float>(0.0f, 1.0f, Angle()), kPi / 2, -1.0f, 0.0f, kPi / 2},
        Rotation{"ByHalfTurn", Position<float>(0.2f, -0.3f, Angle()), kPi, -0.2f, 0.3f, kPi},
        Rotation{"ByZeroKeepsPose", Position<float>(0.125f, 0.75f, rad(1.0)), 0.0, 0.125f, 0.75f, 1.0},
        Rotation{"BackwardsByQuarterTurn", Position<float>(1.0f, 0.0f, Angle()), -kPi / 2, 0.0f, -1.0f,
                 -kPi / 2},
        Rotation{"AnglesKeepAdding", Position<float>(0.0f, 0.0f, rad(3.0)), 4.0, 0.0f, 0.0f, 7.0}),
    [](::testing::TestParamInfo<Rotation> const& info) { return std::string(info.param.name); });

// The expected values widen the float coordinates to double first and round once at the end.
// Comparison is exact, so rounding the sine, cosine or products to float on the way could change
// the last bit and fail.
TEST(RotatePositionTest, NarrowsOnlyTheResult) {
  Position<float> const p(0.1f, 0.2f, Angle());
  double const t = 0.7;
  double const x = p.x;
  double const y = p.y;
  Position<float> const r = rotate_position(p, rad(t));
  EXPECT_EQ(r.x, static_cast<float>(std::cos(t) * x - std::sin(t) * y));
  EXPECT_EQ(r.y, static_cast<float>(std::sin(t) * x + std::cos(t) * y));
}

TEST(PointTest, HoldsItsCoordinates) {
  Point<long> const centre(-300, 450);
  EXPECT_EQ(centre.x, -300);
  EXPECT_EQ(centre.y, 450);
  Point<double> const f(1.5, -2.25);
  EXPECT_EQ(f.x, 1.5);
  EXPECT_EQ(f.y, -2.25);
  // Checked at compile time: adding a default constructor to Point would stop this file from
  // building.
  static_assert(!std::is_default_constructible<Point<long>>::value, "one constructor: (x, y)");
}

// Four different values, so that two swapped members cannot pass unnoticed.
TEST(RectTest, HoldsItsMembersInOrder) {
  Rect<long> const r(1, 2, 30, 40);
  EXPECT_EQ(r.x, 1);
  EXPECT_EQ(r.y, 2);
  EXPECT_EQ(r.w, 30);
  EXPECT_EQ(r.h, 40);
  // The fraction in 12.9 shows that a double rectangle does not cut its sizes to whole numbers.
  Rect<double> const f(0.5, 1.5, 12.9, 3.0);
  EXPECT_EQ(f.w, 12.9);
  EXPECT_EQ(f.h, 3.0);
  static_assert(!std::is_default_constructible<Rect<long>>::value, "one constructor: (x, y, w, h)");
}

}  // namespace
}  // namespace tarn
