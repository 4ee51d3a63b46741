#include <gtest/gtest.h>
#include <ode/ode.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Device.h"
#include "ModelManager.h"
#include "OdeHandler.h"
#include "SimulationEngine.h"
#include "engine_state.h"

namespace tarn {
namespace {

std::atomic<int> fake_now{0};
std::atomic<int> source_reads{0};

int fake_source() {
  source_reads.fetch_add(1);
  return fake_now.load();
}

// Runs a function once, in the first step, as a range finder casts its rays.
class OnceDevice : public Device {
 public:
  explicit OnceDevice(std::function<void()> fn) : fn_(std::move(fn)) {}
  void setParameter(const char*, const char*) override {}
  void activate() override {}
  void execute() override {
    if (fn_) {
      fn_();
      fn_ = nullptr;
    }
  }
  int intervalMsec() const override { return 1; }

 private:
  std::function<void()> fn_;
};

// Builds a world under the engine lock, then runs steps on the fake clock.
class ContactTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tarn_test::claim_engine();
    SimulationEngine::setClockSource(fake_source);
    engine.lock();
  }

  void TearDown() override { engine.terminate(); }

  // Ends the building and runs n steps.
  void runSteps(int n) {
    engine.unlock();
    engine.start();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (source_reads.load() == 0 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    fake_now += n;
    while (engine.ticks() < n && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(engine.ticks(), n);
    engine.lock();
  }

  // A fixed obstacle: a box shape without a body, its near face at x.
  dGeomID wallAt(dReal x) {
    dGeomID wall = dCreateBox(ode.space(), 0.1, 2.0, 2.0);
    dGeomSetPosition(wall, x + 0.05, 0, 0.5);
    return wall;
  }

  // Rays along +x from (0, 0, 0.5), cast in the first step.
  void castRays(std::vector<long>* slots, dReal length = 30) {
    devices.emplace_back(new OnceDevice([this, slots, length] {
      for (long& slot : *slots) {
        dGeomID ray = dCreateRay(ode.space(), length);
        dGeomRaySet(ray, 0, 0, 0.5, 1, 0, 0);
        engine.addRay(&slot, ray);
        rayInRaySpace &= dGeomGetSpace(ray) == ode.raySpace();
      }
    }));
    engine.addDevice(devices.back().get());
  }

  SimulationEngine engine;
  OdeHandler ode;
  ModelManager models;
  std::vector<std::unique_ptr<Device>> devices;
  bool rayInRaySpace = true;
};

struct RayCase {
  const char* name;
  dReal wall;
  long low;
  long high;
};

// Names the case in test listings.
void PrintTo(const RayCase& c, std::ostream* os) { *os << c.name; }

class RayDistanceTest : public ContactTest, public ::testing::WithParamInterface<RayCase> {};

TEST_P(RayDistanceTest, ValueIsTheDistanceWithBoundedNoise) {
  const RayCase& c = GetParam();
  wallAt(c.wall);
  std::vector<long> slots(200, 1);
  castRays(&slots);
  const int geomsBefore = dSpaceGetNumGeoms(ode.space());
  runSteps(1);

  EXPECT_TRUE(rayInRaySpace);
  std::set<long> values;
  for (long value : slots) {
    EXPECT_GE(value, c.low);
    EXPECT_LE(value, c.high);
    values.insert(value);
  }
  // Noise: 200 draws over 20 mm cannot all fall on one millimetre.
  EXPECT_GT(values.size(), 5u);
  if (c.low < 0) {
    EXPECT_LT(*values.begin(), 0) << "negative values are not clamped";
  }
  // The rays live for one step only.
  EXPECT_EQ(dSpaceGetNumGeoms(ode.raySpace()), 0);
  EXPECT_EQ(dSpaceGetNumGeoms(ode.space()), geomsBefore);
}

INSTANTIATE_TEST_SUITE_P(Walls, RayDistanceTest,
                         ::testing::Values(RayCase{"At1234mm", 1.2345, 1224, 1244},
                                           RayCase{"At4mm", 0.004, -6, 13}),
                         [](const ::testing::TestParamInfo<RayCase>& info) { return info.param.name; });

// The noise is r x 20 / 32768 - 10 mm with r uniform on 0 to 32767 (Part
// 2.101): it fills the whole band from 10 mm short to 10 mm long, as often
// short as long, and the values average out at the distance, less the half
// millimetre that truncation takes on average. A noise drawn from a narrower
// or a shifted range moves every one of these.
TEST_F(ContactTest, NoiseFillsItsBandOnBothSidesAroundTheDistance) {
  wallAt(1.2345);
  std::vector<long> slots(400, 1);
  castRays(&slots);
  runSteps(1);

  long lowest = slots[0];
  long highest = slots[0];
  double sum = 0;
  int shorter = 0;
  int longer = 0;
  for (long value : slots) {
    lowest = std::min(lowest, value);
    highest = std::max(highest, value);
    sum += value;
    // 1234.5 mm plus the noise, truncated: below 1234 takes a noise under
    // -0.5 mm, above it one of 0.5 mm or more, each with odds 9.5 in 20.
    shorter += value < 1234;
    longer += value > 1234;
  }
  // A 2 mm strip at either end of the band is missed by all 400 draws with
  // odds 0.9^400, about 1e-18.
  EXPECT_LE(lowest, 1226);
  EXPECT_GE(highest, 1242);
  // 190 expected on each side; the standard deviation is 10.
  EXPECT_GT(shorter, 140);
  EXPECT_GT(longer, 140);
  // The mean of 400 draws lies within 0.3 mm (one standard deviation) of 1234.
  EXPECT_NEAR(sum / slots.size(), 1234.0, 1.5);
}

// Whichever of the two walls the space reports last, the ray measures the
// nearer one.
class NearestWallTest : public ContactTest, public ::testing::WithParamInterface<bool> {};

TEST_P(NearestWallTest, NearestContactWins) {
  if (GetParam()) {
    wallAt(1.0);
    wallAt(2.0);
  } else {
    wallAt(2.0);
    wallAt(1.0);
  }
  std::vector<long> slots(20, 1);
  castRays(&slots);
  runSteps(1);
  for (long value : slots) {
    EXPECT_GE(value, 990);
    EXPECT_LE(value, 1010);
  }
}

INSTANTIATE_TEST_SUITE_P(Orders, NearestWallTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("NearFirst") : std::string("FarFirst");
                         });

TEST_F(ContactTest, RayThatTouchesNothingKeepsItsValue) {
  wallAt(5.0);
  std::vector<long> slots(3, 1);
  castRays(&slots, 4.0);
  runSteps(1);
  EXPECT_EQ(slots, (std::vector<long>{1, 1, 1}));
}

// Two shapes on bodies, overlapping along x, high above the ground unless
// the case puts the first one into it. Whether they touch shows in the
// velocities after one step: contact joints push them apart (or up).
struct PairCase {
  const char* name;
  bool firstCollides;
  bool secondCollides;
  bool onGround;
  bool touches;
};

// Names the case in test listings.
void PrintTo(const PairCase& c, std::ostream* os) { *os << c.name; }

class BodyPairTest : public ContactTest, public ::testing::WithParamInterface<PairCase> {
 protected:
  dBodyID boxBody(dReal x, dReal z, bool collides, ModelRecord* record) {
    dBodyID body = dBodyCreate(ode.world());
    dMass mass;
    dMassSetBoxTotal(&mass, 1.0, 0.1, 0.1, 0.1);
    dBodySetMass(body, &mass);
    dGeomID shape = dCreateBox(ode.space(), 0.1, 0.1, 0.1);
    dGeomSetBody(shape, body);
    dBodySetPosition(body, x, 0, z);
    record->type = ModelRecord::BoxType;
    record->body = body;
    record->collides = collides;
    models.addBox(record, 0.1f, 0.1f, 0.1f);
    return body;
  }

