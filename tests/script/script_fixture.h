#ifndef TARN_TESTS_SCRIPT_SCRIPT_FIXTURE_H
#define TARN_TESTS_SCRIPT_SCRIPT_FIXTURE_H

#include <gtest/gtest.h>

#include <lua.hpp>
#include <string>

#include "LuaHandler.h"
#include "bind_differential_drive.h"
#include "bind_geometry.h"
#include "bind_system.h"
#include "bind_urg_distance.h"
#include "log.h"
#include "run_support.h"

namespace tarn_test {

// The process-wide state with every group of the device and system bindings
// registered, as user_main leaves it. The state and the log are process-wide:
// every case runs in its own process.
class ScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tarn::set_log_file(dir.file("error_log.txt").c_str());
    L = tarn::init_luabind();
    tarn::bind_differential_drive(L);
    tarn::bind_urg_distance(L);
    tarn::bind_system(L);
    tarn::bind_geometry(L);
  }

  // "" when the chunk runs, else its error message.
  std::string error_of(const std::string& code) {
    const int top = lua_gettop(L);
    std::string message;
    if (luaL_loadbuffer(L, code.data(), code.size(), "=test") != LUA_OK || lua_pcall(L, 0, 0, 0) != LUA_OK) {
      message = lua_tostring(L, -1) ? lua_tostring(L, -1) : "(not text)";
      if (message.empty()) message = "(empty error)";
    }
    lua_settop(L, top);
    return message;
  }

  // The value of a global expression, as text.
  std::string value_of(const std::string& expression) {
    const int top = lua_gettop(L);
    const std::string code = "return tostring(" + expression + ")";
    std::string value = "(failed)";
    if (luaL_loadstring(L, code.c_str()) == LUA_OK && lua_pcall(L, 0, 1, 0) == LUA_OK) {
      value = lua_tostring(L, -1);
    } else {
      value = std::string("(failed: ") + lua_tostring(L, -1) + ")";
    }
    lua_settop(L, top);
    return value;
  }

  void set_global(const char* name, const std::string& value) {
    lua_pushstring(L, value.c_str());
    lua_setglobal(L, name);
  }

  TempDir dir;
  lua_State* L = nullptr;
};

}  // namespace tarn_test

#endif  // TARN_TESTS_SCRIPT_SCRIPT_FIXTURE_H
