#include "bind_models.h"

#include <luabind/luabind.hpp>

#include "Box.h"
#include "Cylinder.h"
#include "OdeModel.h"
#include "ScriptArgs.h"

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

  // Sizes within the range of positions, so that a box stays inside what
  // the world's collision space handles; the models refuse the sizes and
  // masses that ODE itself would refuse.
  using K = ArgKind;
  const ScriptMember set_position{
      "setPosition",
      {{"pose", K::Object, "Position"}, {"parent", K::ObjectOrNil, "OdeModel"}, {"attach", K::Bool}}};
  const ScriptArg mass{"mass", K::Kilograms};
  guard_class(L, "Cylinder",
              {{"__init", {{"radius", K::Millimetres}, {"length", K::Millimetres}, mass}},
               set_position,
               {"position", {}}});
  guard_class(
      L, "Box",
      {{"__init", {{"x size", K::Millimetres}, {"y size", K::Millimetres}, {"z size", K::Millimetres}, mass}},
       set_position,
       {"position", {}}});
}

}  // namespace tarn
