#include <gtest/gtest.h>
#include <ode/ode.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "Device.h"
#include "ModelManager.h"
#include "OdeHandler.h"
#include "OdeModel.h"
#include "RobotModel.h"
#include "SimulationEngine.h"
#include "controller.h"
#include "engine_state.h"

namespace tarn {
namespace {

constexpr double kPi = 3.141592653589793;
constexpr int kCountsPerTurn = 110735;

std::atomic<int> fake_now{0};
std::atomic<int> source_reads{0};

int fake_source() {
  source_reads.fetch_add(1);
  return fake_now.load();
}

// The hinge joining the chassis to the wheel: the wheel's only joint.
dJointID hinge_of(const RobotModel& robot, int wheel) { return dBodyGetJoint(robot.wheelBodyId(wheel), 0); }

// Turns the wheel about the world's y axis by phi, from the orientation it
// had at activation (the chassis level at heading 0): forward for phi > 0.
void turn_wheel(RobotModel& robot, int wheel, double phi) {
  dMatrix3 reference;
  dRFromAxisAndAngle(reference, 1, 0, 0, static_cast<float>(kPi / 2));
  dMatrix3 turn;
  dRFromAxisAndAngle(turn, 0, 1, 0, phi);
  dMatrix3 rotation;
  dMultiply0_333(rotation, turn, reference);
  dBodySetRotation(robot.wheelBodyId(wheel), rotation);
}

// The hinge angle at which the absolute count is `count`, half a count from
// either truncation edge.
double angle_for_count(int count) {
  const double c = count + (count < 0 ? -0.5 : 0.5);
  return c * 2 * kPi / kCountsPerTurn;
}

class RobotModelTest : public ::testing::Test {
 protected:
  RobotModel robot;
  OdeHandler ode;
  ModelManager models;
};

TEST_F(RobotModelTest, BeforeActivateNothingExists) {
  EXPECT_EQ(robot.bodyId(), nullptr);
  EXPECT_EQ(robot.wheelBodyId(0), nullptr);
  EXPECT_EQ(robot.casterBodyId(), nullptr);
  EXPECT_EQ(robot.encoderCount(0), 0);
  robot.setMotorOutput(0, 1000);
  robot.setPosition(Position<long>(1000, 0, Angle()), nullptr, false);
  const Position<long> p = robot.position();
  EXPECT_EQ(p.x, 0);
  EXPECT_EQ(p.y, 0);
  EXPECT_EQ(models.models().size(), 0u);
  EXPECT_EQ(dSpaceGetNumGeoms(ode.space()), 1);  // the ground alone
}

TEST_F(RobotModelTest, ActivateBuildsOneBodyAndItsRecords) {
  robot.activate();
  ASSERT_NE(robot.bodyId(), nullptr);
  const int geoms = dSpaceGetNumGeoms(ode.space());
  EXPECT_EQ(geoms, 1 + 4);
  const auto records = models.models();
  ASSERT_EQ(records.size(), 4u);
  int boxes = 0, cylinders = 0, spheres = 0;
  for (const ModelRecord* r : records) {
    EXPECT_FALSE(r->collides);
    EXPECT_FALSE(models.isCollisionBody(r->body));
    if (r->type == ModelRecord::BoxType) {
      ++boxes;
      EXPECT_EQ(r->body, robot.bodyId());
      EXPECT_FLOAT_EQ(r->size[1], 0.275f);
      EXPECT_FLOAT_EQ(r->color.red, 70 / 255.0f);
      EXPECT_FLOAT_EQ(r->color.blue, 198 / 255.0f);
    } else if (r->type == ModelRecord::CylinderType) {
      ++cylinders;
      EXPECT_TRUE(r->body == robot.wheelBodyId(0) || r->body == robot.wheelBodyId(1));
      EXPECT_FLOAT_EQ(r->size[0], 0.0425f);
      EXPECT_FLOAT_EQ(r->color.red, 0.7f);
    } else {
      ++spheres;
      EXPECT_EQ(r->body, robot.casterBodyId());
      EXPECT_FLOAT_EQ(r->size[0], 0.031f);
    }
  }
  EXPECT_EQ(boxes, 1);
  EXPECT_EQ(cylinders, 2);
  EXPECT_EQ(spheres, 1);

  // A second activate leaves no second body behind.
  const dBodyID chassis = robot.bodyId();
  robot.activate();
  EXPECT_EQ(robot.bodyId(), chassis);
  EXPECT_EQ(dSpaceGetNumGeoms(ode.space()), geoms);
  EXPECT_EQ(models.models().size(), 4u);
}

TEST_F(RobotModelTest, DestructionLeavesTheRegistry) {
  {
    RobotModel other;
    other.activate();
    EXPECT_EQ(models.models().size(), 4u);
  }
  EXPECT_EQ(models.models().size(), 0u);
}

TEST_F(RobotModelTest, BuiltAtItsActivationPlace) {
  robot.activate();
  const dReal* chassis = dBodyGetPosition(robot.bodyId());
  EXPECT_DOUBLE_EQ(chassis[2], 0.2);
  const dReal* wheel0 = dBodyGetPosition(robot.wheelBodyId(0));
  EXPECT_NEAR(wheel0[0], 0.07, 1e-12);
  EXPECT_NEAR(wheel0[1], -0.1625, 1e-7);
  EXPECT_NEAR(wheel0[2], 0.215, 1e-12);
  EXPECT_NEAR(dBodyGetPosition(robot.wheelBodyId(1))[1], 0.1625, 1e-7);
  EXPECT_NEAR(dBodyGetPosition(robot.casterBodyId())[0], -0.145, 1e-7);
  EXPECT_NEAR(dJointGetHingeParam(hinge_of(robot, 0), dParamFMax), 100, 1e-12);
  EXPECT_NEAR(dJointGetHingeParam(hinge_of(robot, 1), dParamFudgeFactor), 0.8, 1e-12);

  const Position<long> p = robot.position();
  EXPECT_EQ(p.x, 70);
  EXPECT_EQ(p.y, 0);
  EXPECT_NEAR(p.rad(), 0, 1e-12);
}

TEST_F(RobotModelTest, MotorOutputSetsTheHingeVelocity) {
  robot.activate();
  const struct {
    int output;
    double velocity;
  } cases[] = {{0, 0}, {3980, -14.1143}, {-3981, 14.1178}, {1, -0.003546}};
  for (const auto& c : cases) {
    robot.setMotorOutput(0, c.output);
    robot.setMotorOutput(1, c.output);
    EXPECT_NEAR(dJointGetHingeParam(hinge_of(robot, 0), dParamVel), c.velocity, 1e-4) << c.output;
    EXPECT_NEAR(dJointGetHingeParam(hinge_of(robot, 1), dParamVel), c.velocity, 1e-4) << c.output;
  }
  // No such wheel: nothing happens.
  robot.setMotorOutput(2, 1000);
  robot.setMotorOutput(-1, 1000);
  EXPECT_EQ(robot.wheelBodyId(2), nullptr);
}

TEST_F(RobotModelTest, EncoderCountsTheShortWayRound) {
  robot.activate();
  EXPECT_EQ(robot.encoderCount(0), 0);
  EXPECT_EQ(robot.encoderCount(1), 0);
  EXPECT_EQ(robot.encoderCount(2), 0);
  EXPECT_EQ(robot.encoderCount(-1), 0);

  const struct {
    const char* name;
    int from;
    int to;
    int delta;
  } cases[] = {
      {"forward", 0, -1000, 1000},
      {"backward", -1000, 500, -1500},
      {"forward across the wrap", -55300, 55000, 434},
      {"backward across the wrap", 55000, -55300, -434},
  };
  for (const auto& c : cases) {
    // Rolling forward lowers the hinge angle.
    turn_wheel(robot, 1, -angle_for_count(c.from));
    robot.encoderCount(1);
    turn_wheel(robot, 1, -angle_for_count(c.to));
    EXPECT_EQ(robot.encoderCount(1), c.delta) << c.name;
  }
}

class FixedParent : public OdeModel {
 public:
  void setPosition(const Position<long>&, OdeModel*, bool) override {}
  Position<long> position() const override { return Position<long>(); }
  dBodyID bodyId() const override { return nullptr; }
};

TEST_F(RobotModelTest, SetPositionPlacesTheAxleMidpoint) {
  robot.activate();
  FixedParent parent;
  robot.setPosition(Position<long>(1000, 500, deg(90)), &parent, true);
  const dReal* chassis = dBodyGetPosition(robot.bodyId());
  EXPECT_NEAR(chassis[0], 1.0, 1e-6);
  EXPECT_NEAR(chassis[1], 0.43, 1e-6);
  EXPECT_NEAR(chassis[2], 0.0375, 1e-6);
  // Wheel 0 (right) lies toward +x when the robot faces +y.
  EXPECT_NEAR(dBodyGetPosition(robot.wheelBodyId(0))[0], 1.1625, 1e-6);
  EXPECT_NEAR(dBodyGetPosition(robot.wheelBodyId(0))[1], 0.5, 1e-6);
  EXPECT_NEAR(dBodyGetPosition(robot.casterBodyId())[1], 0.43 - 0.145, 1e-6);
  dVector3 anchor;
  dJointGetBallAnchor(dBodyGetJoint(robot.casterBodyId(), 0), anchor);
  EXPECT_NEAR(anchor[0], 1.0, 1e-6);
  EXPECT_NEAR(anchor[1], 0.43 - 0.145, 1e-6);

  const Position<long> p = robot.position();
  EXPECT_NEAR(p.x, 1000, 1);
  EXPECT_NEAR(p.y, 500, 1);
  EXPECT_NEAR(p.rad(), kPi / 2, 1e-6);
  for (int wheel = 0; wheel < 2; ++wheel) {
    EXPECT_NEAR(dJointGetHingeAngle(hinge_of(robot, wheel)), 0, 1e-6) << wheel;
  }
}

TEST_F(RobotModelTest, SetPositionFeedsNoJumpToTheEncoders) {
  robot.activate();
  turn_wheel(robot, 0, 1.0);
  turn_wheel(robot, 1, -2.0);
  robot.setPosition(Position<long>(-300, 200, deg(-45)), nullptr, false);
  EXPECT_EQ(robot.encoderCount(0), 0);
  EXPECT_EQ(robot.encoderCount(1), 0);
}

// A device that runs the firmware once per simulated millisecond.
class FirmwareDevice : public Device {
 public:
  void setParameter(const char*, const char*) override {}
  void activate() override {}
  void execute() override { control_cycle(); }
  int intervalMsec() const override { return 1; }
};

// The robot on the ground, driven by the firmware in a running engine on a
// clock the test advances.
class DrivenRobotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tarn_test::claim_engine();
    reset_controller_for_test();
    std::memset(&state, 0, sizeof state);
    SimulationEngine::setClockSource(fake_source);
    robot.activate();
    robot.setPosition(Position<long>(0, 0, Angle()), nullptr, false);
    set_motor_model(&robot);
    set_encoder_model(&robot);
    start_controller(state);
    engine.addDevice(&device);
    engine.start();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (source_reads.load() == 0 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  void TearDown() override {
    engine.terminate();
    reset_controller_for_test();
  }

  // Runs the world for msec simulated milliseconds, then holds the lock.
  void run(int msec) {
    engine.unlock();
    const int target = engine.ticks() + msec;
    fake_now += msec;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (engine.ticks() < target && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    engine.lock();
    ASSERT_EQ(engine.ticks(), target);
  }

  SimulationEngine engine;
  ControllerState state;
  RobotModel robot;
  FirmwareDevice device;
};

TEST_F(DrivenRobotTest, StraightLineAt300) {
  engine.lock();
  run(500);  // settle onto the ground
  const Position<long> start = robot.position();
  const std::int32_t odometry_start = state.odometry_x;
  state.run_type = 1;
  state.velocity_target = 300 << 8;
  run(3000);
  const Position<long> end = robot.position();
  // 256 ms of ramp from rest, then 300 mm/s: 38.4 + 823.2 mm. The wheels
  // sink a little into the soft ground contact and roll on a slightly
  // smaller radius (measured: 860 mm, 0.2 % short); 1 % leaves room for that
  // and the motors' lag.
  const double expected = 0.5 * 0.256 * 300 + 300 * (3.0 - 0.256);
  EXPECT_NEAR(end.x - start.x, expected, 0.01 * expected);
  EXPECT_NEAR(end.y - start.y, 0, 10);
  EXPECT_NEAR(end.rad() - start.rad(), 0, 0.01);
  // The odometry agrees with the true pose.
  EXPECT_NEAR(state.odometry_x - odometry_start, end.x - start.x, 0.01 * expected);
  EXPECT_NEAR(state.odometry_heading, 0, 1);
  engine.unlock();
}

TEST_F(DrivenRobotTest, RotateByAQuarterTurn) {
  engine.lock();
  run(500);
  const Position<long> start = robot.position();
  state.run_type = 7;
  state.target_angle = 16384;
  run(3000);
  const Position<long> end = robot.position();
  // The firmware stops on its own count; the wheels slip a little on the
  // ground while they turn the robot (measured: 0.25 degrees short).
  EXPECT_NEAR(end.rad() - start.rad(), kPi / 2, 0.02);
  EXPECT_NEAR(end.x, start.x, 10);
  EXPECT_NEAR(end.y, start.y, 10);
  EXPECT_NEAR(state.odometry_heading, 16384, 16);
  EXPECT_EQ(state.turn_current, 0);  // come to rest
  engine.unlock();
}

TEST_F(DrivenRobotTest, FollowsALineFromTheSide) {
  engine.lock();
  run(500);
  const Position<long> start = robot.position();
  // A line along x, 200 mm to the robot's left, as the drive's line command
  // writes it: the line's point and direction negated, then composed.
  state.path_x = -start.x;
  state.path_y = -(start.y + 200);
  state.path_heading = 0;
  state.path_compose = 1;
  state.run_type = 2;
  state.velocity_target = 300 << 8;
  run(4000);
  const Position<long> end = robot.position();
  // Onto the line along the 300 mm approach arc, then along it. Steering
  // ends inside its 16 mm dead band (measured: 184 mm true, 190 by the
  // path odometry); the true pose may lie a few mm beyond it.
  EXPECT_NEAR(end.y - start.y, 200, 16 + 8);
  EXPECT_NEAR(std::remainder(end.rad(), 2 * kPi), 0, 0.05);
  EXPECT_GT(end.x - start.x, 900);
  EXPECT_NEAR(state.path_y, 0, 17);
  engine.unlock();
}

TEST_F(DrivenRobotTest, FollowsACircle) {
  engine.lock();
  run(500);
  const Position<long> start = robot.position();
  // A counter-clockwise circle of 500 mm about the point 500 mm to the
  // robot's left: the robot starts on it, facing along it.
  state.path_x = 0;
  state.path_y = -500;
  state.circle_radius = 500;
  state.run_type = 4;
  state.velocity_target = 300 << 8;
  for (int i = 0; i < 8; ++i) {
    run(1000);
    const Position<long> p = robot.position();
    const double distance = std::hypot(p.x - start.x, p.y - (start.y + 500));
    EXPECT_NEAR(distance, 500, 20) << i;
  }
  // 7.7 s at 300 mm/s on a circumference of 3142 mm: most of a second lap.
  EXPECT_NEAR(std::remainder(robot.position().rad(), 2 * kPi), std::remainder(7.7 * 300 / 500, 2 * kPi), 0.2);
  engine.unlock();
}

}  // namespace
}  // namespace tarn
