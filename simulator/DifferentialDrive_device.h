#ifndef TARN_SIMULATOR_DIFFERENTIAL_DRIVE_DEVICE_H
#define TARN_SIMULATOR_DIFFERENTIAL_DRIVE_DEVICE_H

#include <memory>

#include "Device.h"
#include "OdeModel.h"

namespace tarn {

// The simulated robot: its body in the world, and its drive controller's
// firmware, which runs every simulated millisecond and answers "run" packets
// on a loopback TCP port. The firmware exists once per process, so there is
// one robot per process.
class DifferentialDrive_device : public Device, public OdeModel {
 public:
  // Takes the next free device port under name and binds the firmware to
  // this robot's register map and body. When no port is free after 10 tries
  // (always so for a second robot), logs "DifferentialDrive_device(): fail
  // assign port.\n" and throws std::runtime_error, binding nothing.
  explicit DifferentialDrive_device(const char* name);
  // Unbinds the firmware from this robot.
  ~DifferentialDrive_device() override;
  DifferentialDrive_device(const DifferentialDrive_device&) = delete;
  DifferentialDrive_device& operator=(const DifferentialDrive_device&) = delete;

  void setParameter(const char* key, const char* value) override;
  // Builds the body, then starts the controller.
  void activate() override;
  // The control cycle, then at most one packet; nothing before activate.
  void execute() override;
  int intervalMsec() const override;

  // parent and attach are ignored: the robot is never fixed to a model.
  void setPosition(const Position<long>& position, OdeModel* parent, bool attach) override;
  // The robot's true pose (its axle midpoint).
  Position<long> position() const override;
  dBodyID bodyId() const override;

 private:
  struct Impl;
  std::unique_ptr<Impl> pImpl;
};

}  // namespace tarn

#endif  // TARN_SIMULATOR_DIFFERENTIAL_DRIVE_DEVICE_H
