#ifndef TARN_FIRMWARE_CONTROLLER_STATE_H
#define TARN_FIRMWARE_CONTROLLER_STATE_H

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "ControllerRegisters.h"

namespace tarn {

// The drive controller's register map: at once the firmware's whole state
// and the address space that "run" packets read and write. Field offsets are
// the register addresses; multi-byte fields are least significant byte first
// (the host is little-endian, checked below). Reserved bytes hold no value of
// the firmware's, only what packets put there.
struct ControllerState {
  std::uint8_t reset_request;  // 0x00
  std::uint8_t reserved_01_[3];
  std::int8_t spare_04;
  std::uint8_t version_major;
  std::uint8_t version_minor;
  std::uint8_t version_revision;
  std::uint32_t spare_08;  // 0x08
  std::uint16_t spare_0C;
  std::uint8_t reserved_0E_[2];
  std::uint32_t run_mode;  // 0x10

  // Encoder records: reset flag, wheel index read, delta of the last cycle.
  std::uint8_t encoder0_reset;  // 0x14
  std::int8_t encoder0_channel;
  std::uint8_t reserved_16_[2];
  std::int16_t encoder0_delta;
  std::uint8_t encoder1_reset;  // 0x1A
  std::int8_t encoder1_channel;
  std::uint8_t reserved_1C_[2];
  std::int16_t encoder1_delta;

  // Motor records: only the channel is written, nothing is read.
  std::uint8_t motor0_flag;  // 0x20
  std::uint8_t motor0_channel;
  std::uint8_t reserved_22_[2];
  std::int32_t motor0_spare_a;
  std::int32_t motor0_spare_b;
  std::uint8_t motor1_flag;  // 0x2C
  std::uint8_t motor1_channel;
  std::uint8_t reserved_2E_[2];
  std::int32_t motor1_spare_a;
  std::int32_t motor1_spare_b;

  // Gain records.
  std::uint8_t wheel0_gain_flag;  // 0x38
  std::uint8_t reserved_39_[3];
  std::uint32_t wheel0_gain;
  std::uint8_t wheel1_gain_flag;  // 0x40
  std::uint8_t reserved_41_[3];
  std::uint32_t wheel1_gain;
  std::uint8_t turn_gain_flag;  // 0x48
  std::uint8_t reserved_49_[3];
  std::uint32_t turn_gain;

  // The robot's pose by dead reckoning since the start.
  std::uint8_t odometry_sync;  // 0x50
  std::uint8_t reserved_51_[3];
  std::int32_t odometry_x;
  std::int32_t odometry_y;
  std::uint16_t odometry_heading;
  std::uint8_t reserved_5E_[2];
  std::int32_t odometry_turn_count;
  std::int32_t odometry_x_rest;
  std::int32_t odometry_y_rest;
  std::int32_t odometry_x_fraction;
  std::int32_t odometry_y_fraction;

  // The robot's pose in the frame of the current path.
  std::uint8_t path_sync;  // 0x74
  std::uint8_t reserved_75_[3];
  std::int32_t path_x;
  std::int32_t path_y;
  std::uint16_t path_heading;
  std::uint8_t reserved_82_[2];
  std::int32_t path_turn_count;
  std::int32_t path_x_rest;
  std::int32_t path_y_rest;
  std::int32_t path_x_fraction;
  std::int32_t path_y_fraction;

  std::uint8_t command_reset;  // 0x98
  std::uint8_t path_compose;
  std::uint8_t reserved_9A_[2];
  std::uint32_t run_type;  // 0x9C
  std::int32_t approach_distance;
  std::int32_t target_angle;
  std::int32_t circle_radius;

