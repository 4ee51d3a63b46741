#ifndef TARN_CONTROLLER_REGISTERS_H
#define TARN_CONTROLLER_REGISTERS_H

#include <cstdint>

// The drive controller's registers that a client can write and read, one row
// each: X(address in two hex digits, name in the register map, size in bytes,
// value type on the client's side). The hex digits without "0x" let a row name
// its accessors (encode_register_54) as well as give its address (0x54).
//
// The firmware's register map is checked against this list, so that the two
// sides agree on every address and size:
//   #define CHECK(hex, name, size, type)
//     static_assert(offsetof(ControllerState, name) == 0x##hex);
//     static_assert(sizeof(ControllerState::name) == size);
//   TARN_CONTROLLER_REGISTERS(CHECK)
#define TARN_CONTROLLER_REGISTERS(X)        \
  X(00, reset_request, 1, std::int8_t)      \
  X(04, spare_04, 1, std::int8_t)           \
  X(05, version_major, 1, std::uint8_t)     \
  X(06, version_minor, 1, std::uint8_t)     \
  X(07, version_revision, 1, std::uint8_t)  \
  X(08, spare_08, 4, std::int32_t)          \
  X(0C, spare_0C, 2, std::uint16_t)         \
  X(10, run_mode, 4, std::int32_t)          \
  X(14, encoder0_reset, 1, std::int8_t)     \
  X(1A, encoder1_reset, 1, std::int8_t)     \
  X(20, motor0_flag, 1, std::int8_t)        \
  X(24, motor0_spare_a, 4, std::int32_t)    \
  X(28, motor0_spare_b, 4, std::int32_t)    \
  X(2C, motor1_flag, 1, std::int8_t)        \
  X(30, motor1_spare_a, 4, std::int32_t)    \
  X(34, motor1_spare_b, 4, std::int32_t)    \
  X(48, turn_gain_flag, 1, std::int8_t)     \
  X(4C, turn_gain, 4, std::int32_t)         \
  X(50, odometry_sync, 1, std::int8_t)      \
  X(54, odometry_x, 4, std::int32_t)        \
  X(58, odometry_y, 4, std::int32_t)        \
  X(5C, odometry_heading, 2, std::uint16_t) \
  X(74, path_sync, 1, std::int8_t)          \
  X(78, path_x, 4, std::int32_t)            \
  X(7C, path_y, 4, std::int32_t)            \
  X(80, path_heading, 2, std::uint16_t)     \
  X(98, command_reset, 1, std::int8_t)      \
  X(99, path_compose, 1, std::int8_t)       \
  X(9C, run_type, 4, std::int32_t)          \
  X(A4, target_angle, 4, std::int32_t)      \
  X(A8, circle_radius, 4, std::int32_t)     \
  X(AC, velocity_ramp_flag, 1, std::int8_t) \
  X(B0, velocity_target, 4, std::int32_t)   \
  X(BC, turn_ramp_flag, 1, std::int8_t)     \
  X(C0, turn_target, 4, std::int32_t)       \
  X(CC, wheel_ramps_flag, 1, std::int8_t)   \
  X(D4, wheel0_target, 4, std::int32_t)     \
  X(E4, wheel1_target, 4, std::int32_t)

#endif
