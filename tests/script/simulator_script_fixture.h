#ifndef TARN_TESTS_SIMULATOR_SCRIPT_FIXTURE_H
#define TARN_TESTS_SIMULATOR_SCRIPT_FIXTURE_H

#include <gtest/gtest.h>

#include <lua.hpp>
#include <luabind/detail/class_registry.hpp>
#include <string>
#include <typeinfo>

#include "Box.h"
#include "DeviceManager.h"
#include "LuaHandler.h"
#include "SimulationEngine.h"
#include "bind_geometry.h"
#include "bind_models.h"
#include "bind_simulator.h"
#include "bind_system.h"
#include "log.h"
#include "process_state.h"
#include "run_support.h"
#include "device_port_range.h"

namespace tarn_test {

// A Lua thread registered as the settings loader registers it, run the way
// the simulation thread runs it: with the engine lock held. The Lua state,
// the engine and the device manager are process-wide, so every case runs in
// a process of its own: luabind aborts the process on a class registered
// twice, so a later case fails at once instead.
class SimulatorScript : public ::testing::Test {
 protected:
  void SetUp() override {
    tarn::set_log_file(dir.file("error_log.txt").c_str());
    // The port tests expect 9608 on free: devices here take ports from a
    // range spread by process id.
    tarn::leave_the_asserted_ports();
    engine.lock();
    L = tarn::init_luabind(tarn::LuaHandler::newThread(tarn::LuaHandler::luaState()));
    tarn_test::require_fresh(!registered<tarn::DeviceManager>() && !registered<tarn::Box>(),
                             "The Lua state with the simulator's classes registered");
    tarn::bind_system(L);
    tarn::bind_geometry(L);
    tarn::bind_simulator(L);
    tarn::bind_models(L);
  }
  // The devices belong to the manager; the window deletes them at its close.
  void TearDown() override {
    tarn::DeviceManager().deleteAllDevices();
    engine.unlock();
  }

  template <class T>
  bool registered() {
    return luabind::detail::class_registry::get_registry(L)->find_class(typeid(T)) != nullptr;
  }

  // Runs a chunk; empty on success, else the error text.
  std::string run(const std::string& code) {
    const int top = lua_gettop(L);
    std::string error;
    if (luaL_loadbuffer(L, code.data(), code.size(), "=test") != LUA_OK || lua_pcall(L, 0, 0, 0) != LUA_OK) {
      const char* text = lua_tostring(L, -1);
      error = text ? text : "(error without text)";
      if (error.empty()) {
        error = "(empty error)";
      }
    }
    lua_settop(L, top);
    return error;
  }

  double number(const char* global) {
    lua_getglobal(L, global);
    const double value = lua_tonumber(L, -1);
    lua_pop(L, 1);
    return value;
  }

  bool truth(const char* global) {
    lua_getglobal(L, global);
    const bool value = lua_toboolean(L, -1);
    lua_pop(L, 1);
    return value;
  }

  TempDir dir;
  tarn::SimulationEngine engine;
  lua_State* L = nullptr;
};

}  // namespace tarn_test

#endif  // TARN_TESTS_SIMULATOR_SCRIPT_FIXTURE_H
