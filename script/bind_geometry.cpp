#include "bind_geometry.h"

#include <luabind/luabind.hpp>

#include "Angle.h"
#include "LuaHandler.h"
#include "Point.h"
#include "Position.h"
#include "Rect.h"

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
}

}  // namespace tarn
