#ifndef TARN_SIMULATOR_DEVICE_MANAGER_H
#define TARN_SIMULATOR_DEVICE_MANAGER_H

#include <string>
#include <vector>

#include <luabind/object_fwd.hpp>

namespace tarn {

class Device;
class OdeModel;

// A handle to the one process-wide device factory and its tables: devices and
// their model parts under the identifiers that scripts choose, the TCP port
// recorded under each device name, and the next port to try (9608 first).
// The tables take no lock: they are used by code that runs Lua, which the
// engine lock serialises, and by deleteAllDevices once no script runs.
class DeviceManager {
 public:
  DeviceManager();
  ~DeviceManager();

  // type "UrgDevice" or "DifferentialDrive" (case matters): makes the device,
  // which takes its port under name, files it and its model part under id and
  // schedules it. Any other type is logged as unknown and nothing happens.
  // Passes on the exception of a device that could not get a port, having
  // filed and scheduled nothing.
  void createDevice(const char* name, const char* type, const char* id);
  // An event device that calls function every simulated millisecond.
  void createEvent(const luabind::object& function, const char* id);

  // Null when nothing is filed under the identifier.
  Device* device(const char* id) const;
  OdeModel* model(const char* id) const;
  // 0 when nothing is recorded under the name.
  int port(const char* name) const;
  // Every name with a recorded port, in order.
  std::vector<std::string> portNames() const;

  // The next port to try; each call uses one number up.
  int nextPort();
  void setPort(const char* name, int port);

  // Unscheduled (waiting for the engine lock), then deleted and unfiled.
  void deleteDevice(const char* id);
  // The ports stay recorded.
  void deleteAllDevices();
};

}  // namespace tarn

#endif  // TARN_SIMULATOR_DEVICE_MANAGER_H
