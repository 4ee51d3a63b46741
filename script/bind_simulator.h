#ifndef TARN_SCRIPT_BIND_SIMULATOR_H
#define TARN_SCRIPT_BIND_SIMULATOR_H

struct lua_State;

namespace tarn {

// Registers Device, OdeModel, DifferentialDrive_device, UrgDevice_device,
// DeviceManager and CameraViewManager. Comes before bind_models, whose
// classes name OdeModel as their base.
void bind_simulator(lua_State* L);

}  // namespace tarn

#endif  // TARN_SCRIPT_BIND_SIMULATOR_H
