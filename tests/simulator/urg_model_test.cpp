// The sensor's body in the world and the engine's ray pool.

#include <gtest/gtest.h>
#include <ode/ode.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include "Device.h"
#include "ModelManager.h"
#include "OdeHandler.h"
#include "OdeModel.h"
#include "SimulationEngine.h"
#include "UrgModel.h"
#include "engine_state.h"
#include "urg_test_world.h"

namespace {

using tarn::Position;
using tarn::SimulationEngine;
using tarn::UrgModel;

constexpr double kHalfPi = 1.5707963267948966;

// Runs a function in every step.
class EachStep : public tarn::Device {
 public:
  std::function<void()> fn;
  void setParameter(const char*, const char*) override {}
  void activate() override {}
  void execute() override {
    if (fn) fn();
  }
  int intervalMsec() const override { return 1; }
};

// A model with a body of its own, for use as a parent.
class Parent : public tarn::OdeModel {
 public:
  explicit Parent(dBodyID body) : body_(body) {}
  void setPosition(const Position<long>&, OdeModel*, bool) override {}
  Position<long> position() const override { return Position<long>(); }
  dBodyID bodyId() const override { return body_; }

 private:
  dBodyID body_;
};

class UrgModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SimulationEngine::setClockSource(tarn_test::fake_source);
    engine.addDevice(&each);
  }
  void TearDown() override {
    engine.terminate();
    engine.removeDevice(&each);
  }

  // Only the cases that run the world need an engine that no case has
  // terminated (every case does so at its end).
  void start() {
    tarn_test::claim_engine();
    engine.start();
    ASSERT_TRUE(tarn_test::wait_for([] { return tarn_test::source_reads().load() > 0; }));
  }
  void step(int n) {
    const int target = engine.ticks() + n;
    tarn_test::fake_now() += n;
    ASSERT_TRUE(tarn_test::wait_for([&] { return engine.ticks() >= target; }));
  }
  // Runs fn in the next step only.
  void inNextStep(std::function<void()> fn) {
    engine.lock();
    each.fn = [this, fn] {
      fn();
      each.fn = nullptr;
    };
    engine.unlock();
    step(1);
  }

  dGeomID wall(dReal x, dReal y, dReal sx, dReal sy) {
    dGeomID g = dCreateBox(ode.space(), sx, sy, 1.0);
    dGeomSetPosition(g, x, y, 0.5);
    return g;
  }

  SimulationEngine engine;
  tarn::OdeHandler ode;
  EachStep each;
};

TEST_F(UrgModelTest, PoseBeforeActivateIsKeptAndAppliedWhenTheBodyIsBuilt) {
  UrgModel model;
  EXPECT_EQ(model.bodyId(), nullptr);
  EXPECT_EQ(model.position().x, 0);
  EXPECT_EQ(model.position().angle.toRad(), 0);
  model.setPosition(Position<long>(500, -250, tarn::rad(kHalfPi)), nullptr, true);
  EXPECT_EQ(model.bodyId(), nullptr);
  EXPECT_EQ(model.position().x, 500);
  EXPECT_EQ(model.position().y, -250);

  model.activate();
  ASSERT_NE(model.bodyId(), nullptr);
  const Position<long> p = model.position();
  EXPECT_EQ(p.x, 500);
  EXPECT_EQ(p.y, -250);
  EXPECT_NEAR(p.angle.toRad(), kHalfPi, 1e-9);
  EXPECT_NEAR(dBodyGetPosition(model.bodyId())[2], 0.0295, 1e-12);
}

TEST_F(UrgModelTest, ParentWithoutABodyCountsAsNone) {
  UrgModel model;
  model.activate();
  Parent bodyless(nullptr);
  model.setPosition(Position<long>(-500, 250, tarn::rad(0)), &bodyless, true);
  EXPECT_EQ(model.position().x, -500);
  EXPECT_EQ(model.position().y, 250);
  // Its own body as parent would be a joint of a body with itself.
  Parent itself(model.bodyId());
  model.setPosition(Position<long>(100, 0, tarn::rad(0)), &itself, true);
  EXPECT_EQ(model.position().x, 100);
}

TEST_F(UrgModelTest, DestroyingLeavesTheRegistryAndTheWorld) {
  tarn::ModelManager models;
  const size_t records = models.models().size();
  const int geoms = dSpaceGetNumGeoms(ode.space());
  {
    UrgModel model;
    model.activate();
    model.setPosition(Position<long>(0, 0, tarn::rad(0)), nullptr, true);
    EXPECT_EQ(models.models().size(), records + 1);
    EXPECT_EQ(dSpaceGetNumGeoms(ode.space()), geoms + 1);
  }
  EXPECT_EQ(models.models().size(), records);
  EXPECT_EQ(dSpaceGetNumGeoms(ode.space()), geoms);
}

TEST_F(UrgModelTest, FixedToTheWorldItStaysWhereItWasPut) {
  UrgModel fixed, loose;
  fixed.activate();
  loose.activate();
  fixed.setPosition(Position<long>(0, 0, tarn::rad(0)), nullptr, true);
  loose.setPosition(Position<long>(1000, 0, tarn::rad(0)), nullptr, false);
  start();
  step(300);
  engine.lock();
  EXPECT_NEAR(dBodyGetPosition(fixed.bodyId())[2], 0.0295, 1e-4);
  EXPECT_LT(dBodyGetPosition(loose.bodyId())[2], 0.0285);  // settled on the ground
  engine.unlock();
}

