/*
 * Gives Lua scripts a distance sensor. Connecting, disconnecting, requesting and receiving go
 * through device_exchange, so they are refused in the physics thread and after a stop request. The
 * remaining methods skip it and keep the engine lock; at reads the scan that is already there.
 * Guards attached after registration check the arguments first.
 */
#include "bind_urg_distance.h"

#include <luabind/luabind.hpp>
#include <stdexcept>
#include <string>

#include "LuaHandler.h"
#include "ScriptArgs.h"
#include "ScriptLock.h"
#include "mUrgDistance.h"

namespace tarn {

namespace {

// The exchanges run with the engine lock let go: in a simulation run the
// sensor answers from the physics thread, which needs it.

bool connect(mUrgDistance& self, const char* device, long baudrate) {
  // Tested while the lock is still held, before the exchange begins.
  require_text(device, "connect", "device name");
  return device_exchange("connect", [&] { return self.connect(device, baudrate); });
}

void disconnect(mUrgDistance& self) {
  device_exchange("disconnect", [&] { self.disconnect(); });
}

void request_data(mUrgDistance& self) {
  device_exchange("requestData", [&] { self.requestData(); });
}

// When a stop comes during the exchange the script gets an error, not the bool, whether or not
// data arrived.
bool receive_data(mUrgDistance& self) {
  return device_exchange("receiveData", [&] { return self.receiveData(); });
}

// Relies on the member's own range check. If the last scan holds 100 values, index 99 is the last
// one valid and 100 gives "at: index 100 is beyond the last scan". Other exceptions pass
// unchanged.
long at(const mUrgDistance& self, unsigned int index) {
  try {
    return self.at(index);
  } catch (const std::out_of_range&) {
    // The standard vector's text names its internals, not the scan.
    throw std::out_of_range("at: index " + std::to_string(index) + " is beyond the last scan");
  }
}

// The cast starts the name lookup in RangeFinder, so a deg2index declared in mUrgDistance cannot
// hide the one wanted here.
int deg2index(const mUrgDistance& self, int degree) {
  return static_cast<const RangeFinder&>(self).deg2index(degree);
}

}  // namespace

void bind_urg_distance(lua_State* L) {
  if (!first_registration(L, "mUrgDistance")) {
    return;
  }
  using namespace luabind;
  module(L)[class_<mUrgDistance>("mUrgDistance")
                .def(constructor<>())
                .def("what", &mUrgDistance::what)
                .def("connect", &connect)
                .def("disconnect", &disconnect)
                .def("minDistance", &mUrgDistance::minDistance)
                .def("requestData", &request_data)
                .def("receiveData", &receive_data)
                .def("at", &at)
                .def("deg2index", &deg2index)];

  using K = ArgKind;
  // The index is checked as a Lua number, before luabind converts it to unsigned int and a
  // negative value loses its sign.
  guard_class(L, "mUrgDistance",
              {{"__init", {}},
               {"what", {}},
               {"connect", {{"device name", K::Text}, {"baud rate", K::Long}}},
               {"disconnect", {}},
               {"minDistance", {}},
               {"requestData", {}},
               {"receiveData", {}},
               {"at", {{"index", K::Unsigned}}},
               {"deg2index", {{"degrees", K::Degrees}}}});
}

}  // namespace tarn
