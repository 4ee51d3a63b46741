#include "controller.h"

#include <cstdint>

#include "fixed_point.h"

namespace tarn {

namespace {

// The firmware's process-wide variables: one controller per process.
ControllerState* state = nullptr;
DriveBody* motor_body = nullptr;
DriveBody* encoder_body = nullptr;
int previous_mode = 0;

// Odometry: 828 counts of the wheels' sum per millimetre, 846798 counts of
// their difference per turn, 13231 of them per 1024 heading units.
constexpr std::int32_t kCountsPerMillimetre = 828;
constexpr std::int32_t kCountsPerTurn = 846798;
constexpr std::int32_t kCountsPerHeadingStep = 13231;

// The controller's 32-bit arithmetic: every sum and product wraps as two's
// complement, computed in unsigned so that no register value is undefined
// behaviour. Right shifts of negative values are arithmetic (GCC's, and C++20's).
std::int32_t wrap(std::uint32_t v) { return static_cast<std::int32_t>(v); }
std::int32_t add(std::int32_t a, std::int32_t b) {
  return wrap(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
std::int32_t sub(std::int32_t a, std::int32_t b) {
  return wrap(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}
std::int32_t mul(std::int32_t a, std::int32_t b) {
  return wrap(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(b));
}
std::int32_t neg(std::int32_t a) { return wrap(0u - static_cast<std::uint32_t>(a)); }
std::int32_t shl(std::int32_t a, int n) { return wrap(static_cast<std::uint32_t>(a) << n); }
// |INT_MIN| stays INT_MIN, as on the controller.
std::int32_t abs32(std::int32_t a) { return a < 0 ? neg(a) : a; }

// Where a controller on hardware reaches its peripherals; nothing to do here.
void motor_start_hook(int) {}
void encoder_hook(int) {}
void motor_hook(int) {}
void gain_hook(int) {}
void turn_gain_hook() {}
void run_command_hook() {}
void velocity_ramp_hook() {}
void turn_ramp_hook() {}
void wheel_ramps_hook() {}
struct Odometry;
void trajectory_entry_hook(const Odometry&) {}
void wheel_mode_entry_hook() {}

// An odometry record of the map, field by field.
struct Odometry {
  std::uint8_t& sync_;
  std::int32_t& x_;
  std::int32_t& y_;
  std::uint16_t& heading_;
  std::int32_t& turn_count_;
  std::int32_t& x_rest_;
  std::int32_t& y_rest_;
  std::int32_t& x_fraction_;
  std::int32_t& y_fraction_;
};

Odometry robot_odometry(ControllerState& s) {
  return {s.odometry_sync,    s.odometry_x,          s.odometry_y,
          s.odometry_heading, s.odometry_turn_count, s.odometry_x_rest,
          s.odometry_y_rest,  s.odometry_x_fraction, s.odometry_y_fraction};
}

Odometry path_odometry(ControllerState& s) {
  return {s.path_sync,   s.path_x,      s.path_y,          s.path_heading,   s.path_turn_count,
          s.path_x_rest, s.path_y_rest, s.path_x_fraction, s.path_y_fraction};
}

// A ramp record's target, current value and step.
struct Ramp {
  std::int32_t& target_;
  std::int32_t& current_;
  std::int32_t& step_;
};

void sync_odometry(const Odometry& r) {
  r.x_rest_ = 0;
  r.y_rest_ = 0;
  r.x_fraction_ = 0;
  r.y_fraction_ = 0;
  r.turn_count_ = (static_cast<std::int32_t>(r.heading_) * kCountsPerHeadingStep) >> 10;
}

void clear_odometry(const Odometry& r) {
  r.sync_ = 0;
  r.x_ = 0;
  r.y_ = 0;
  r.heading_ = 0;
  sync_odometry(r);
}

// Moves one axis by the step p: whole rest units into the rest, whole
// millimetres from the rest into the position.
void advance_axis(std::int32_t p, std::int32_t& position, std::int32_t& rest, std::int32_t& fraction) {
  const std::int32_t units = p >> 15;
  rest = add(rest, units);
  fraction = sub(p, shl(units, 15));
  const std::int32_t millimetres = rest / kCountsPerMillimetre;
  rest = sub(rest, millimetres * kCountsPerMillimetre);
  position = add(position, millimetres);
}

void update_odometry(const Odometry& r, std::int32_t a, std::int32_t b) {
  // A packet may have written any turn count; one correction is all the
  // controller makes.
  std::int32_t count = add(r.turn_count_, a - b);
  if (count < 0) {
    count = add(count, kCountsPerTurn);
  } else if (count > kCountsPerTurn - 1) {
    count = sub(count, kCountsPerTurn);
  }
  const std::int32_t h = shl(count, 10) / kCountsPerHeadingStep;
  // The step uses the heading reached at the end of the cycle.
  const std::int32_t px = add(mul(icos(h), a + b), r.x_fraction_);
  const std::int32_t py = add(mul(isin(h), a + b), r.y_fraction_);
  advance_axis(px, r.x_, r.x_rest_, r.x_fraction_);
  advance_axis(py, r.y_, r.y_rest_, r.y_fraction_);
  r.heading_ = static_cast<std::uint16_t>(h);
  r.turn_count_ = count;
}

// Puts the path odometry into the frame it was given relative to the robot
// odometry.
void compose_odometry(const Odometry& path, const Odometry& robot) {
  const int theta = path.heading_;
  const std::int32_t x = add(path.x_, robot.x_);
  const std::int32_t y = add(path.y_, robot.y_);
  path.x_ = x;
  path.y_ = y;
  path.heading_ = static_cast<std::uint16_t>(path.heading_ + robot.heading_);
  sync_odometry(path);
  path.x_ = sub(mul(x, icos(theta)), mul(y, isin(theta))) >> 15;
  path.y_ = add(mul(x, isin(theta)), mul(y, icos(theta))) >> 15;
}

std::int32_t ramp_velocity(const Ramp& ramp) {
  const std::int32_t step = ramp.step_ >> 8;
  if (add(ramp.current_, step) < ramp.target_) {
    ramp.current_ = add(ramp.current_, step);
  } else if (sub(ramp.current_, step) > ramp.target_) {
    ramp.current_ = sub(ramp.current_, step);
  } else {
    ramp.current_ = ramp.target_;
  }
  return ramp.current_ >> 8;
}

Ramp velocity_ramp(ControllerState& s) { return {s.velocity_target, s.velocity_current, s.velocity_step}; }
Ramp turn_ramp(ControllerState& s) { return {s.turn_target, s.turn_current, s.turn_step}; }

// The turn speed grows with the square root of the remaining angle.
std::int32_t turn_toward(ControllerState& s, int error) {
  const std::int32_t magnitude = mul(isqrt(s.turn_step >> 7), isqrt(error < 0 ? -error : error));
  const std::int32_t target = shl(magnitude, 8);
  s.turn_target = error < 0 ? neg(target) : target;
  return ramp_velocity(turn_ramp(s));
}

// The heading, relative to the path, of an arc of radius r that touches the
// path, at distance m from it; with a dead band of 16 mm.
int approach_heading(std::int32_t m, std::int32_t r, int side) {
  const std::int32_t inner = m > 16 ? m - 16 : 0;
  const int phi = iatan2(isqrt(mul(inner, sub(shl(r, 1), inner))), sub(r, inner));
  return side > 0 ? -phi : phi;
}

std::int32_t steer_line(ControllerState& s) {
  const std::int32_t y = s.path_y;
  const int side = y >= 0 ? 1 : -1;
  const std::int32_t m = abs32(y);
  const int desired =
      m > s.approach_distance ? -side * 16384 : approach_heading(m, s.approach_distance, side);
  return turn_toward(s, angle_diff(desired, s.path_heading));
}

std::int32_t steer_circle(ControllerState& s) {
  const std::int32_t x = s.path_x;
  const std::int32_t y = s.path_y;
  const std::int32_t rho = isqrt(add(mul(x, x), mul(y, y)));
  const int f = s.circle_radius > 0 ? 1 : -1;
  const std::int32_t e = f > 0 ? sub(s.circle_radius, rho) : add(s.circle_radius, rho);
  const std::int32_t g = abs32(e);
  const int h = e > 0 ? 1 : -1;
  const int beta = iatan2(y, x);
  std::int32_t desired;
  if (g > s.approach_distance) {
    // Straight away from the centre when inside, toward it when outside.
    desired = h * f < 0 ? beta + 32768 : beta;
  } else {
    desired = beta + f * 16384 + approach_heading(g, s.approach_distance, h);
  }
  return turn_toward(s, angle_diff(desired, s.path_heading));
}

void output_motors(ControllerState& s, std::int32_t command0, std::int32_t command1) {
  const std::int32_t commands[2] = {command0, command1};
  const std::uint32_t gains[2] = {s.wheel0_gain, s.wheel1_gain};
  for (int wheel = 0; wheel < 2; ++wheel) {
    std::int32_t c = commands[wheel];
    if (c > 600) c = 600;
    if (c < -600) c = -600;
    motor_output(wheel, wrap(static_cast<std::uint32_t>(c) * gains[wheel]) >> 10);
  }
}

void control_trajectory(ControllerState& s) {
  if (s.command_reset != 0) {
    run_command_hook();
    s.command_reset = 0;
  }
  std::int32_t v = 0;
  std::int32_t w = 0;
  switch (s.run_type) {
    case 1:
      v = ramp_velocity(velocity_ramp(s));
      w = ramp_velocity(turn_ramp(s));
      break;
    case 2:
      v = ramp_velocity(velocity_ramp(s));
      w = steer_line(s);
      break;
    case 4:
      v = ramp_velocity(velocity_ramp(s));
      w = steer_circle(s);
      break;
    case 6:
      w = ramp_velocity(turn_ramp(s));
      break;
    case 7:
      w = turn_toward(s, angle_diff(s.target_angle, s.odometry_heading));
      break;
    default:
      break;
  }
  const std::int32_t d = wrap(static_cast<std::uint32_t>(w) * s.turn_gain) >> 20;
  output_motors(s, add(v, d), sub(v, d));
}

void control_wheel_velocity(ControllerState& s) {
  const std::int32_t command0 = ramp_velocity({s.wheel0_target, s.wheel0_current, s.wheel0_step});
  const std::int32_t command1 = ramp_velocity({s.wheel1_target, s.wheel1_current, s.wheel1_step});
  output_motors(s, command0, command1);
}

void reset(ControllerState& s) {
  s.spare_08 = 0;
  s.spare_0C = 0;
  s.run_mode = 0;
  for (int wheel = 0; wheel < 2; ++wheel) {
    encoder_hook(wheel);
    motor_hook(wheel);
    gain_hook(wheel);
  }
  turn_gain_hook();
  sync_odometry(robot_odometry(s));
  sync_odometry(path_odometry(s));
  run_command_hook();
  velocity_ramp_hook();
  turn_ramp_hook();
  wheel_ramps_hook();
}

// The body has two wheels: any other channel a packet writes reads nothing.
std::int16_t read_encoder(std::int8_t channel, std::int16_t& delta) {
  delta = 0;
  if ((channel == 0 || channel == 1) && encoder_body != nullptr) {
    delta = static_cast<std::int16_t>(encoder_body->encoderCount(channel));
  }
  return delta;
}

}  // namespace

void start_controller(ControllerState& s) {
  state = &s;
  s.reset_request = 0;
  s.spare_04 = 0;
  s.version_major = 0;
  s.version_minor = 0;
  s.version_revision = 1;
  s.spare_08 = 0;
  s.spare_0C = 0;
  s.run_mode = 0;
  motor_start_hook(0);
  s.encoder0_channel = 0;
  s.motor0_channel = 0;
  s.wheel0_gain_flag = 0;
  s.wheel0_gain = 6794;
  motor_start_hook(1);
  s.encoder1_channel = 1;
  s.motor1_channel = 1;
  s.wheel1_gain_flag = 0;
  s.wheel1_gain = 6794;
  s.turn_gain_flag = 0;
  s.turn_gain = 16336;
  clear_odometry(robot_odometry(s));
  clear_odometry(path_odometry(s));
  s.command_reset = 0;
  s.path_compose = 0;
  s.run_type = 0;
  s.approach_distance = 300;
  s.target_angle = 0;
  s.velocity_ramp_flag = 0;
  s.velocity_target = 0;
  s.velocity_current = 0;
  s.velocity_step = 76800;
  s.turn_ramp_flag = 0;
  s.turn_target = 0;
  s.turn_current = 0;
  s.turn_step = 16777216;
  s.wheel_ramps_flag = 0;
  s.wheel0_ramp_flag = 0;
  s.wheel0_target = 0;
  s.wheel0_current = 0;
  s.wheel0_step = 204800;
  s.wheel1_ramp_flag = 0;
  s.wheel1_target = 0;
  s.wheel1_current = 0;
  s.wheel1_step = 204800;
}

int control_cycle() {
  if (state == nullptr) return 0;
  ControllerState& s = *state;
  // Read first: a reset below changes the mode from the next cycle on.
  const int mode = static_cast<int>(s.run_mode);
  if (s.reset_request != 0) {
    reset(s);
    s.reset_request = 0;
  }
  if (s.encoder0_reset != 0) {
    encoder_hook(0);
    s.encoder0_reset = 0;
  }
  read_encoder(s.encoder0_channel, s.encoder0_delta);
  if (s.encoder1_reset != 0) {
    encoder_hook(1);
    s.encoder1_reset = 0;
  }
  read_encoder(s.encoder1_channel, s.encoder1_delta);
  const std::int32_t a = s.encoder0_delta;
  const std::int32_t b = s.encoder1_delta;

  const Odometry robot = robot_odometry(s);
  const Odometry path = path_odometry(s);
  if (s.odometry_sync != 0) {
    sync_odometry(robot);
    s.odometry_sync = 0;
  }
  update_odometry(robot, a, b);
  if (s.path_compose != 0) {
    compose_odometry(path, robot);
    s.path_compose = 0;
  }
  if (s.path_sync != 0) {
    sync_odometry(path);
    s.path_sync = 0;
  }
  update_odometry(path, a, b);

  if (mode == 0) {
    if (previous_mode != 0) trajectory_entry_hook(path);
    control_trajectory(s);
  } else if (mode == 1) {
    if (previous_mode != 1) wheel_mode_entry_hook();
    control_wheel_velocity(s);
  }
  // Any other mode gives no output: the wheels keep their last target speed.
  previous_mode = mode;
  return mode;
}

void set_motor_model(DriveBody* body) { motor_body = body; }

void set_encoder_model(DriveBody* body) { encoder_body = body; }

void motor_output(int wheel, int output) {
  if (motor_body != nullptr) motor_body->setMotorOutput(wheel, output);
}

void reset_controller_for_test() {
  state = nullptr;
  motor_body = nullptr;
  encoder_body = nullptr;
  previous_mode = 0;
}

}  // namespace tarn
