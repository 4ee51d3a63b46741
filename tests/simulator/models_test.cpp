/*
 * Exercises Box and Cylinder against the live ODE world: dimensions and poses go in as
 * millimetres, bodies and records hold metres, and position() converts back. Tests find a model's
 * record by its body through the shared registry, then check that construction, refusal and
 * destruction keep registry and collision space in step. Several expect exact registry sizes, so a
 * model left over from an earlier test would fail them. The last tests run the same operations
 * beside a stepping engine and under its lock.
 */
#include <gtest/gtest.h>
#include <ode/ode.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>

#include "Box.h"
#include "Cylinder.h"
#include "ModelManager.h"
#include "OdeHandler.h"
#include "SimulationEngine.h"

namespace tarn {
namespace {

constexpr double kPi = 3.141592653589793;

// Searches the shared registry through a temporary handle; a body that no record names gives
// nullptr, which callers assert against before reading fields.
ModelRecord* record_of(dBodyID body) {
  for (ModelRecord* record : ModelManager().models()) {
    if (record->body == body) {
      return record;
    }
  }
  return nullptr;
}

void expect_body_at(dBodyID body, double x, double y, double z) {
  const dReal* p = dBodyGetPosition(body);
  EXPECT_NEAR(p[0], x, 1e-6);
  EXPECT_NEAR(p[1], y, 1e-6);
  EXPECT_NEAR(p[2], z, 1e-6);
}

TEST(BoxTest, StandsAtTheOriginAndMovesToAPose) {
  Box box(100, 200, 300, 2.0f);
  // The body's origin is the box's centre: a height of 300 mm puts it at 0.15 m, with the bottom
  // face on the ground.
  expect_body_at(box.bodyId(), 0, 0, 0.15);

  ModelRecord* record = record_of(box.bodyId());
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->type, ModelRecord::BoxType);
  EXPECT_FLOAT_EQ(record->size[0], 0.1f);
  EXPECT_FLOAT_EQ(record->size[1], 0.2f);
  EXPECT_FLOAT_EQ(record->size[2], 0.3f);
  EXPECT_FLOAT_EQ(record->color.green, 186.0f / 255.0f);
  EXPECT_FLOAT_EQ(record->color.alpha, 1.0f);
  EXPECT_TRUE(ModelManager().isCollisionBody(box.bodyId()));

  dMass mass;
  dBodyGetMass(box.bodyId(), &mass);
  EXPECT_NEAR(mass.mass, 2.0, 1e-9);

  box.setPosition(Position<long>(1000, -500, deg(90)), nullptr, false);
  // Only x, y and the heading come from the pose; the height stays at half the box, 0.15 m.
  expect_body_at(box.bodyId(), 1.0, -0.5, 0.15);
  const Position<long> pose = box.position();
  EXPECT_EQ(pose.x, 1000);
  EXPECT_EQ(pose.y, -500);
  EXPECT_NEAR(pose.angle.toRad(), kPi / 2, 1e-9);