  // Ramp records: target, current and step in 256ths of the output unit.
  std::uint8_t velocity_ramp_flag;  // 0xAC
  std::uint8_t reserved_AD_[3];
  std::int32_t velocity_target;
  std::int32_t velocity_current;
  std::int32_t velocity_step;
  std::uint8_t turn_ramp_flag;  // 0xBC
  std::uint8_t reserved_BD_[3];
  std::int32_t turn_target;
  std::int32_t turn_current;
  std::int32_t turn_step;
  std::uint8_t wheel_ramps_flag;  // 0xCC
  std::uint8_t reserved_CD_[3];
  std::uint8_t wheel0_ramp_flag;  // 0xD0
  std::uint8_t reserved_D1_[3];
  std::int32_t wheel0_target;
  std::int32_t wheel0_current;
  std::int32_t wheel0_step;
  std::uint8_t wheel1_ramp_flag;  // 0xE0
  std::uint8_t reserved_E1_[3];
  std::int32_t wheel1_target;
  std::int32_t wheel1_current;
  std::int32_t wheel1_step;
};

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the map's fields are least significant byte first");

// Packets address the map byte by byte, so the layout must be exact and the
// struct copyable as raw bytes.
static_assert(sizeof(ControllerState) == 240, "the register map is 240 bytes");
static_assert(std::is_standard_layout<ControllerState>::value, "offsets must be meaningful");
static_assert(std::is_trivially_copyable<ControllerState>::value, "the map is raw bytes");

// Every register the client knows sits at the client's address with the
// client's size.
#define TARN_CHECK_CONTROLLER_REGISTER(hex, name, size, type)                            \
  static_assert(offsetof(ControllerState, name) == 0x##hex, #name " is at its address"); \
  static_assert(sizeof(ControllerState::name) == size, #name " has its size");
TARN_CONTROLLER_REGISTERS(TARN_CHECK_CONTROLLER_REGISTER)
#undef TARN_CHECK_CONTROLLER_REGISTER

// The registers that only the firmware uses.
#define TARN_FIRMWARE_REGISTERS(X) \
  X(15, encoder0_channel, 1)       \
  X(18, encoder0_delta, 2)         \
  X(1B, encoder1_channel, 1)       \
  X(1E, encoder1_delta, 2)         \
  X(21, motor0_channel, 1)         \
  X(2D, motor1_channel, 1)         \
  X(38, wheel0_gain_flag, 1)       \
  X(3C, wheel0_gain, 4)            \
  X(40, wheel1_gain_flag, 1)       \
  X(44, wheel1_gain, 4)            \
  X(60, odometry_turn_count, 4)    \
  X(64, odometry_x_rest, 4)        \
  X(68, odometry_y_rest, 4)        \
  X(6C, odometry_x_fraction, 4)    \
  X(70, odometry_y_fraction, 4)    \
  X(84, path_turn_count, 4)        \
  X(88, path_x_rest, 4)            \
  X(8C, path_y_rest, 4)            \
  X(90, path_x_fraction, 4)        \
  X(94, path_y_fraction, 4)        \
  X(A0, approach_distance, 4)      \
  X(B4, velocity_current, 4)       \
  X(B8, velocity_step, 4)          \
  X(C4, turn_current, 4)           \
  X(C8, turn_step, 4)              \
  X(D0, wheel0_ramp_flag, 1)       \
  X(D8, wheel0_current, 4)         \
  X(DC, wheel0_step, 4)            \
  X(E0, wheel1_ramp_flag, 1)       \
  X(E8, wheel1_current, 4)         \
  X(EC, wheel1_step, 4)
#define TARN_CHECK_FIRMWARE_REGISTER(hex, name, size)                                    \
  static_assert(offsetof(ControllerState, name) == 0x##hex, #name " is at its address"); \
  static_assert(sizeof(ControllerState::name) == size, #name " has its size");
TARN_FIRMWARE_REGISTERS(TARN_CHECK_FIRMWARE_REGISTER)
#undef TARN_CHECK_FIRMWARE_REGISTER
#undef TARN_FIRMWARE_REGISTERS

}  // namespace tarn

#endif  // TARN_FIRMWARE_CONTROLLER_STATE_H
