/*
 * Tests the drive controller through its register block: a test writes fields of ControllerState,
 * runs control_cycle, and checks the registers and the motor outputs that follow. ScriptedBody
 * stands at the other end, feeding encoder counts in and recording what is sent to the motors. The
 * controller keeps hold of the state and body between calls, so they must be attached before a
 * cycle and let go by a reset before they are destroyed. Speeds and turn rates carry 8 fractional
 * bits, which is why the tests shift by 8 or multiply by 256.
 */
#include "controller.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <deque>
#include <random>
#include <vector>

#include "fixed_point.h"

namespace tarn {
namespace {

// A body whose encoders report what the test queues (then a steady rate)
// and whose motors record what the firmware sends.
class ScriptedBody : public DriveBody {
 public:
  void setMotorOutput(int wheel, int output) override {
    // A failed ASSERT returns from this function, so a bad wheel number never indexes output_.
    ASSERT_TRUE(wheel == 0 || wheel == 1) << wheel;
    output_[wheel] = output;
    ++motor_calls_;
  }
  int encoderCount(int wheel) override {
    EXPECT_TRUE(wheel == 0 || wheel == 1) << wheel;
    // ASSERT cannot be used in a function that returns a value, so the bad index is turned away by
    // hand.
    if (wheel != 0 && wheel != 1) return 0;
    ++encoder_calls_[wheel];
    // Queued counts are used up one per call; after that each call gets the steady count, 0 unless
    // a test sets it.
    if (!queued_[wheel].empty()) {
      const int count = queued_[wheel].front();
      queued_[wheel].pop_front();
      return count;
    }
    return steady_[wheel];
  }

  int output_[2] = {0, 0};
  // Counted because output_ holds only the latest value: sending the same speed again and sending
  // nothing would look alike there.
  int motor_calls_ = 0;
  int encoder_calls_[2] = {0, 0};
  std::deque<int> queued_[2];
  int steady_[2] = {0, 0};
};

class ControllerTest : public ::testing::Test {
 protected:
  // The reset comes first, so that nothing an earlier test left in the controller reaches this
  // one. Zeroing before the start gives registers that start_controller leaves alone a known
  // value.
  void SetUp() override {
    reset_controller_for_test();
    std::memset(&state, 0, sizeof state);
    set_motor_model(&body);
    set_encoder_model(&body);
    start_controller(state);
  }
  void TearDown() override { reset_controller_for_test(); }

  void cycles(int n) {
    for (int i = 0; i < n; ++i) control_cycle();
  }