TEST_F(UrgModelTest, AttachedToAParentItMovesWithIt) {
  dBodyID carrier = dBodyCreate(ode.world());
  dBodySetKinematic(carrier);
  dBodySetPosition(carrier, 0, 0, 0.2);
  dBodySetLinearVel(carrier, 1, 0, 0);
  Parent parent(carrier);
  UrgModel model;
  model.activate();
  // Offset in world axes from the parent's position.
  model.setPosition(Position<long>(100, 0, tarn::rad(0)), &parent, true);
  EXPECT_NEAR(dBodyGetPosition(model.bodyId())[2], 0.2295, 1e-12);
  start();
  step(500);
  engine.lock();
  EXPECT_NEAR(dBodyGetPosition(model.bodyId())[0], 0.6, 0.01);
  EXPECT_NEAR(dBodyGetPosition(model.bodyId())[2], 0.2295, 0.01);
  engine.unlock();
  model.setPosition(Position<long>(0, 0, tarn::rad(0)), nullptr, false);
  dBodyDestroy(carrier);
}

TEST_F(UrgModelTest, RaysLeaveAlongTheBodysHeading) {
  wall(0, 1.05, 4, 0.1);   // near face at y = 1
  wall(-1.05, 0, 0.1, 4);  // near face at x = -1
  UrgModel model;
  model.activate();
  model.setPosition(Position<long>(0, 0, tarn::rad(kHalfPi)), nullptr, false);
  start();
  long ahead = 1, left = 1, behind = 1;
  inNextStep([&] {
    model.castRay(&ahead, 0, 30000);
    model.castRay(&left, kHalfPi, 30000);
    model.castRay(&behind, 2 * kHalfPi, 30000);
  });
  EXPECT_NEAR(ahead, 1000, 11);
  EXPECT_NEAR(left, 1000, 11);
  EXPECT_EQ(behind, 1);
  // The range ends the ray.
  long shortRay = 1;
  inNextStep([&] { model.castRay(&shortRay, 0, 900); });
  EXPECT_EQ(shortRay, 1);
}

// A kept ray measures what a new ray would, with the same noise draws in the
// same order: same values from the same generator state, and the same state
// afterwards. With few rays the ray space is the smaller of the two, which
// changes the order in which ODE reports the pairs: the pool, grown by an
// earlier scan, must not make it the larger.
class PooledRayTest : public UrgModelTest, public ::testing::WithParamInterface<int> {};

TEST_P(PooledRayTest, MeasuresExactlyAsNewRaysDo) {
  wall(3, 0, 0.1, 8);
  wall(2, 0.5, 0.3, 0.3);  // in front of the wall for some rays
  wall(0, -2, 8, 0.1);
  wall(-1, 1, 0.5, 0.5);
  for (int i = 0; i < 12; ++i) wall(-3 + 0.5 * i, 3, 0.2, 0.2);  // a row of posts
  start();
  const int rays = GetParam();
  auto aim = [rays](int i, double* start, double* dir) {
    const double a = i * 6.283185307179586 / rays;
    start[0] = 0.01;
    start[1] = -0.02;
    start[2] = 0.3;
    dir[0] = std::cos(a);
    dir[1] = std::sin(a);
    dir[2] = 0;
  };
  auto castKept = [&](std::vector<long>& slots) {
    std::srand(7);
    for (int i = 0; i < static_cast<int>(slots.size()); ++i) {
      double s[3], d[3];
      aim(i, s, d);
      engine.castRay(&slots[i], s, d, 30);
    }
  };
  std::vector<long> grow(1081, 1), made(rays, 1), kept(rays, 1), again(rays, 1);
  int afterMade = 0, afterKept = 0, afterAgain = 0;

  inNextStep([&] { castKept(grow); });
  inNextStep([&] {
    std::srand(7);
    for (int i = 0; i < rays; ++i) {
      double s[3], d[3];
      aim(i, s, d);
      dGeomID ray = dCreateRay(ode.space(), 30);
      dGeomRaySet(ray, s[0], s[1], s[2], d[0], d[1], d[2]);
      engine.addRay(&made[i], ray);
    }
  });
  inNextStep([&] {
    afterMade = std::rand();
    castKept(kept);
  });
  inNextStep([&] {
    afterKept = std::rand();
    castKept(again);
  });
  inNextStep([&] { afterAgain = std::rand(); });

  EXPECT_EQ(kept, made);
  EXPECT_EQ(again, made);
  EXPECT_EQ(afterKept, afterMade);
  EXPECT_EQ(afterAgain, afterMade);
  int hits = 0;
  for (long v : made) hits += v != 1;
  EXPECT_GT(hits, rays / 2);
  // Between steps the ray space is empty, as with rays made for each cast.
  engine.lock();
  EXPECT_EQ(dSpaceGetNumGeoms(ode.raySpace()), 0);
  engine.unlock();
}

INSTANTIATE_TEST_SUITE_P(Rays, PooledRayTest, ::testing::Values(1081, 60, 10, 1));

}  // namespace
