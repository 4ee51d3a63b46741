/*
 * Lets Lua scripts steer a drive controller. The local wrappers send the calls that reach the
 * controller through device_exchange, and bind_differential_drive registers them with luabind,
 * then puts argument guards in front. A script call thus passes its guard, then luabind's
 * conversion, then the wrapper. The constructor and what() are bound directly, so they keep the
 * engine lock and still work once a stop was requested.
 */
#include "bind_differential_drive.h"

#include <luabind/luabind.hpp>

#include "LuaHandler.h"
#include "ScriptArgs.h"
#include "ScriptLock.h"
#include "mDifferentialDrive.h"

namespace tarn {

namespace {

// Every exchange with the controller runs with the engine lock let go: in a
// simulation run the controller answers from the physics thread, which needs
// it. Coordinate has no script name, so the frames can only be nil.

bool connect(mDifferentialDrive& self, const char* device, long baudrate) {
  // Comes ahead of device_exchange, so a throw here leaves the engine lock as it was and starts no
  // exchange.
  require_text(device, "connect", "device name");
  // A stop that arrives while this runs raises an error in place of the result, even if the
  // controller did connect.
  return device_exchange("connect", [&] { return self.connect(device, baudrate); });
}

Position<long> position(const mDifferentialDrive& self, Coordinate* frame) {
  return device_exchange("position", [&] { return self.position(frame); });
}

// The lambda may capture line by reference because the exchange ends before device_exchange
// returns.
void follow_line(mDifferentialDrive& self, const Position<long>& line, const Coordinate* frame) {
  device_exchange("followLine", [&] { self.followLine(line, frame); });
}

void follow_circle(mDifferentialDrive& self, const Point<long>& center, long radius,
                   const Coordinate* frame) {
  device_exchange("followCircle", [&] { self.followCircle(center, radius, frame); });
}

void spin(mDifferentialDrive& self, const Angle& velocity) {
  device_exchange("spin", [&] { self.spin(velocity); });
}

void rotate(mDifferentialDrive& self, const Angle& angle, const Coordinate* frame) {
  device_exchange("rotate", [&] { self.rotate(angle, frame); });
}

// Ends the robot's motion and has nothing to do with request_script_stop; after that request this
// call is refused like the others.
void stop(mDifferentialDrive& self) {
  device_exchange("stop", [&] { self.stop(); });
}

}  // namespace

void bind_differential_drive(lua_State* L) {
  if (!first_registration(L, "mDifferentialDrive")) {
    return;
  }
  using namespace luabind;
  module(L)[class_<mDifferentialDrive>("mDifferentialDrive")
                .def(constructor<>())
                .def("what", &mDifferentialDrive::what)
                .def("connect", &connect)
                .def("position", &position)
                .def("followLine", &follow_line)
                .def("followCircle", &follow_circle)
                .def("spin", &spin)
                .def("rotate", &rotate)
                .def("stop", &stop)];

  // The guards check the numbers before any exchange starts.
  using K = ArgKind;
  const ScriptArg frame{"frame", K::Nil};
  // Runs after module(L), which creates the class these names refer to. The names repeat the .def
  // strings above, so a renamed method must change in both lists.
  guard_class(L, "mDifferentialDrive",
              {{"__init", {}},
               {"what", {}},
               {"connect", {{"device name", K::Text}, {"baud rate", K::Long}}},
               {"position", {frame}},
               {"followLine", {{"line", K::Object, "Position"}, frame}},
               {"followCircle", {{"center", K::Object, "Point"}, {"radius", K::Millimetres}, frame}},
               {"spin", {{"angular velocity", K::Object, "Angle"}}},
               {"rotate", {{"angle", K::Object, "Angle"}, frame}},
               {"stop", {}}});
}

}  // namespace tarn
