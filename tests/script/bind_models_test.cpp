/*
 * Creates boxes and cylinders from Lua and checks their poses, the refusal of bad sizes and calls,
 * and their removal by the garbage collector. Scripts leave results in globals for the C++ side to
 * read, while the number of registered models shows whether an object came into being or went
 * away.
 */
#include <gtest/gtest.h>

#include <string>

#include "ModelManager.h"
#include "simulator_script_fixture.h"

namespace {

using tarn_test::SimulatorScript;

class ModelBindings : public SimulatorScript {
 protected:
  // A temporary manager is enough, as it sees the models that scripts created without it.
  size_t drawn() { return tarn::ModelManager().models().size(); }
};

TEST_F(ModelBindings, BoxAndCylinderArePlacedAndRead) {
  // The poses are split into global numbers because the checks read globals by name.
  ASSERT_EQ(run("b = Box(100, 200, 300, 1.5)\n"
                "b:setPosition(Position(1000, -500, deg(90)), nil, false)\n"
                "bp = b:position()\n"
                "c = Cylinder(100, 300, 2.0)\n"
                "c:setPosition(Position(300, 400, deg(45)), b, true)\n"
                "cp = c:position()\n"
                "bx, by, ba = bp.x, bp.y, bp:rad()\n"
                "cx, cy, ca = cp.x, cp.y, cp:rad()\n"),
            "");
  EXPECT_EQ(number("bx"), 1000);
  EXPECT_EQ(number("by"), -500);
  EXPECT_NEAR(number("ba"), 1.5707963, 1e-3);
  // A cylinder keeps no heading, and a box as its parent is accepted and unused.
  EXPECT_EQ(number("cx"), 300);
  // The box stands at 1000, -500, yet the cylinder reads exactly the 300, 400 it was given; its 45
  // degrees read back as 0.
  EXPECT_EQ(number("cy"), 400);
  EXPECT_EQ(number("ca"), 0);
  EXPECT_EQ(drawn(), 2u);
}

struct Refused {
  const char* name;
  const char* code;
  friend void PrintTo(const Refused& c, std::ostream* os) { *os << c.name; }
};

class RefusedModel : public ModelBindings, public ::testing::WithParamInterface<Refused> {};

// Sizes the physics world would abort on, and calls that match no signature,
// are Lua errors; the state stays usable and nothing is drawn.
TEST_P(RefusedModel, IsALuaError) {
  EXPECT_NE(run(GetParam().code), "");
  // A model registered before its arguments were checked would still be counted here.
  EXPECT_EQ(drawn(), 0u);
  EXPECT_EQ(run("ok = 1"), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedModel,
    ::testing::Values(Refused{"NegativeBoxSize", "Box(-1, 10, 10, 1.0)"},
                      Refused{"AllSizesZero", "Box(0, 0, 0, 1.0)"},
                      Refused{"ZeroBoxMass", "Box(10, 10, 10, 0)"},
                      Refused{"NegativeCylinderRadius", "Cylinder(-5, 10, 1.0)"},
                      Refused{"NegativeCylinderMass", "Cylinder(5, 10, -1.0)"},
                      Refused{"NumericStringSize", "Box('100', 10, 10, 1.0)"},
                      Refused{"MissingMass", "Box(10, 10, 10)"},
                      Refused{"CylinderWithBoxArguments", "Cylinder(10, 10, 10, 1.0)"}),
    [](const ::testing::TestParamInfo<Refused>& info) { return info.param.name; });

TEST_F(ModelBindings, SetPositionNeedsParentAndFlag) {
  ASSERT_EQ(run("b = Box(100, 100, 100, 1.0) c = Cylinder(50, 100, 1.0)"), "");
  EXPECT_NE(run("b:setPosition(Position(1, 2, deg(0)))"), "");
  EXPECT_NE(run("c:setPosition(Position(1, 2, deg(0)), nil)"), "");
  // Lua counts 0 as true, but the flag must be a real boolean. The two complete calls below show
  // that the missing or wrong argument caused the errors.
  EXPECT_NE(run("b:setPosition(Position(1, 2, deg(0)), nil, 0)"), "");
  EXPECT_EQ(run("b:setPosition(Position(1, 2, deg(0)), nil, false)"), "");
  EXPECT_EQ(run("c:setPosition(Position(1, 2, deg(0)), nil, false)"), "");
}

TEST_F(ModelBindings, UnreferencedBoxGoesAtALaterCollection) {
  // With the collector stopped, both unreferenced objects are certain to survive until the count
  // is taken; otherwise a collection during the chunk could remove them early.
  ASSERT_EQ(run("collectgarbage('stop')\nBox(100, 100, 100, 1.0)\nCylinder(50, 100, 1.0)\n"), "");
  // Not at once: the finalizer runs only when the collector frees it.
  EXPECT_EQ(drawn(), 2u);
  // One explicit full collection runs both finalizers, so the count drops from two to zero without
  // waiting for the collector's own pace.
  ASSERT_EQ(run("collectgarbage('restart')\ncollectgarbage()\n"), "");
  EXPECT_EQ(drawn(), 0u);
}

}  // namespace
