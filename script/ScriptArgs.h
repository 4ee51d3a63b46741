#ifndef TARN_SCRIPT_SCRIPT_ARGS_H
#define TARN_SCRIPT_SCRIPT_ARGS_H

#include <initializer_list>
#include <string>
#include <vector>

struct lua_State;

namespace tarn {

// Checks in front of the registered script functions. luabind converts a Lua
// number to long or int with a plain cast (1e300 becomes LONG_MIN, NaN is
// undefined) and ODE aborts the process on a NaN pose or on a body far outside
// its collision grid, so every number a script hands to a binding is checked
// here, before luabind sees it. A call that luabind cannot match gets a
// message in the script's words instead of luabind's C++ signatures. Every
// error carries the script's file and line, as Lua's own errors do.

// Accepted ranges. The world's hash space keeps its cells in int: at its
// smallest cell of 1/8 m it ends near 2.7e8 m; 1e9 mm (1e6 m) leaves a wide
// margin for bodies attached to others and for sizes. 1e6 rad keeps every
// angle's whole degrees within int (Position:deg). 1e6 kg keeps a mass well
// inside float.
constexpr double kMaxMillimetres = 1e9;
constexpr double kMaxRadians = 1e6;
constexpr double kMaxDegrees = 57295779;  // 1e6 rad, in whole degrees
constexpr double kMaxCameraMetres = 1e6;
constexpr double kMaxKilograms = 1e6;

enum class ArgKind {
  Millimetres,   // a coordinate of a pose, point or rectangle; a size; a radius
  Radians,       // an angle given as a number
  Degrees,       // the same in degrees (the integral part is used)
  CameraMetres,  // a camera coordinate
  Scale,         // the camera's zoom: finite (setScale clamps it)
  Kilograms,     // a model's mass
  Int,           // the rest: finite and within the C++ type
  Unsigned,
  Long,
  Text,         // a string
  Bool,         // a boolean
  Object,       // an object of the class `type` or of one derived from it
  ObjectOrNil,  // the same, or nil
  Nil,          // only nil (a frame: Coordinate has no script name)
  Any,          // any value
};

struct ScriptArg {
  const char* name;
  ArgKind kind;
  const char* type = nullptr;  // the class of Object and ObjectOrNil
};

struct ScriptMember {
  const char* name;  // "__init" is the constructor
  std::vector<ScriptArg> args;
};

// Puts a guard in front of the global function `name`.
void guard_function(lua_State* L, const char* name, std::initializer_list<ScriptArg> args);

// Puts a guard in front of each listed method of the registered class `cls`
// (members inherited from a base are listed too: luabind copies them into the
// class's own table).
void guard_class(lua_State* L, const char* cls, std::initializer_list<ScriptMember> members);

// Puts a guard in front of the setter of a property of `cls`.
void guard_property(lua_State* L, const char* cls, const char* property, ScriptArg value);

// The functions and property setters of `cls` that have no guard, or with
// no class the global luabind functions that have none; for tests.
std::vector<std::string> unguarded_members(lua_State* L, const char* cls);

// Makes luabind turn an exception from a bound function into "file:line: "
// followed by the exception's own text (luabind's default names the C++
// type). Once per process, before any script runs.
void install_script_exception_handler();

// "file:line: " of the innermost running Lua function, as Lua prefixes its
// own errors; empty when no Lua function is running.
std::string script_position(lua_State* L);

}  // namespace tarn

#endif  // TARN_SCRIPT_SCRIPT_ARGS_H