  ControllerState state;
  ScriptedBody body;
};

TEST(ControllerStartTest, CycleBeforeStartDoesNothing) {
  reset_controller_for_test();
  ScriptedBody body;
  set_motor_model(&body);
  set_encoder_model(&body);
  EXPECT_EQ(control_cycle(), 0);
  EXPECT_EQ(body.motor_calls_, 0);
  EXPECT_EQ(body.encoder_calls_[0], 0);
  reset_controller_for_test();
}

TEST(ControllerStartTest, DriversWithoutBodySendNothingAndReadZero) {
  reset_controller_for_test();
  ControllerState state;
  // A non-zero fill, so the deltas read 0 below only if the controller has written them. No body
  // is attached after the reset.
  std::memset(&state, 0xA5, sizeof state);
  start_controller(state);
  state.run_type = 1;
  state.velocity_target = 76800;
  control_cycle();
  EXPECT_EQ(state.encoder0_delta, 0);
  EXPECT_EQ(state.encoder1_delta, 0);
  reset_controller_for_test();
}

TEST_F(ControllerTest, StartGivesEveryRegisterItsStartValue) {
  // The fill shows which registers the start writes: one it skipped would still read 0x5A in each
  // byte, as the last two checks expect.
  std::memset(&state, 0x5A, sizeof state);
  start_controller(state);
  EXPECT_EQ(state.reset_request, 0);
  EXPECT_EQ(state.version_major, 0);
  EXPECT_EQ(state.version_minor, 0);
  EXPECT_EQ(state.version_revision, 1);
  EXPECT_EQ(state.spare_08, 0u);
  EXPECT_EQ(state.spare_0C, 0u);
  EXPECT_EQ(state.run_mode, 0u);
  EXPECT_EQ(state.encoder0_channel, 0);
  EXPECT_EQ(state.encoder1_channel, 1);
  EXPECT_EQ(state.motor0_channel, 0);
  EXPECT_EQ(state.motor1_channel, 1);
  EXPECT_EQ(state.wheel0_gain, 6794u);
  EXPECT_EQ(state.wheel1_gain, 6794u);
  EXPECT_EQ(state.turn_gain, 16336u);
  EXPECT_EQ(state.odometry_x, 0);
  EXPECT_EQ(state.odometry_heading, 0);
  EXPECT_EQ(state.odometry_turn_count, 0);
  EXPECT_EQ(state.path_y_fraction, 0);
  EXPECT_EQ(state.run_type, 0u);
  EXPECT_EQ(state.approach_distance, 300);
  EXPECT_EQ(state.velocity_step, 76800);
  EXPECT_EQ(state.turn_step, 16777216);
  EXPECT_EQ(state.wheel0_step, 204800);
  EXPECT_EQ(state.wheel1_step, 204800);
  EXPECT_EQ(state.wheel1_current, 0);
  // Left as they were: nothing of the firmware's.
  EXPECT_EQ(state.circle_radius, 0x5A5A5A5A);
  EXPECT_EQ(state.reserved_01_[0], 0x5A);
}

TEST_F(ControllerTest, VelocityRampFromRestReaches300In256Cycles) {
  state.run_type = 1;
  state.velocity_target = 76800;
  // The step registers hold the change per 256 cycles: 76800 / 256 = 300 a cycle. The first cycle
  // gives 300 >> 8 = 1, and 255 cycles give 76500 >> 8 = 298.
  control_cycle();
  EXPECT_EQ(state.velocity_current, 300);
  EXPECT_EQ(body.output_[0], (1 * 6794) >> 10);  // v = 1
  cycles(254);
  EXPECT_EQ(state.velocity_current >> 8, 298);
  control_cycle();
  EXPECT_EQ(state.velocity_current, 76800);
  EXPECT_EQ(body.output_[0], (300 * 6794) >> 10);
  EXPECT_EQ(body.output_[1], (300 * 6794) >> 10);
  cycles(10);
  EXPECT_EQ(state.velocity_current, 76800);  // lands on the target and stays
}

TEST_F(ControllerTest, RotateTargetsTheSquareRootOfTheError) {
  state.run_type = 7;
  state.target_angle = 16384;
  // A full turn is 65536 units, so the error is a quarter turn: isqrt(16384) = 128, and 128 * 362
  // = 46336. The current value still ramps, by 16777216 / 256 = 65536 a cycle, which is 256 after
  // the shift.
  control_cycle();
  EXPECT_EQ(state.turn_target, 46336 << 8);
  EXPECT_EQ(state.turn_current >> 8, 256);
  control_cycle();
  EXPECT_EQ(state.turn_current >> 8, 512);
  // d = 512 * 16336 >> 20 = 7; wheel 0 runs ahead of wheel 1.
  EXPECT_EQ(body.output_[0], (7 * 6794) >> 10);
  EXPECT_EQ(body.output_[1], (-7 * 6794) >> 10);
  EXPECT_EQ(state.velocity_current, 0);
}

TEST_F(ControllerTest, MixingVelocityAndTurn) {
  state.run_type = 1;
  // Current and target are set alike to keep the ramps out of it. The turn share is 1000 * 16336
  // >> 20 = 15, added for wheel 0 and taken off for wheel 1; then 315 * 6794 >> 10 = 2089.
  state.velocity_target = state.velocity_current = 300 << 8;
  state.turn_target = state.turn_current = 1000 << 8;
  control_cycle();
  EXPECT_EQ(body.output_[0], 2089);  // command 315
  EXPECT_EQ(body.output_[1], 1890);  // command 285
}

TEST_F(ControllerTest, WheelCommandsAreClampedBeforeTheGain) {
  // Commands are held to 600 either way: 600 * 6794 / 1024 = 3980.9. The shift rounds down, not
  // towards zero, so the negative side ends at -3981 and a command of -1 gives -7 where 1 gives 6.
  const struct {
    int command;
    int output;
  } cases[] = {{1000, 3980}, {-1000, -3981}, {600, 3980}, {-600, -3981},
               {0, 0},       {1, 6},         {-1, -7},    {100000, 3980}};
  state.run_mode = 1;
  for (const auto& c : cases) {
    state.wheel0_target = state.wheel0_current = c.command * 256;
    state.wheel1_target = state.wheel1_current = c.command * 256;
    control_cycle();
    EXPECT_EQ(body.output_[0], c.output) << c.command;
    EXPECT_EQ(body.output_[1], c.output) << c.command;
  }
}

TEST_F(ControllerTest, WheelRampStepsBy3125PerMille) {
  state.run_mode = 1;
  state.wheel0_target = 100 << 8;
  state.wheel1_target = -(100 << 8);
  // 204800 / 256 = 800 a cycle, so 25600 is reached in 32 cycles: this one and the 31 below.
  control_cycle();
  EXPECT_EQ(state.wheel0_current, 800);
  EXPECT_EQ(state.wheel1_current, -800);
  cycles(31);
  EXPECT_EQ(state.wheel0_current, 100 << 8);
  EXPECT_EQ(state.wheel1_current, -(100 << 8));
}

TEST_F(ControllerTest, OdometryAdvancesByWholeMillimetres) {
  body.queued_[0] = {828};
  body.queued_[1] = {828};
  control_cycle();
  EXPECT_EQ(state.encoder0_delta, 828);
  // Distance is the sum of both wheels' counts over 828: (828 + 828) / 828 = 2 mm with no rest.
  EXPECT_EQ(state.odometry_x, 2);
  EXPECT_EQ(state.odometry_y, 0);
  EXPECT_EQ(state.odometry_x_rest, 0);
  EXPECT_EQ(state.odometry_x_fraction, 0);
  EXPECT_EQ(state.odometry_heading, 0);
  EXPECT_EQ(state.path_x, 2);  // the path odometry counts along
}

TEST_F(ControllerTest, OdometryKeepsWhatIsLessThanAMillimetre) {
  // Each cycle brings less than one millimetre, so x would stay at 0 if the rest were dropped
  // instead of carried over.
  body.steady_[0] = body.steady_[1] = 100;  // 200 / 828 mm per cycle
  cycles(1000);
  // 200000 counts: 241 mm and 452 counts left over.
  EXPECT_EQ(state.odometry_x, 241);
  EXPECT_EQ(state.odometry_x_rest, 200000 - 241 * 828);
}

TEST_F(ControllerTest, HeadingFollowsTheTurnCount) {
  // The heading is turn_count * 1024 / 13231, cut to 16 bits, and each cycle adds a - b to the
  // count. The count is kept within 0 to 846797: one more wraps to 0, and one below 0 wraps to
  // 846797. For the last case 2000 * 1024 / 13231 = 154.
  const struct {
    std::int32_t turn_count;
    int a;
    int b;
    std::uint16_t heading;
    std::int32_t stored_count;
  } cases[] = {
      {13231, 0, 0, 1024, 13231},  {65536 * 13231 / 1024, 0, 0, 0, 846784},
      {846797, 0, 0, 1, 846797},   {846797, 1, 0, 0, 0},  // past the top: one correction
      {0, 0, 1, 1, 846797},                               // below 0
      {0, 1000, -1000, 154, 2000},                        // wheel 0 ahead: the heading grows
  };
  for (const auto& c : cases) {
    state.odometry_turn_count = c.turn_count;
    body.queued_[0] = {c.a};
    body.queued_[1] = {c.b};
    control_cycle();
    EXPECT_EQ(state.odometry_heading, c.heading) << c.turn_count;
    EXPECT_EQ(state.odometry_turn_count, c.stored_count) << c.turn_count;
  }
}

TEST_F(ControllerTest, WrittenHeadingLastsOnlyWithSync) {
  state.odometry_heading = 16384;
  // The heading is worked out again from the turn count, still 0 here, so the written value is
  // lost. With the sync flag the count is first set from the heading, 16384 * 13231 / 1024 =
  // 211696, and the flag is cleared.
  control_cycle();
  EXPECT_EQ(state.odometry_heading, 0);
  state.odometry_heading = 16384;
  state.odometry_sync = 1;
  control_cycle();
  EXPECT_EQ(state.odometry_sync, 0);
  EXPECT_EQ(state.odometry_turn_count, 211696);
  EXPECT_EQ(state.odometry_heading, 16384);
  // Written positions last in any case.
  state.odometry_x = 1234;
  state.path_y = -77;
  control_cycle();
  EXPECT_EQ(state.odometry_x, 1234);
  EXPECT_EQ(state.path_y, -77);
}

TEST_F(ControllerTest, ComposePutsTheRobotIntoTheLineFrame) {
  // Robot at (100, 50), heading 0; a line through the origin along +y.
  state.odometry_x = 100;
  state.odometry_y = 50;
  state.path_x = 0;
  state.path_y = 0;
  // Before composing, path_heading holds the turn from the world into the line's frame, a quarter
  // turn clockwise, which takes (100, 50) to (50, -100). The robot's heading of 0 is added to it,
  // giving 49152, and the count follows as 49152 * 13231 / 1024 = 635088.
  state.path_heading = static_cast<std::uint16_t>(-16384);
  state.path_compose = 1;
  control_cycle();
  EXPECT_EQ(state.path_compose, 0);
  EXPECT_EQ(state.path_x, 50);    // along the line
  EXPECT_EQ(state.path_y, -100);  // right of it
  EXPECT_EQ(state.path_heading, 49152);
  EXPECT_EQ(state.path_turn_count, 635088);
}

TEST_F(ControllerTest, LineSteering) {
  // Between the dead band and the approach distance the desired heading is
  // that of the 300 mm approach arc at m' = m - 16 mm from the line (Part
  // 2.106), phi = iatan2(isqrt(m' (600 - m')), 300 - m'), and the turn target
  // 362 isqrt(phi): for 17 mm iatan2(24, 299) = 832 and 362 * 28; for 40 mm
  // iatan2(117, 276) = 4160 and 362 * 64; for 100 mm iatan2(208, 216) = 7968
  // and 362 * 89; for 300 mm iatan2(299, 16) = 15840 and 362 * 125.
  const struct {
    std::int32_t path_y;
    int turn;  // expected turn target in output units
  } cases[] = {
      // Beyond the approach distance: at right angles toward the line.
      {500, -46336},
      {-500, 46336},
      // Within the dead band: along the line.
      {16, 0},
      {-16, 0},
      {0, 0},
      // Past the dead band, on the approach arc: from its first millimetre on.
      {17, -10136},
      {-17, 10136},
      {40, -23168},
      {-40, 23168},
      {100, -32218},
      {-100, 32218},
      // At the approach distance: still on the arc, not yet at right angles.
      {300, -45250},
  };
  state.run_type = 2;
  for (const auto& c : cases) {
    state.path_y = c.path_y;
    state.path_heading = 0;
    // One cycle is enough because the target is set directly and only turn_current ramps. No
    // counts are queued, so the robot stays where the case puts it.
    control_cycle();
    EXPECT_EQ(state.turn_target, c.turn * 256) << c.path_y;
  }
}

TEST_F(ControllerTest, CircleSteering) {
  const struct {
    const char* name;
    std::int32_t x, y, radius;
    std::uint16_t heading;  // the desired heading in each case
  } cases[] = {
      {"on the circle, counter-clockwise: north at its east", 500, 0, 500, 16384},
      {"on the circle, clockwise: south at its east", 500, 0, -500, 49152},
      {"on the circle at its north", 0, 500, 500, 32768},
      {"far outside: toward the centre", 2000, 0, 500, 32768},
      {"far inside: away from the centre", 100, 0, 500, 0},
  };
  state.run_type = 4;
  for (const auto& c : cases) {
    state.path_x = c.x;
    state.path_y = c.y;
    state.circle_radius = c.radius;
    state.path_heading = c.heading;
    // The flag is cleared by the cycle that uses it, so it must be set again before each written
    // heading.
    state.path_sync = 1;  // keep the written heading
    control_cycle();
    EXPECT_EQ(state.turn_target, 0) << c.name;
    // A quarter turn past the desired heading must give the full turn back, 362 * 128 = 46336.
    // This shows that the zero above comes from a matching heading and not from missing steering.
    // The cast wraps 49152 + 16384 to 0.
    state.path_heading = static_cast<std::uint16_t>(c.heading + 16384);
    state.path_sync = 1;
    control_cycle();
    EXPECT_EQ(state.turn_target, -46336 * 256) << c.name;
  }
}

TEST_F(ControllerTest, RunTypesWithoutMotionStopAtOnce) {
  for (std::uint32_t type : {0u, 3u, 5u, 8u, 0xFFFFFFFFu}) {
    // Each type is entered from a moving robot, which the ASSERT below confirms; otherwise an
    // output of 0 would prove nothing.
    state.run_type = 1;
    state.velocity_target = state.velocity_current = 300 << 8;
    control_cycle();
    ASSERT_NE(body.output_[0], 0);
    state.run_type = type;
    control_cycle();
    EXPECT_EQ(body.output_[0], 0) << type;
    EXPECT_EQ(body.output_[1], 0) << type;
    EXPECT_EQ(state.velocity_current, 300 << 8) << type;  // not ramped down
  }
}

TEST_F(ControllerTest, SpinAndRotateLeaveTheVelocityRampAlone) {
  // The target lies above the current value, so a ramp that ran would show: run type 1 would move
  // 1000 to 1300 in one cycle.
  state.velocity_target = 76800;
  state.velocity_current = 1000;
  for (std::uint32_t type : {6u, 7u}) {
    state.run_type = type;
    control_cycle();
    EXPECT_EQ(state.velocity_current, 1000) << type;
  }
}

TEST_F(ControllerTest, OtherRunModesKeepTheLastSpeed) {
  state.run_type = 1;
  state.velocity_target = state.velocity_current = 300 << 8;
  control_cycle();
  const int calls = body.motor_calls_;
  const int output = body.output_[0];
  state.run_mode = 2;
  // The return value is the run mode the cycle acted on.
  EXPECT_EQ(control_cycle(), 2);
  cycles(5);
  EXPECT_EQ(body.motor_calls_, calls);
  EXPECT_EQ(body.output_[0], output);
}

TEST_F(ControllerTest, ResetInWheelModeTakesEffectFromTheNextCycle) {
  state.run_type = 1;
  state.velocity_target = state.velocity_current = 200 << 8;
  state.run_mode = 1;
  state.wheel0_target = state.wheel0_current = 100 << 8;
  state.wheel1_target = state.wheel1_current = 100 << 8;
  state.odometry_x = 500;
  state.odometry_heading = 1024;
  // Without the sync the written heading would be replaced by one worked out from the turn count,
  // and the later comparison would only see 0 kept as 0.
  state.odometry_sync = 1;
  control_cycle();
  const std::uint16_t heading = state.odometry_heading;
  state.spare_08 = 7;
  state.reset_request = 1;
  // The cycle that sees the request still finishes in wheel mode, sending 100 and returning 1. The
  // reset puts run_mode back to 0 but leaves run_type, the velocity and the odometry, so the next
  // cycle drives at 200.
  EXPECT_EQ(control_cycle(), 1);
  EXPECT_EQ(body.output_[0], (100 * 6794) >> 10);  // still wheel-velocity control
  EXPECT_EQ(state.reset_request, 0);
  EXPECT_EQ(state.run_mode, 0u);
  EXPECT_EQ(state.spare_08, 0u);
  EXPECT_EQ(control_cycle(), 0);
  EXPECT_EQ(body.output_[0], (200 * 6794) >> 10);  // the unchanged run_type
  EXPECT_EQ(state.run_type, 1u);
  EXPECT_EQ(state.odometry_x, 500);
  EXPECT_EQ(state.odometry_heading, heading);
}

TEST_F(ControllerTest, EncoderChannelChoosesTheWheel) {
  body.steady_[0] = 10;
  body.steady_[1] = 20;
  state.encoder0_channel = 1;
  state.encoder1_channel = 0;
  control_cycle();
  EXPECT_EQ(state.encoder0_delta, 20);
  EXPECT_EQ(state.encoder1_delta, 10);
}

TEST_F(ControllerTest, EncoderChannelOutsideTheBodyReadsNothing) {
  body.steady_[0] = body.steady_[1] = 10;
  for (std::int8_t channel : {std::int8_t{2}, std::int8_t{-1}, std::int8_t{127}, std::int8_t{-128}}) {
    state.encoder0_channel = channel;
    // Preset to a value the body never reports, so that 0 has to be written by the cycle. The call
    // counts show that the body is not even asked for a wheel it lacks.
    state.encoder0_delta = 99;
    body.encoder_calls_[0] = body.encoder_calls_[1] = 0;
    control_cycle();
    EXPECT_EQ(state.encoder0_delta, 0) << int{channel};
    EXPECT_EQ(state.encoder1_delta, 10);
    EXPECT_EQ(body.encoder_calls_[0], 0);
    EXPECT_EQ(body.encoder_calls_[1], 1);
  }
}

TEST_F(ControllerTest, EncoderResetFlagIsCleared) {
  state.encoder0_reset = 1;
  state.encoder1_reset = 0xFF;
  control_cycle();
  EXPECT_EQ(state.encoder0_reset, 0);
  EXPECT_EQ(state.encoder1_reset, 0);
}

TEST_F(ControllerTest, CountsAreTruncatedTo16Bits) {
  // Only the low 16 bits are kept, read as signed: 65541 becomes 5, and -32769 becomes 32767.
  body.queued_[0] = {65536 + 5};
  body.queued_[1] = {-32769};
  control_cycle();
  EXPECT_EQ(state.encoder0_delta, 5);
  EXPECT_EQ(state.encoder1_delta, 32767);
}

// Whatever a packet writes, no cycle is undefined behaviour (the sanitizer
// build stops at the first report) and the clamp bounds the outputs while the
// gains are the start gains.
TEST_F(ControllerTest, ExtremeRegisterValuesAreSafe) {
  // Values at the edges of 16 and 32 bits; 46341 is the smallest whole number whose square no
  // longer fits in 32 signed bits.
  const std::int32_t extremes[] = {0, 1, -1, INT_MIN, INT_MAX, INT_MIN + 1, 0x7FFF, -0x8000, 0xFFFF, 46341};
  // The seed is fixed, so a failing round comes out the same when run again.
  std::mt19937 random(12);
  const auto pick = [&] {
    return (random() & 1) ? extremes[random() % (sizeof extremes / sizeof extremes[0])]
                          : static_cast<std::int32_t>(random());
  };
  for (int round = 0; round < 4000; ++round) {
    unsigned char bytes[sizeof(ControllerState)];
    for (std::size_t i = 0; i + 4 <= sizeof bytes; i += 4) {
      const std::int32_t v = pick();
      std::memcpy(bytes + i, &v, 4);
    }
    std::memcpy(&state, bytes, sizeof bytes);
    state.run_mode = round % 3;
    state.run_type = static_cast<std::uint32_t>(round % 9);
    // Changes every nine rounds, so each run type from 0 to 8 is met both with the start gains and
    // with arbitrary ones.
    const bool start_gains = (round / 9) % 2 == 0;
    if (start_gains) {
      state.wheel0_gain = state.wheel1_gain = 6794;
    }
    state.encoder0_channel = static_cast<std::int8_t>(random() % 3);
    state.encoder1_channel = static_cast<std::int8_t>(random() % 3);
    // Assigning replaces the queue, dropping counts the previous round did not read.
    body.queued_[0] = {pick(), pick()};
    body.queued_[1] = {pick(), pick()};
    // A mode that sends nothing would otherwise leave the outputs of an earlier round, perhaps
    // with arbitrary gains, to be judged against the bounds below.
    body.output_[0] = body.output_[1] = 0;
    cycles(3);
    if (start_gains) {
      for (int wheel = 0; wheel < 2; ++wheel) {
        EXPECT_GE(body.output_[wheel], -3981) << round;
        EXPECT_LE(body.output_[wheel], 3980) << round;
      }
    }
  }
  // The helpers must keep their ranges for arguments without a proper answer too, such as
  // iatan2(0, 0) or the root of a negative number.
  for (std::int32_t v : extremes) {
    for (int w : extremes) {
      EXPECT_GE(iatan2(v, w), 0);
      EXPECT_GE(isqrt(v), 0);
      EXPECT_LE(angle_diff(v, w), 32767);
    }
  }
}

}  // namespace
}  // namespace tarn
