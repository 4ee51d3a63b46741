#ifndef TARN_SIMULATOR_ROBOT_MODEL_H
#define TARN_SIMULATOR_ROBOT_MODEL_H

#include <memory>

#include "DriveBody.h"
#include "Position.h"

typedef struct dxBody* dBodyID;

namespace tarn {

class OdeModel;

// The simulated differential-drive robot's body: a chassis box, two driven
// wheels on hinges (0 right, 1 left) and a caster ball. It gives the
// firmware its motors and encoders. No body exists until activate; before
// it every operation does nothing and reads 0 (or null), as does a wheel
// index other than 0 or 1. Every operation takes the engine lock unless the
// calling thread holds it.
class RobotModel : public DriveBody {
 public:
  RobotModel();
  // Leaves the registry; the bodies stay in the world, which is no longer
  // stepped by then.
  ~RobotModel() override;
  RobotModel(const RobotModel&) = delete;
  RobotModel& operator=(const RobotModel&) = delete;

  // Builds the body 0.2 m above the origin with heading 0 and registers its
  // four drawing records. Later calls do nothing.
  void activate();

  // Puts the axle midpoint at the pose's x and y (mm) with its heading;
  // parent and attach are ignored: a robot is never fixed to another model.
  void setPosition(const Position<long>& position, OdeModel* parent, bool attach);
  // The true pose of the axle midpoint, in millimetres.
  Position<long> position() const;

  dBodyID bodyId() const;
  dBodyID wheelBodyId(int wheel) const;
  dBodyID casterBodyId() const;

  // The wheel's motor speed; 32768 units are 1000 motor turns per second.
  void setMotorOutput(int wheel, int output) override;
  // Counts (110735 per wheel turn) since the previous call, positive forward.
  int encoderCount(int wheel) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> pImpl;
};

}  // namespace tarn

#endif  // TARN_SIMULATOR_ROBOT_MODEL_H
