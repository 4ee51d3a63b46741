#include "DifferentialDrive_device.h"

#include "ControllerState.h"
#include "DevicePort.h"
#include "RobotModel.h"
#include "controller.h"
#include "packet_service.h"
#include "serial_driver.h"

namespace tarn {

struct DifferentialDrive_device::Impl {
  // Zero until the controller starts, so that nothing undefined is ever read
  // from bytes the start does not write.
  ControllerState state_{};
  RobotModel body_;
  // Set under the engine lock once the controller has started; read by the
  // physics thread.
  bool active_ = false;
};

DifferentialDrive_device::DifferentialDrive_device(const char* name) : pImpl(std::make_unique<Impl>()) {
  // Throws before anything is bound: a robot that has no port leaves the
  // firmware with the one that has.
  assign_device_port(serial_listener(), name, "DifferentialDrive_device(): fail assign port.\n");
  set_register_map(&pImpl->state_);
  set_encoder_model(&pImpl->body_);
  set_motor_model(&pImpl->body_);
}

DifferentialDrive_device::~DifferentialDrive_device() {
  // Deleted only once the physics thread no longer runs it; the firmware
  // must not keep pointers into this robot.
  ModelLock lock;
  set_register_map(nullptr);
  set_encoder_model(nullptr);
  set_motor_model(nullptr);
}

void DifferentialDrive_device::setParameter(const char*, const char*) {}

void DifferentialDrive_device::activate() {
  ModelLock lock;
  pImpl->body_.activate();
  start_controller(pImpl->state_);
  pImpl->active_ = true;
}

void DifferentialDrive_device::execute() {
  if (!pImpl->active_) {
    return;
  }
  control_cycle();
  service_packets();
}

int DifferentialDrive_device::intervalMsec() const { return 1; }

void DifferentialDrive_device::setPosition(const Position<long>& position, OdeModel* parent, bool attach) {
  ModelLock lock;
  pImpl->body_.setPosition(position, parent, attach);
}

Position<long> DifferentialDrive_device::position() const {
  ModelLock lock;
  return pImpl->body_.position();
}

dBodyID DifferentialDrive_device::bodyId() const {
  ModelLock lock;
  return pImpl->body_.bodyId();
}

}  // namespace tarn