  box.setColor(Color(1, 0, 0, 0.5f));
  // Read through the pointer fetched before setColor, so the registered record itself must change,
  // not a replacement.
  EXPECT_FLOAT_EQ(record->color.red, 1.0f);
  EXPECT_FLOAT_EQ(record->color.alpha, 0.5f);
}

// A pose to write, x in millimetres and the angle in degrees, and what position() must then
// return, which is not always the same number.
struct PoseCase {
  const char* name;
  long x;
  int degrees;
  long readX;
  double readAngle;
};

// Names the case in test listings.
void PrintTo(const PoseCase& c, std::ostream* os) { *os << c.name; }

class BoxPoseTest : public testing::TestWithParam<PoseCase> {};

TEST_P(BoxPoseTest, ReadsBackThroughSinglePrecision) {
  const PoseCase& c = GetParam();
  Box box(100, 100, 100, 1.0f);
  box.setPosition(Position<long>(c.x, 0, deg(c.degrees)), nullptr, false);
  const Position<long> pose = box.position();
  EXPECT_EQ(pose.x, c.readX);
  EXPECT_NEAR(pose.angle.toRad(), c.readAngle, 1e-6);
}

// 700 mm is stored as the float 0.7, really 0.69999999, so it comes back as 699.99999 and
// truncates to 699. 1.0 and -0.5 are exact in binary and survive. A heading of -90 degrees reads
// back as 270, the same direction.
INSTANTIATE_TEST_SUITE_P(Poses, BoxPoseTest,
                         testing::Values(PoseCase{"Float700", 700, 0, 699, 0},
                                         PoseCase{"Exact1000", 1000, 0, 1000, 0},
                                         PoseCase{"MinusNinetyDegrees", 0, -90, 0, 3 * kPi / 2},
                                         PoseCase{"HalfTurn", 0, 180, 0, kPi},
                                         PoseCase{"MinusFiveHundred", -500, 45, -500, kPi / 4}),
                         [](const testing::TestParamInfo<PoseCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(BoxTest, PositionTruncatesTowardZero) {
  Box box(100, 100, 100, 1.0f);
  // Set directly on the body to get fractions of a millimetre: -0.9 mm must read 0, where rounding
  // down would give -1, and 1.9 mm must read 1.
  dBodySetPosition(box.bodyId(), -0.0009, 0.0019, 0.05);
  const Position<long> pose = box.position();
  EXPECT_EQ(pose.x, 0);
  EXPECT_EQ(pose.y, 1);
}

TEST(CylinderTest, StandsUprightAndIgnoresTheAngle) {
  Cylinder cylinder(50, 400, 1.5f);
  expect_body_at(cylinder.bodyId(), 0, 0, 0.2);
  ModelRecord* record = record_of(cylinder.bodyId());
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->type, ModelRecord::CylinderType);
  EXPECT_FLOAT_EQ(record->size[0], 0.05f);
  EXPECT_FLOAT_EQ(record->size[1], 0.4f);
  EXPECT_TRUE(ModelManager().isCollisionBody(cylinder.bodyId()));

  cylinder.setPosition(Position<long>(700, -300, deg(90)), nullptr, false);
  expect_body_at(cylinder.bodyId(), 0.7, -0.3, 0.2);
  const dReal* R = dBodyGetRotation(cylinder.bodyId());
  // The first element is the cosine of a turn about the vertical, so an applied 90 degrees would
  // give 0 here.
  EXPECT_DOUBLE_EQ(R[0], 1.0);
  const Position<long> pose = cylinder.position();
  // The float nearest 0.7 lies just below it and truncates to 699; the one nearest -0.3 lies just
  // beyond it and keeps -300.
  EXPECT_EQ(pose.x, 699);
  EXPECT_EQ(pose.y, -300);
  EXPECT_EQ(pose.angle.toRad(), 0.0);
}

// Destruction takes the record, the shape and the body: no invisible
// obstacle stays in the space.
TEST(ModelLifetimeTest, DestroyedModelsLeaveRegistryAndSpace) {
  OdeHandler ode;
  ModelManager models;
  // The space already holds the ground plane, so the counts are compared with this baseline rather
  // than with zero.
  const int geoms = dSpaceGetNumGeoms(ode.space());
  {
    Box box(100, 100, 100, 1.0f);
    Cylinder cylinder(100, 100, 1.0f);
    EXPECT_EQ(models.models().size(), 2u);
    EXPECT_EQ(dSpaceGetNumGeoms(ode.space()), geoms + 2);
  }
  EXPECT_TRUE(models.models().empty());
  EXPECT_EQ(dSpaceGetNumGeoms(ode.space()), geoms);
}

// For a box a, b and c are the edges; for a cylinder a is the radius, b the length, and c is
// unused.
struct RefusedCase {
  const char* name;
  bool cylinder;
  long a, b, c;
  float mass;
};

// Names the case in test listings.
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class RefusedModelTest : public testing::TestWithParam<RefusedCase> {};

// ODE would abort the process on any of these.
TEST_P(RefusedModelTest, ThrowsBeforeTouchingTheWorld) {
  const RefusedCase& c = GetParam();
  OdeHandler ode;
  const int geoms = dSpaceGetNumGeoms(ode.space());
  try {
    if (c.cylinder) {
      Cylinder refused(c.a, c.b, c.mass);
    } else {
      Box refused(c.a, c.b, c.c, c.mass);
    }
    // Reached only if the constructor returned; an exception of another type leaves the try block
    // and fails the test through gtest.
    ADD_FAILURE() << "accepted";
  } catch (const std::invalid_argument& e) {
    // Searching backwards from index 0 can match only at the start, so this tests the message's
    // prefix.
    EXPECT_EQ(std::string(e.what()).rfind(c.cylinder ? "Cylinder: " : "Box: ", 0), 0u) << e.what();
  }
  // A constructor that throws gets no matching destructor call, so a record or shape made before
  // the check would show up here.
  EXPECT_TRUE(ModelManager().models().empty());
  EXPECT_EQ(dSpaceGetNumGeoms(ode.space()), geoms);
}

// NaN makes every ordered comparison false and infinity is greater than zero, so a bare test for
// mass <= 0 would let both through.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Two zero edges leave no inertia about the third axis: for 0, 0, 100 it is m/12 * (0 + 0). A
// cylinder of zero radius likewise has none about its own axis.
INSTANTIATE_TEST_SUITE_P(Values, RefusedModelTest,
                         testing::Values(RefusedCase{"BoxNegativeEdge", false, -100, 100, 100, 1},
                                         RefusedCase{"BoxAllZero", false, 0, 0, 0, 1},
                                         RefusedCase{"BoxTwoZeroEdges", false, 0, 0, 100, 1},
                                         RefusedCase{"BoxZeroMass", false, 100, 100, 100, 0},
                                         RefusedCase{"BoxNegativeMass", false, 100, 100, 100, -1},
                                         RefusedCase{"BoxNaNMass", false, 100, 100, 100, kNaN},
                                         RefusedCase{"BoxInfiniteMass", false, 100, 100, 100, kInf},
                                         RefusedCase{"CylinderZeroRadius", true, 0, 100, 0, 1},
                                         RefusedCase{"CylinderNegativeRadius", true, -50, 100, 0, 1},
                                         RefusedCase{"CylinderNegativeLength", true, 50, -100, 0, 1},
                                         RefusedCase{"CylinderZeroMass", true, 50, 100, 0, 0},
                                         RefusedCase{"CylinderNaNMass", true, 50, 100, 0, kNaN}),
                         [](const testing::TestParamInfo<RefusedCase>& info) {
                           return std::string(info.param.name);
                         });

// The flattest shapes that ODE still weighs are accepted.
TEST(ModelLimitsTest, OneZeroEdgeAndAZeroLengthAreAccepted) {
  // With a single zero edge each axis still has a nonzero edge across it, and a disc keeps m * r *
  // r / 2 about its axis, so the inertia stays positive.
  Box plate(0, 100, 100, 1.0f);
  Cylinder disc(100, 0, 1.0f);
  EXPECT_EQ(ModelManager().models().size(), 2u);
}

// A reader that walks the drawing set under the engine lock, as the 3D view
// does, while models come and go and the physics thread steps: a record must
// never outlive its body (the sanitizers see a freed body being read).
std::atomic<int> fake_now{0};
// The engine's clock in this test; the value is atomic because the test thread advances it while
// the engine runs.
int fake_source() { return fake_now.load(); }

TEST(ModelLifetimeTest, DrawingSetNeverHoldsARecordWhoseBodyIsGone) {
  SimulationEngine engine;
  // Installed before start(), so the running engine takes its time from fake_now.
  SimulationEngine::setClockSource(fake_source);
  engine.start();
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    ModelManager models;
    while (!done) {
      // Held across the whole walk: if it were released between fetching the set and reading a
      // body, a model could be destroyed in the gap.
      engine.lock();
      for (ModelRecord* record : models.models()) {
        const dReal* p = dBodyGetPosition(record->body);
        if (p[2] < -1000) {
          ADD_FAILURE() << "body fell through the ground";
        }
      }
      engine.unlock();
      ++reads;
    }
  });
  for (int i = 0; i < 200; ++i) {
    // Both models die at the end of each pass, so records are added and removed 200 times while
    // the reader walks the set.
    auto box = std::make_unique<Box>(100, 100, 100 + i, 1.0f);
    auto cylinder = std::make_unique<Cylinder>(50, 100 + i, 1.0f);
    box->setPosition(Position<long>(i, -i, deg(i)), nullptr, false);
    fake_now += 1;
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The loop above may finish before the reader gets enough turns. The deadline makes a slow
  // reader fail the count below instead of spinning here forever.
  while (reads < 10 && std::chrono::steady_clock::now() < end) {
    std::this_thread::yield();
  }
  // The reader uses the engine and these locals by reference, so it is stopped and joined before
  // the engine is terminated.
  done = true;
  reader.join();
  engine.terminate();
  EXPECT_TRUE(ModelManager().models().empty());
  EXPECT_GE(reads.load(), 10);
}

// Inside a step the calling thread holds the engine lock already: the model
// operations must not take it again.
TEST(ModelLockTest, OperationsWorkWhileTheCallerHoldsTheEngineLock) {
  SimulationEngine engine;
  engine.lock();
  {
    // The inner scope ends before unlock(), so the destructors run under the held lock too.
    Box box(100, 100, 100, 1.0f);
    box.setPosition(Position<long>(100, 0, deg(0)), nullptr, false);
    EXPECT_EQ(box.position().x, 100);
    box.setColor(Color());
    Cylinder cylinder(100, 100, 1.0f);
    EXPECT_EQ(cylinder.position().x, 0);
  }
  // Still held here, so none of the operations gave up the caller's lock on the way.
  EXPECT_TRUE(SimulationEngine::isLockedByCurrentThread());
  engine.unlock();
}

}  // namespace
}  // namespace tarn
