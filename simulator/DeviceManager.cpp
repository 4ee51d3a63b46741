#include "DeviceManager.h"

#include <exception>
#include <lua.hpp>
#include <luabind/detail/pcall.hpp>
#include <luabind/error.hpp>
#include <luabind/object.hpp>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Device.h"
#include "DifferentialDrive_device.h"
#include "OdeModel.h"
#include "SimulationEngine.h"
#include "UrgDevice_device.h"
#include "log.h"

namespace tarn {

namespace {

// A device made by its maker, seen through both of its bases.
struct MadeDevice {
  Device* device;
  OdeModel* model;
};

template <class T>
MadeDevice make_device(const char* name) {
  T* made = new T(name);
  return MadeDevice{made, made};
}

struct DeviceType {
  const char* type;
  MadeDevice (*make)(const char* name);
};

// The types that createDevice makes, compared exactly (case matters). Any
// other type is logged as unknown.
const std::vector<DeviceType> kDeviceTypes = {
    // One row per serving device: {"TypeName", &make_device<Class>},
    {"DifferentialDrive", &make_device<DifferentialDrive_device>},
    {"UrgDevice", &make_device<UrgDevice_device>},
};

const char* text(const char* s) { return s ? s : ""; }

// Calls a Lua function every simulated millisecond.
class Event_device : public Device {
 public:
  explicit Event_device(const luabind::object& function) : function_(function) {}

  void setParameter(const char*, const char*) override {}
  void activate() override {}
  void execute() override;
  int intervalMsec() const override { return 1; }

 private:
  luabind::object function_;
};

// Event functions run on a Lua thread of their own, not on the thread they
// were handed over on: that one may be paused in the middle of a script.
// Made once and anchored in the registry, or the collector would take it
// while events still run on it. Used only under the engine lock.
lua_State* event_thread = nullptr;

lua_State* events_thread(lua_State* L) {
  if (event_thread == nullptr) {
    if (!lua_checkstack(L, 1)) {
      return nullptr;
    }
    event_thread = lua_newthread(L);
    luaL_ref(L, LUA_REGISTRYINDEX);
  }
  return event_thread;
}

std::string top_text(lua_State* L) {
  const char* s = lua_tostring(L, -1);
  return s ? s : std::string("(error object is a ") + luaL_typename(L, -1) + " value)";
}

void Event_device::execute() {
  lua_State* L = function_.interpreter();
  if (L == nullptr) {
    return;
  }
  // Lua and the world share the engine lock: entering Lua without it would
  // let two threads into the one state at once.
  if (!SimulationEngine::isLockedByCurrentThread()) {
    write_log("Event_device::execute(): called without the engine lock; the event function is not run.\n");
    return;
  }
  lua_State* T = nullptr;
  int top = 0;
  try {
    T = events_thread(L);
    if (T == nullptr || !lua_checkstack(T, 2)) {
      write_log("Event_device::execute(): no Lua stack for the event function.\n");
      return;
    }
    top = lua_gettop(T);
    function_.push(T);
    if (lua_toboolean(T, -1)) {
      const bool handled = luabind::get_pcall_callback() != nullptr;
      // luabind's protected call puts the host's handler under the function,
      // which logs a runtime error; anything else is logged here.
      const int status = luabind::detail::pcall(T, 0, 0);
      if (status != LUA_OK && (status != LUA_ERRRUN || !handled)) {
        write_log("Event_device::execute(): %s\n", top_text(T).c_str());
      }
    }
    lua_settop(T, top);
  } catch (const std::exception& e) {
    write_log("Event_device::execute(): %s\n", e.what());
    if (T != nullptr) {
      lua_settop(T, top);
    }
  } catch (...) {
    write_log("Event_device::execute(): unknown exception\n");
    if (T != nullptr) {
      lua_settop(T, top);
    }
  }
}

struct Impl {
  int nextPort_ = 9608;
  std::map<std::string, int> ports_;
  std::map<std::string, Device*> devices_;
  std::map<std::string, OdeModel*> models_;
  SimulationEngine engine_;

  // Devices whose identifier was given to a later device: they stay
  // scheduled and are never deleted, and are only kept here so that they are
  // not lost to the leak checker.
  std::vector<Device*> replaced_;

  // An earlier entry under the identifier is replaced.
  void file(const char* id, Device* device, OdeModel* model) {
    Device*& entry = devices_[text(id)];
    if (entry != nullptr) {
      replaced_.push_back(entry);
    }
    entry = device;
    if (model != nullptr) {
      models_[text(id)] = model;
    }
    engine_.addDevice(device);
  }
};

// Never destroyed: the devices belong to deleteDevice and deleteAllDevices,
// and those left at process exit stay reachable from their tables (the
// physics thread may still be running them while statics go).
Impl& impl() {
  static Impl* i = new Impl;
  return *i;
}

}  // namespace

DeviceManager::DeviceManager() { impl(); }

DeviceManager::~DeviceManager() = default;

void DeviceManager::createDevice(const char* name, const char* type, const char* id) {
  const std::string wanted = text(type);
  for (const DeviceType& row : kDeviceTypes) {
    if (wanted == row.type) {
      // A device that cannot get its port throws from its constructor, before
      // anything is filed or scheduled.
      const MadeDevice made = row.make(text(name));
      impl().file(id, made.device, made.model);
      return;
    }
  }
  write_log("DeviceManager::createDevice(): Unknown device: %s\n", wanted.c_str());
}

void DeviceManager::createEvent(const luabind::object& function, const char* id) {
  impl().file(id, new Event_device(function), nullptr);
}

Device* DeviceManager::device(const char* id) const {
  const auto& devices = impl().devices_;
  const auto it = devices.find(text(id));
  return it == devices.end() ? nullptr : it->second;
}

OdeModel* DeviceManager::model(const char* id) const {
  const auto& models = impl().models_;
  const auto it = models.find(text(id));
  return it == models.end() ? nullptr : it->second;
}

int DeviceManager::port(const char* name) const {
  const auto& ports = impl().ports_;
  const auto it = ports.find(text(name));
  return it == ports.end() ? 0 : it->second;
}

std::vector<std::string> DeviceManager::portNames() const {
  std::vector<std::string> names;
  for (const auto& entry : impl().ports_) names.push_back(entry.first);
  return names;
}

int DeviceManager::nextPort() { return impl().nextPort_++; }

void DeviceManager::setPort(const char* name, int port) { impl().ports_[text(name)] = port; }

void DeviceManager::deleteDevice(const char* id) {
  Impl& i = impl();
  const auto it = i.devices_.find(text(id));
  if (it == i.devices_.end()) {
    return;
  }
  Device* device = it->second;
  i.devices_.erase(it);
  i.models_.erase(text(id));
  // Waits for the engine lock: the device is not running once it is off the
  // schedule.
  i.engine_.removeDevice(device);
  delete device;
}

void DeviceManager::deleteAllDevices() {
  Impl& i = impl();
  std::map<std::string, Device*> devices;
  devices.swap(i.devices_);
  i.models_.clear();
  for (const auto& entry : devices) {
    i.engine_.removeDevice(entry.second);
    delete entry.second;
  }
}

}  // namespace tarn
