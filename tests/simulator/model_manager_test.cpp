/*
 * Checks the bookkeeping beneath the simulation's models. Records added through ModelManager join
 * a registry that its handles share, and the collides flag, set before the add call, decides
 * whether a body counts for collision. Separately, two OdeHandler objects must reach the same
 * world, space and contact group, with gravity and a ground plane in place.
 */
#include "ModelManager.h"

#include <gtest/gtest.h>
#include <ode/ode.h>

#include "OdeHandler.h"

namespace tarn {
namespace {

class ModelManagerTest : public ::testing::Test {
 protected:
  dBodyID body() { return dBodyCreate(ode.world()); }

  // Declared before models, so it is constructed first and destroyed last.
  OdeHandler ode;
  ModelManager models;
};

TEST_F(ModelManagerTest, OnlyCollidingRecordsJoinTheCollisionSet) {
  ModelRecord box;
  box.body = body();
  box.collides = true;
  ModelRecord wheel;
  wheel.type = ModelRecord::CylinderType;
  wheel.body = body();
  ModelRecord caster;
  caster.type = ModelRecord::SphereType;
  caster.body = body();

  models.addBox(&box, 0.1f, 0.2f, 0.3f);
  models.addCylinder(&wheel, 0.05f, 0.02f);
  models.addSphere(&caster, 0.01f);

  EXPECT_TRUE(models.isCollisionBody(box.body));
  EXPECT_FALSE(models.isCollisionBody(wheel.body));
  EXPECT_FALSE(models.isCollisionBody(caster.body));
  EXPECT_FALSE(models.isCollisionBody(nullptr));
  EXPECT_EQ(models.models(), (std::set<ModelRecord*>{&box, &wheel, &caster}));
  EXPECT_FLOAT_EQ(box.size[2], 0.3f);
  EXPECT_FLOAT_EQ(wheel.size[1], 0.02f);
  EXPECT_FLOAT_EQ(caster.size[0], 0.01f);

  // Another handle reaches the same registry.
  ModelManager().removeModel(&box);
  EXPECT_FALSE(models.isCollisionBody(box.body));
  EXPECT_EQ(models.models(), (std::set<ModelRecord*>{&wheel, &caster}));
}

TEST(OdeHandlerTest, OneWorldWithGroundPlaneGravityAndCfm) {
  OdeHandler a;
  OdeHandler b;
  EXPECT_EQ(a.world(), b.world());
  EXPECT_EQ(a.space(), b.space());
  EXPECT_EQ(a.contactGroup(), b.contactGroup());
  EXPECT_NE(a.raySpace(), a.space());

  dVector3 gravity;
  dWorldGetGravity(a.world(), gravity);
  EXPECT_DOUBLE_EQ(gravity[2], -9.8);
  EXPECT_DOUBLE_EQ(dWorldGetCFM(a.world()), 1e-4);
  // An ODE space is itself a geom, hence the cast; a null parent below means that it is nested in
  // no other space.
  EXPECT_EQ(dGeomGetClass(reinterpret_cast<dGeomID>(a.space())), dHashSpaceClass);
  EXPECT_EQ(dGeomGetSpace(reinterpret_cast<dGeomID>(a.space())), nullptr);

  ASSERT_EQ(dGeomGetClass(a.ground()), dPlaneClass);
  EXPECT_EQ(dGeomGetSpace(a.ground()), a.space());
  dVector4 plane;
  // The four values describe ax + by + cz = d, so c = 1 with d = 0 puts the ground at z = 0.
  dGeomPlaneGetParams(a.ground(), plane);
  EXPECT_EQ(plane[2], 1);
  EXPECT_EQ(plane[3], 0);
}

}  // namespace
}  // namespace tarn
