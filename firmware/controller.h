#ifndef TARN_FIRMWARE_CONTROLLER_H
#define TARN_FIRMWARE_CONTROLLER_H

#include "ControllerState.h"
#include "DriveBody.h"

namespace tarn {

// The drive controller's control side: plain functions over one register
// map and a few process-wide variables, so there is one controller per
// process. All control arithmetic is 32-bit integer arithmetic that wraps as
// on the controller, whatever a packet wrote into the map.

// Remembers the map for the control code and gives every register its start
// value. Call once the body is built.
void start_controller(ControllerState& state);

// One control period (one millisecond): reset request, encoders, both
// odometries, then trajectory or wheel-velocity control. Returns the run mode
// the cycle used. Does nothing and returns 0 before start_controller.
int control_cycle();

// The bodies the motor and the encoder driver reach; null detaches. A driver
// without a body sends nothing and reads 0.
void set_motor_model(DriveBody* body);
void set_encoder_model(DriveBody* body);

// The motor driver: hands the output to the motor body's setMotorOutput.
void motor_output(int wheel, int output);

// Test seam, never used by the program: forgets the map and both bodies and
// sets the previous cycle's run mode back to 0, as at program start.
void reset_controller_for_test();

}  // namespace tarn

#endif  // TARN_FIRMWARE_CONTROLLER_H
