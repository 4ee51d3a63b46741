#include "bind_system.h"

#include <luabind/luabind.hpp>

#include "CycleTimer.h"
#include "LuaHandler.h"
#include "ScriptArgs.h"
#include "ScriptLock.h"
#include "system_delay.h"
#include "ticks.h"

namespace tarn {

namespace {

void script_delay(int msec) {
  // A script being stopped must not sit out its pause.
  if (script_stop_requested()) {
    return;
  }
  // A simulated wait lets go of the lock by itself, but a real-time one (a
  // playback run, or before the physics thread starts) would not.
  EngineLockRelease release;
  delay(msec);
}

}  // namespace

void bind_system(lua_State* L) {
  if (!first_registration(L, "system")) {
    return;
  }
  using namespace luabind;
  module(L)[class_<CycleTimer>("CycleTimer")
                .def(constructor<>())
                .def("waitMsec", &CycleTimer::waitMsec)
                .def("reset", &CycleTimer::reset)
                .def("setStrictCycle", &CycleTimer::setStrictCycle)
                .def("setCycleFps", &CycleTimer::setCycleFps)
                .def("cycleFps", &CycleTimer::cycleFps)
                .def("setCycleMsec", &CycleTimer::setCycleMsec)
                .def("cycleMsec", &CycleTimer::cycleMsec)
                .def("toNextCycleMsec", &CycleTimer::toNextCycleMsec),
            def("ticks", &ticks), def("delay", &script_delay)];

  using K = ArgKind;
  guard_class(L, "CycleTimer",
              {{"__init", {}},
               {"waitMsec", {}},
               {"reset", {}},
               {"setStrictCycle", {{"strict", K::Bool}}},
               {"setCycleFps", {{"cycles per second", K::Unsigned}}},
               {"cycleFps", {}},
               {"setCycleMsec", {{"milliseconds", K::Unsigned}}},
               {"cycleMsec", {}},
               {"toNextCycleMsec", {}}});
  guard_function(L, "ticks", {});
  guard_function(L, "delay", {{"milliseconds", K::Int}});
}

}  // namespace tarn
