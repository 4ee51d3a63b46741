#include "bind_models.h"

#include <luabind/luabind.hpp>

#include "Box.h"
#include "Cylinder.h"
#include "OdeModel.h"

namespace tarn {

void bind_models(lua_State* L) {
  using luabind::class_;
  using luabind::constructor;
  // A size or mass the physics world would refuse makes the constructor
  // throw; luabind turns that into a Lua error in the script.
  luabind::module(L)[class_<Cylinder, OdeModel>("Cylinder")
                         .def(constructor<long, long, float>())
                         .def("setPosition", &Cylinder::setPosition),
                     class_<Box, OdeModel>("Box")
                         .def(constructor<long, long, long, float>())
                         .def("setPosition", &Box::setPosition)];
}

}  // namespace tarn
