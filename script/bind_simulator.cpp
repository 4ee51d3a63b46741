/*
 * Opens the simulated world to Lua: devices, models, the manager that creates and finds them, and
 * the camera. bind_simulator first registers the classes with luabind, then attaches argument
 * guards by class and method name. Manager calls that take text go through local helpers, which
 * turn a null string into an exception that luabind raises as a Lua error. The other methods are
 * bound straight to the C++ members.
 */
#include "bind_simulator.h"

#include <luabind/luabind.hpp>

#include <stdexcept>
#include <string>

#include "CameraViewManager.h"
#include "Device.h"
#include "DeviceManager.h"
#include "DifferentialDrive_device.h"
#include "OdeModel.h"
#include "ScriptArgs.h"
#include "UrgDevice_device.h"

namespace tarn {

namespace {

// luabind passes nil for a char const* as a null pointer; a script that
// passes nil gets a Lua error instead of a null text in C++.
const char* text(const char* value, const char* method, const char* argument) {
  // Only null is refused; an empty string goes through to the manager.
  if (value == nullptr) {
    // For model(nil) the text reads "DeviceManager:model(): the identifier must be a string, got
    // nil".
    throw std::invalid_argument(std::string("DeviceManager:") + method + "(): " + argument +
                                " must be a string, got nil");
  }
  // Handed on without a copy: the characters belong to the Lua string, which the running call
  // keeps on its stack.
  return value;
}

void create_device(DeviceManager& manager, const char* name, const char* type, const char* id) {
  // All three texts are checked before createDevice is entered, so a nil creates nothing. C++
  // leaves the order of the checks open, so with two nils either may be the one named.
  manager.createDevice(text(name, "createDevice", "the device name"), text(type, "createDevice", "the type"),
                       text(id, "createDevice", "the identifier"));
}

// A luabind::object holds a Lua value of any type, so nothing here tests that function can be
// called; only the identifier is checked.
void create_event(DeviceManager& manager, const luabind::object& function, const char* id) {
  manager.createEvent(function, text(id, "createEvent", "the identifier"));
}

// Bound without an ownership policy, so luabind lends the pointer: Lua never deletes the device,
// and a null result reaches the script as nil.
Device* device(const DeviceManager& manager, const char* id) {
  return manager.device(text(id, "device", "the identifier"));
}

// Lent to the script in the same way as the result of device().
OdeModel* model(const DeviceManager& manager, const char* id) {
  return manager.model(text(id, "model", "the identifier"));
}

}  // namespace

// Device and OdeModel stand first in the list because luabind needs a base registered before a
// class that names it in bases<>.
void bind_simulator(lua_State* L) {
  using luabind::bases;
  using luabind::class_;
  using luabind::constructor;
  // luabind hands a pointer back as the most-derived registered class, so a
  // simulated device fetched by device() or model() is one of the two device
  // classes; with both bases it answers the Device and the OdeModel calls.
  luabind::module(L)[class_<Device>("Device").def("activate", &Device::activate),
                     class_<OdeModel>("OdeModel")
                         .def("setPosition", &OdeModel::setPosition)
                         .def("position", &OdeModel::position),
                     class_<DifferentialDrive_device, bases<Device, OdeModel>>("DifferentialDrive_device")
                         .def("activate", &DifferentialDrive_device::activate)
                         .def("setPosition", &DifferentialDrive_device::setPosition),
                     class_<UrgDevice_device, bases<Device, OdeModel>>("UrgDevice_device")
                         .def("activate", &UrgDevice_device::activate)
                         .def("setPosition", &UrgDevice_device::setPosition),
                     class_<DeviceManager>("DeviceManager")
                         .def(constructor<>())
                         .def("createDevice", &create_device)
                         .def("createEvent", &create_event)
                         .def("device", &device)
                         .def("model", &model),
                     class_<CameraViewManager>("CameraViewManager")
                         .def(constructor<>())
                         .def("setInitialView", &CameraViewManager::setInitialView)
                         .def("setBaseView", &CameraViewManager::setBaseView)
                         .def("setView", &CameraViewManager::setView)
                         .def("setScale", &CameraViewManager::setScale)];

  // luabind copies a base's members into each derived class's table, so
  // every class lists what it answers.
  using K = ArgKind;
  const ScriptMember activate{"activate", {}};
  // A nil parent arrives as a null OdeModel pointer. The pose is taken by reference, which has no
  // nil form, so it must be an object.
  const ScriptMember set_position{
      "setPosition",
      {{"pose", K::Object, "Position"}, {"parent", K::ObjectOrNil, "OdeModel"}, {"attach", K::Bool}}};
  const ScriptMember position{"position", {}};
  guard_class(L, "Device", {activate});
  guard_class(L, "OdeModel", {set_position, position});
  // position has no .def of its own in the two device classes; what is guarded here is the copy
  // inherited from OdeModel.
  guard_class(L, "DifferentialDrive_device", {activate, set_position, position});
  guard_class(L, "UrgDevice_device", {activate, set_position, position});
  const ScriptArg id{"identifier", K::Text};
  guard_class(L, "DeviceManager",
              {{"__init", {}},
               {"createDevice", {{"device name", K::Text}, {"type", K::Text}, id}},
               {"createEvent", {{"function", K::Any}, id}},
               {"device", {id}},
               {"model", {id}}});
  // The order is that of the setters' parameters: x, y, z, then the rotations about the x, y and z
  // axes. The three view setters share this signature and so one list.
  const std::vector<ScriptArg> view{{"x", K::CameraMetres},          {"y", K::CameraMetres},
                                    {"z", K::CameraMetres},          {"x angle", K::Object, "Angle"},
                                    {"y angle", K::Object, "Angle"}, {"z angle", K::Object, "Angle"}};
  // Each CameraViewManager a script constructs is a handle to the same camera, so a view set
  // through one shows through the others.
  guard_class(L, "CameraViewManager",
              {{"__init", {}},
               {"setInitialView", view},
               {"setBaseView", view},
               {"setView", view},
               {"setScale", {{"scale", K::Scale}}}});
}

}  // namespace tarn
