#include "bind_geometry.h"

#include <luabind/luabind.hpp>

#include "Angle.h"
#include "LuaHandler.h"
#include "Point.h"
#include "Position.h"
#include "Rect.h"
#include "ScriptArgs.h"

namespace tarn {

namespace {

// rad and deg are constexpr in the library; luabind needs a function to point at.
Angle script_rad(double radians) { return rad(radians); }

Angle script_deg(int degrees) { return deg(degrees); }

}  // namespace

void bind_geometry(lua_State* L) {
  if (!first_registration(L, "geometry")) {
    return;
  }
  using namespace luabind;
  // The angle property gives a reference into its pose that keeps the pose
  // alive (luabind's rule for data members of class type).
  module(L)[def("rad", &script_rad), def("deg", &script_deg), class_<Angle>("Angle"),
            class_<Position<long>>("Position")
                .def(constructor<long, long, const Angle&>())
                .def_readwrite("x", &Position<long>::x)
                .def_readwrite("y", &Position<long>::y)
                .def_readwrite("angle", &Position<long>::angle)
                .def("deg", &Position<long>::deg)
                .def("rad", &Position<long>::rad),
            class_<Rect<double>>("fRect")
                .def(constructor<double, double, double, double>())
                .def_readwrite("x", &Rect<double>::x)
                .def_readwrite("y", &Rect<double>::y)
                .def_readwrite("w", &Rect<double>::w)
                .def_readwrite("h", &Rect<double>::h),
            class_<Rect<long>>("Rect")
                .def(constructor<long, long, long, long>())
                .def_readwrite("x", &Rect<long>::x)
                .def_readwrite("y", &Rect<long>::y)
                .def_readwrite("w", &Rect<long>::w)
                .def_readwrite("h", &Rect<long>::h),
            class_<Point<double>>("fPoint")
                .def(constructor<double, double>())
                .def_readwrite("x", &Point<double>::x)
                .def_readwrite("y", &Point<double>::y),
            class_<Point<long>>("Point")
                .def(constructor<long, long>())
                .def_readwrite("x", &Point<long>::x)
                .def_readwrite("y", &Point<long>::y)];

  // Poses, points and rectangles are checked where a script makes or changes
  // one, so that every value that reaches a model or a device is in range.
  using K = ArgKind;
  const ScriptArg mm_x{"x", K::Millimetres}, mm_y{"y", K::Millimetres};
  const ScriptArg mm_w{"w", K::Millimetres}, mm_h{"h", K::Millimetres};
  guard_function(L, "rad", {{"radians", K::Radians}});
  guard_function(L, "deg", {{"degrees", K::Degrees}});
  guard_class(L, "Position",
              {{"__init", {mm_x, mm_y, {"angle", K::Object, "Angle"}}}, {"deg", {}}, {"rad", {}}});
  guard_property(L, "Position", "x", mm_x);
  guard_property(L, "Position", "y", mm_y);
  guard_property(L, "Position", "angle", {"angle", K::Object, "Angle"});
  for (const char* rect : {"fRect", "Rect"}) {
    guard_class(L, rect, {{"__init", {mm_x, mm_y, mm_w, mm_h}}});
    for (const ScriptArg& a : {mm_x, mm_y, mm_w, mm_h}) guard_property(L, rect, a.name, a);
  }
  for (const char* point : {"fPoint", "Point"}) {
    guard_class(L, point, {{"__init", {mm_x, mm_y}}});
    for (const ScriptArg& a : {mm_x, mm_y}) guard_property(L, point, a.name, a);
  }
}

}  // namespace tarn
