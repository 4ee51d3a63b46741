/*
 * Checks how geometry values behave in Lua: which numbers lose their fraction, what an angle taken
 * from a pose refers to, and which arguments are refused. Most checks are Lua assertions, so an
 * empty error text means that all of them held; the others evaluate an expression and compare its
 * text. The rejection table runs each snippet and needs nothing more than some error.
 */
#include <gtest/gtest.h>

#include <string>

#include "script_fixture.h"

namespace {

using GeometryBinding = tarn_test::ScriptTest;

// The cut goes toward zero on both sides: -90.7 becomes -90, where rounding down would give -91.
// An angle is read back through radians, so 30 degrees return slightly below 30 and the
// whole-number read gives 29.
TEST_F(GeometryBinding, DegUsesTheIntegralPartAndRadKeepsTheFraction) {
  EXPECT_EQ(error_of("assert(Position(0, 0, deg(90.7)):rad() == Position(0, 0, deg(90)):rad())\n"
                     "assert(Position(0, 0, deg(-90.7)):rad() == Position(0, 0, deg(-90)):rad())\n"
                     "assert(Position(0, 0, rad(0.25)):rad() == 0.25)\n"
                     "assert(Position(0, 0, deg(30)):deg() == 29)\n"),
            "");
}

// Truncation applies to constructor arguments and to later assignments alike: Rect(1.9, ...) reads
// 1, and assigning -12.9 to p.y reads -12, not -13.
TEST_F(GeometryBinding, IntegerPropertiesTruncateAndDoubleOnesDoNot) {
  EXPECT_EQ(error_of("p = Position(1, 2, deg(0)); p.x = 12.9; p.y = -12.9\n"
                     "r = fRect(0, 0, 0, 0); r.x = 12.9; r.h = -0.5\n"
                     "ir = Rect(1.9, 2.9, 3.9, 4.9)\n"
                     "q = Point(7.7, -7.7); f = fPoint(7.7, -7.7)\n"),
            "");
  // The first member is any Lua expression, so a temporary can be read as well as a global set by
  // the chunk.
  const std::pair<const char*, const char*> cases[] = {{"p.x", "12"},
                                                       {"p.y", "-12"},
                                                       {"r.x", "12.9"},
                                                       {"r.h", "-0.5"},
                                                       {"ir.x", "1"},
                                                       {"ir.h", "4"},
                                                       {"q.x", "7"},
                                                       {"q.y", "-7"},
                                                       {"f.x", "7.7"},
                                                       {"f.y", "-7.7"},
                                                       {"Position(3.5, 4, deg(0)).x", "3"}};
  for (const auto& c : cases) EXPECT_EQ(value_of(c.first), c.second) << c.first;
}

TEST_F(GeometryBinding, AngleReadFromAPoseRefersIntoItAndKeepsItAlive) {
  // The angle a is taken while the pose holds 10 degrees, yet must give 45 after the assignment,
  // which a copy would not. Two full collections are made because Lua frees a finalized userdata
  // in the cycle after its finalizer ran. The thousand new poses then make reuse of freed memory
  // likely, so a dangling angle would show a wrong value.
  EXPECT_EQ(error_of("p = Position(0, 0, deg(10))\n"
                     "a = p.angle\n"
                     "p.angle = deg(45)\n"
                     "assert(Position(0, 0, a):rad() == Position(0, 0, deg(45)):rad())\n"
                     // The pose is held by its angle alone; the collector must not free it.
                     "b = Position(0, 0, rad(1.5)).angle\n"
                     "p = nil\n"
                     "collectgarbage(); collectgarbage()\n"
                     "garbage = {} for i = 1, 1000 do garbage[i] = Position(i, i, deg(i)) end\n"
                     "garbage = nil collectgarbage()\n"
                     "assert(Position(0, 0, b):rad() == 1.5)\n"
                     "assert(Position(0, 0, a):rad() == Position(0, 0, deg(45)):rad())\n"),
            "");
}

struct RejectedCase {
  const char* name;
  const char* code;
};

// Lets GoogleTest print the case name instead of the raw bytes of the struct.
void PrintTo(const RejectedCase& c, std::ostream* os) { *os << c.name; }

class GeometryRejects : public tarn_test::ScriptTest, public ::testing::WithParamInterface<RejectedCase> {};

// Each raises a Lua error, never a crash or a silent conversion.
TEST_P(GeometryRejects, RaisesALuaError) { EXPECT_NE(error_of(GetParam().code), "") << GetParam().code; }

// Lua itself would turn '1' into a number and drop surplus arguments; the bindings must do
// neither. A plain number is no angle, whether passed to a constructor or assigned to the
// property.
INSTANTIATE_TEST_SUITE_P(
    Cases, GeometryRejects,
    ::testing::Values(RejectedCase{"NumberAsAngle", "Position(1, 2, 0.5)"},
                      RejectedCase{"NumericStringAsNumber", "Position('1', 2, deg(0))"},
                      RejectedCase{"AngleHasNoConstructor", "Angle()"},
                      RejectedCase{"NoDefaultPosition", "Position()"},
                      RejectedCase{"TooFewForRect", "Rect(1, 2, 3)"},
                      RejectedCase{"TooManyForPoint", "Point(1, 2, 3)"},
                      RejectedCase{"NilForDeg", "deg(nil)"}, RejectedCase{"StringForRad", "rad('x')"},
                      RejectedCase{"NumberAssignedToAngle", "p = Position(1, 2, deg(0)); p.angle = 3"},
                      RejectedCase{"PointForPosition", "Position(Point(1, 2), 3, deg(0))"}),
    [](const ::testing::TestParamInfo<RejectedCase>& info) { return info.param.name; });

}  // namespace
