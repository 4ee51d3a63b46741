#ifndef TARN_FIRMWARE_DRIVE_BODY_H
#define TARN_FIRMWARE_DRIVE_BODY_H

namespace tarn {

// The two hardware services the firmware's motor and encoder drivers need
// from a robot body. The simulated body implements them; tests put a
// scripted body in its place.
class DriveBody {
 public:
  virtual ~DriveBody() = default;

  // Wheel 0 is the right wheel, 1 the left; output in the firmware's motor
  // units (32768 are 1000 motor turns per second).
  virtual void setMotorOutput(int wheel, int output) = 0;
  // Counts the wheel has turned since the previous call, positive forward.
  virtual int encoderCount(int wheel) = 0;
};

}  // namespace tarn

#endif  // TARN_FIRMWARE_DRIVE_BODY_H