  ModelRecord first;
  ModelRecord second;
};

TEST_P(BodyPairTest, TouchesOnlyWithTheGroundOrACollisionBody) {
  const PairCase& c = GetParam();
  dBodyID a = nullptr;
  if (c.onGround) {
    // A wheel-like part sunk 1 cm into the ground; nothing else near it.
    a = boxBody(0, 0.04, c.firstCollides, &first);
  } else {
    a = boxBody(0, 1.0, c.firstCollides, &first);
    boxBody(0.05, 1.0, c.secondCollides, &second);
  }
  runSteps(1);

  const dReal* v = dBodyGetLinearVel(a);
  const dReal freeFall = -9.8 * 0.001;
  if (c.onGround) {
    EXPECT_EQ(c.touches, v[2] > 0) << "vz " << v[2];
  } else {
    EXPECT_EQ(c.touches, v[0] < -1e-6) << "vx " << v[0];
    EXPECT_NEAR(v[2], c.touches ? v[2] : freeFall, 1e-9);
  }
  models.removeModel(&first);
  models.removeModel(&second);
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, BodyPairTest,
    ::testing::Values(PairCase{"RobotPartsPassThrough", false, false, false, false},
                      PairCase{"BoxTouchesRobotPart", true, false, false, true},
                      PairCase{"RobotPartTouchesBox", false, true, false, true},
                      PairCase{"BoxTouchesBox", true, true, false, true},
                      PairCase{"WheelTouchesGround", false, false, true, true}),
    [](const ::testing::TestParamInfo<PairCase>& info) { return info.param.name; });

}  // namespace
}  // namespace tarn
