/*
 * Puts a checking closure in front of registered luabind functions, methods, constructors and
 * property setters. The guard_ functions look up what luabind has already registered, so
 * registration comes first; a name not found there is skipped without an error. Each one builds a
 * Guard record, and wrap swaps in a closure holding the original function and a pointer to that
 * record. At call time guarded_call refuses numbers out of range, then forwards the call in
 * protected mode. Argument types and counts are judged only after luabind has found no match, to
 * word the error.
 */
#include "ScriptArgs.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <lua.hpp>
#include <luabind/detail/class_rep.hpp>
#include <luabind/detail/object_rep.hpp>
#include <luabind/error.hpp>
#include <luabind/exception_handler.hpp>
#include <luabind/make_function.hpp>

namespace tarn {

namespace {

// Decides where the declared arguments start on the Lua stack and how messages name them.
enum class Role { Function, Constructor, Method, Setter };

struct Guard {
  Role role;
  std::string cls;    // the class of the object that comes first; empty for a function
  std::string shown;  // "rad", "Position", "mDifferentialDrive:rotate", "Position.x"
  std::string usage;  // shown with the arguments in the script's words
  // In call order, without the object that comes first. The range check runs only for a call with
  // exactly this many arguments.
  std::vector<ScriptArg> args;
};

// The closures point at their guard for as long as the state lives, and the
// state is never closed: the guards are never freed either (nor destroyed at
// exit, while another thread may still be in a script).
std::deque<Guard>& guards() {
  // A deque, because push_back leaves existing elements where they are; a vector would move them
  // and break the pointers held by the closures.
  static auto* all = new std::deque<Guard>;
  return *all;
}

// Relies on the order of ArgKind: the number kinds come first and end with Long. A new number kind
// has to be declared before Long, or it gets no range check.
bool numeric(ArgKind kind) { return kind <= ArgKind::Long; }

struct Range {
  double low;
  double high;
  const char* text;
};

// Both bounds are inclusive. The text completes a sentence ending in "must be", so it has to
// change together with the bounds.
Range range_of(ArgKind kind) {
  switch (kind) {
    case ArgKind::Millimetres:
      return {-kMaxMillimetres, kMaxMillimetres, "a number of millimetres from -1e9 to 1e9"};
    case ArgKind::Radians:
      return {-kMaxRadians, kMaxRadians, "a number of radians from -1e6 to 1e6"};
    case ArgKind::Degrees:
      return {-kMaxDegrees, kMaxDegrees, "a number of degrees from -57295779 to 57295779"};
    case ArgKind::CameraMetres:
      return {-kMaxCameraMetres, kMaxCameraMetres, "a number of metres from -1e6 to 1e6"};
    case ArgKind::Scale:
      // The bounds are the largest finite doubles, so for this kind the isfinite test in accepted
      // does all the refusing.
      return {-1.7976931348623157e308, 1.7976931348623157e308, "a finite number"};
    case ArgKind::Kilograms:
      return {0, kMaxKilograms, "a number of kilograms from 0 to 1e6"};
    case ArgKind::Int:
      return {-2147483648.0, 2147483647.0, "a number from -2147483648 to 2147483647"};
    case ArgKind::Unsigned:
      return {0, 4294967295.0, "a number from 0 to 4294967295"};
    default:
      // Reached for Long. 9e18 lies just under 2^63 (about 9.22e18), so an accepted value fits a
      // 64-bit integer.
      return {-9e18, 9e18, "a number from -9e18 to 9e18"};
  }
}

// luabind keeps the integral part of a number given for an integer, so a
// fraction past a bound still converts within it.
bool accepted(ArgKind kind, double value) {
  if (!std::isfinite(value)) return false;
  const Range range = range_of(kind);
  // For Int, 2147483647.9 is cut to 2147483647 and passes, while 2147483648 is refused.
  const double kept = std::trunc(value);
  return kept >= range.low && kept <= range.high;
}

std::string number_text(double value) {
  if (std::isnan(value)) return "nan";
  char text[32];
  // 14 significant digits with sign, point and exponent take at most 21 characters, so the buffer
  // is never cut short.
  std::snprintf(text, sizeof text, "%.14g", value);
  return text;
}

std::string with_article(const std::string& noun) {
  return (std::strchr("AEIOUaeiou", noun[0]) ? "an " : "a ") + noun;
}

// Null for anything but a luabind object. Light userdata has a Lua type of its own and is turned
// away before get_instance looks at it.
const luabind::detail::class_rep* class_of(lua_State* L, int index) {
  if (lua_type(L, index) != LUA_TUSERDATA) return nullptr;
  const luabind::detail::object_rep* object = luabind::detail::get_instance(L, index);
  return object ? object->crep() : nullptr;
}

// Walks the bases depth first and compares script names, so an object of a derived class passes
// for its base.
bool derives_from(const luabind::detail::class_rep* c, const std::string& cls) {
  if (!c) return false;
  if (cls == c->name()) return true;
  for (const luabind::detail::class_rep* base : c->bases()) {
    if (derives_from(base, cls)) return true;
  }
  return false;
}

// The value's type as the script knows it: a class name for an object.
std::string type_text(lua_State* L, int index) {
  if (const luabind::detail::class_rep* c = class_of(L, index)) return c->name();
  return luaL_typename(L, index);
}

// Looks at the raw Lua type, without Lua's conversions: the string "5" does not fit a number, nor
// the number 5 a Text. Ranges play no part here.
bool fits(lua_State* L, int index, const ScriptArg& arg) {
  const int type = lua_type(L, index);
  switch (arg.kind) {
    case ArgKind::Text:
      return type == LUA_TSTRING;
    case ArgKind::Bool:
      return type == LUA_TBOOLEAN;
    case ArgKind::Object:
      return derives_from(class_of(L, index), arg.type);
    case ArgKind::ObjectOrNil:
      return type == LUA_TNIL || derives_from(class_of(L, index), arg.type);
    case ArgKind::Nil:
      return type == LUA_TNIL;
    case ArgKind::Any:
      return true;
    default:
      return type == LUA_TNUMBER;
  }
}

// Has to name the same condition that fits tests for each kind.
std::string expected_text(const ScriptArg& arg) {
  switch (arg.kind) {
    case ArgKind::Text:
      return "a string";
    case ArgKind::Bool:
      return "a boolean";
    case ArgKind::Object:
      return with_article(arg.type);
    case ArgKind::ObjectOrNil:
      return with_article(arg.type) + " or nil";
    case ArgKind::Nil:
      return "nil";
    case ArgKind::Any:
      return "any value";
    default:
      return "a number";
  }
}

int first_argument(const Guard& g) { return g.role == Role::Function ? 1 : 2; }

// i counts from 0, the message from 1: usage "f(x)" with i = 0 gives "f(x): argument #1 (x) must
// be ". A setter takes a single value, so it needs no number.
std::string argument_text(const Guard& g, size_t i) {
  if (g.role == Role::Setter) return g.shown + " must be ";
  return g.usage + ": argument #" + std::to_string(i + 1) + " (" + g.args[i].name + ") must be ";
}

// Pushes the message and returns true when a number is out of its range.
bool push_refused_value(lua_State* L, const Guard& g, int top) {
  const int first = first_argument(g);
  // A method with two declared arguments needs top = 3, since 3 - 2 + 1 = 2. With any other count
  // the positions mean nothing, so the call goes on to luabind.
  if (top - first + 1 != static_cast<int>(g.args.size())) return false;
  for (size_t i = 0; i < g.args.size(); ++i) {
    const int index = first + static_cast<int>(i);
    // A value of the wrong type is left to luabind; mismatch_text names it if no overload takes
    // it.
    if (!numeric(g.args[i].kind) || lua_type(L, index) != LUA_TNUMBER) continue;
    const double value = lua_tonumber(L, index);
    if (accepted(g.args[i].kind, value)) continue;
    const std::string text = script_position(L) + argument_text(g, i) + range_of(g.args[i].kind).text +
                             ", got " + number_text(value);
    lua_pushlstring(L, text.data(), text.size());
    return true;
  }
  return false;
}

// Reports the first cause found: the object, then the count, then the type of each argument. It
// reads the original arguments at 1 to top, which guarded_call keeps in place.
std::string mismatch_text(lua_State* L, const Guard& g, int top) {
  const std::string where = script_position(L);
  // Checked before the count, because a call written with '.' instead of ':' puts its first
  // argument where the object belongs; a count message would hide that.
  if (g.role == Role::Method && !derives_from(class_of(L, 1), g.cls)) {
    return where + g.usage + ": the object before ':' must be " + with_article(g.cls) + ", got " +
           (top < 1 ? std::string("none") : type_text(L, 1));
  }
  const int first = first_argument(g);
  const int given = top - first + 1;
  const int wanted = static_cast<int>(g.args.size());
  if (given != wanted) {
    const std::string takes = wanted == 0   ? "takes no arguments"
                              : wanted == 1 ? "takes 1 argument"
                                            : "takes " + std::to_string(wanted) + " arguments";
    // An empty stack gives 0 - 2 + 1 = -1 where an object is expected first, hence the floor at 0.
    return where + g.usage + ": " + takes + ", got " + std::to_string(given < 0 ? 0 : given);
  }
  for (size_t i = 0; i < g.args.size(); ++i) {
    const int index = first + static_cast<int>(i);
    if (!fits(L, index, g.args[i])) {
      return where + argument_text(g, i) + expected_text(g.args[i]) + ", got " + type_text(L, index);
    }
  }
  // Count and types all fit, yet luabind refused the call, as it does when overloads are
  // ambiguous. Listing the types is all that is left to tell.
  std::string got;
  for (int index = first; index <= top; ++index) {
    got += (index == first ? "" : ", ") + type_text(L, index);
  }
  return where + g.usage + ": these arguments do not fit it (got " + got + ")";
}

bool is_match_failure(lua_State* L) {
  // The type test comes first because lua_tostring would turn a number used as an error value into
  // a string in place.
  if (lua_type(L, -1) != LUA_TSTRING) return false;
  const char* text = lua_tostring(L, -1);
  return std::strncmp(text, "No matching overload found", 26) == 0 || std::strncmp(text, "Ambiguous", 9) == 0;
}

// No C++ object with a destructor may be alive in this frame when it raises:
// lua_error leaves by longjmp. The texts are built in the functions above.
int guarded_call(lua_State* L) {
  // wrap sets this layout: upvalue 1 is the original function, upvalue 2 the guard.
  const Guard* g = static_cast<const Guard*>(lua_touserdata(L, lua_upvalueindex(2)));
  const int top = lua_gettop(L);
  if (push_refused_value(L, *g, top)) return lua_error(L);
  // Room for the function and a copy of each argument.
  luaL_checkstack(L, top + 1, "too many arguments");
  lua_pushvalue(L, lua_upvalueindex(1));
  // The arguments stay below the call, for the message if luabind finds no match.
  for (int i = 1; i <= top; ++i) lua_pushvalue(L, i);
  const int status = lua_pcall(L, top, LUA_MULTRET, 0);
  // Lua takes the topmost values as results and drops the arguments beneath. With top = 2 and a
  // final height of 5, three results are returned.
  if (status == LUA_OK) return lua_gettop(L) - top;
  // Other errors are raised again with the same value, so an exit request is still recognised by
  // its address further up.
  if (status == LUA_ERRRUN && is_match_failure(L)) {
    lua_pop(L, 1);
    // The string ends with this block, before lua_error jumps.
    const std::string text = mismatch_text(L, *g, top);
    lua_pushlstring(L, text.data(), text.size());
  }
  return lua_error(L);
}

// lua_tocfunction gives null for a Lua function or a non-function, so any value may be tested.
bool is_guard(lua_State* L, int index) { return lua_tocfunction(L, index) == &guarded_call; }

// Replaces the function at index by a guard around it (around the function
// that an earlier guard wraps, so guarding twice changes nothing).
void wrap(lua_State* L, int index, Guard guard) {
  // The pushes below would shift a relative index.
  index = lua_absindex(L, index);
  guards().push_back(std::move(guard));
  if (is_guard(L, index)) {
    // Unwraps the earlier guard. The new record takes its place, and the old one stays unused in
    // the deque.
    lua_getupvalue(L, index, 1);
  } else {
    lua_pushvalue(L, index);
  }
  lua_pushlightuserdata(L, &guards().back());
  lua_pushcclosure(L, &guarded_call, 2);
  lua_replace(L, index);
}

// A name "frame" that may be nil, after "x", gives "f(x, frame or nil)".
std::string usage_of(const std::string& shown, const std::vector<ScriptArg>& args) {
  std::string usage = shown + "(";
  for (size_t i = 0; i < args.size(); ++i) {
    usage += (i ? ", " : "") + std::string(args[i].name);
    if (args[i].kind == ArgKind::ObjectOrNil || args[i].kind == ArgKind::Nil) usage += " or nil";
  }
  return usage + ")";
}

// Pushes the member table of the registered class, or nothing and false.
bool push_class_table(lua_State* L, const char* cls) {
  lua_getglobal(L, cls);
  // The global holds luabind's class record as userdata; a nil global gives null here. The cast
  // checks nothing, so cls must not name a userdata of another sort.
  auto* crep = static_cast<luabind::detail::class_rep*>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  if (!crep) return false;
  crep->get_table(L);
  return true;
}

bool is_property(lua_State* L, int index) {
  return lua_tocfunction(L, index) == &luabind::detail::property_tag;
}

void translate_exception(lua_State* L, const std::exception& e) {
  // luabind's own error already left the script's error value on the stack.
  if (dynamic_cast<const luabind::error*>(&e)) throw;
  // Leaves exactly one value, the error. A null text refused by require_text thus reads
  // "demo.lua:3: " followed by that exception's words.
  const std::string text = script_position(L) + e.what();
  lua_pushlstring(L, text.data(), text.size());
}

}  // namespace

void guard_function(lua_State* L, const char* name, std::initializer_list<ScriptArg> args) {
  lua_getglobal(L, name);
  if (lua_isfunction(L, -1)) {
    std::vector<ScriptArg> list(args);
    wrap(L, -1, Guard{Role::Function, "", name, usage_of(name, list), list});
    lua_setglobal(L, name);
  } else {
    lua_pop(L, 1);
  }
}

void guard_class(lua_State* L, const char* cls, std::initializer_list<ScriptMember> members) {
  if (!push_class_table(L, cls)) return;
  for (const ScriptMember& m : members) {
    lua_getfield(L, -1, m.name);
    // A property is stored as a function too, but wrapping it would hide the tag by which it is
    // recognised; guard_property handles those.
    if (lua_isfunction(L, -1) && !is_property(L, -1)) {
      // Scripts call a constructor by the class name alone, so messages show it that way.
      const bool constructor = std::strcmp(m.name, "__init") == 0;
      const std::string shown = constructor ? std::string(cls) : std::string(cls) + ":" + m.name;
      wrap(
          L, -1,
          Guard{constructor ? Role::Constructor : Role::Method, cls, shown, usage_of(shown, m.args), m.args});
      lua_setfield(L, -2, m.name);
    } else {
      lua_pop(L, 1);
    }
  }
  lua_pop(L, 1);
}

void guard_property(lua_State* L, const char* cls, const char* property, ScriptArg value) {
  if (!push_class_table(L, cls)) return;
  lua_getfield(L, -1, property);
  // A property is a closure of luabind's tag function over its getter and setter.
  if (is_property(L, -1) && lua_getupvalue(L, -1, 2)) {
    if (lua_isfunction(L, -1)) {
      const std::string shown = std::string(cls) + "." + property;
      wrap(L, -1, Guard{Role::Setter, cls, shown, shown, {value}});
      // Changes the property's closure in place, so the class table needs no new entry.
      lua_setupvalue(L, -2, 2);
    } else {
      lua_pop(L, 1);
    }
  }
  lua_pop(L, 2);
}

std::vector<std::string> unguarded_members(lua_State* L, const char* cls) {
  std::vector<std::string> names;
  if (!cls) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
  } else if (!push_class_table(L, cls)) {
    return names;
  }
  lua_pushnil(L);
  while (lua_next(L, -2)) {
    // Only a string key is read as text: lua_tostring would convert a number key in place and
    // confuse lua_next.
    const std::string name = lua_type(L, -2) == LUA_TSTRING ? lua_tostring(L, -2) : "?";
    if (is_property(L, -1)) {
      if (lua_getupvalue(L, -1, 2)) {
        if (lua_isfunction(L, -1) && !is_guard(L, -1)) names.push_back(name + " (setter)");
        lua_pop(L, 1);
      }
    } else if (cls ? lua_isfunction(L, -1) && !is_guard(L, -1)
                   : luabind::detail::is_luabind_function(L, -1)) {
      names.push_back(name);
    }
    // Drops the value and keeps the key, from which lua_next goes on.
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
  return names;
}

void install_script_exception_handler() {
  // Keeps a second call from registering the handler again.
  static bool installed = false;
  if (installed) return;
  installed = true;
  luabind::register_exception_handler<std::exception>(&translate_exception);
}

std::string script_position(lua_State* L) {
  lua_Debug ar;
  // C functions have no current line (-1) and are passed over. Called from a guard, level 0 is the
  // guard itself and level 1 the script, giving for instance "demo.lua:12: ".
  for (int level = 0; lua_getstack(L, level, &ar); ++level) {
    if (lua_getinfo(L, "Sl", &ar) && ar.currentline > 0) {
      return std::string(ar.short_src) + ":" + std::to_string(ar.currentline) + ": ";
    }
  }
  return "";
}

}  // namespace tarn
