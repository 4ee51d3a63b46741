#include "LuaHandler.h"

#include <lua.hpp>
#include <luabind/luabind.hpp>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "ScriptArgs.h"
#include "bind_differential_drive.h"
#include "bind_geometry.h"
#include "bind_system.h"
#include "bind_urg_distance.h"
#include "log.h"

namespace tarn {

struct LuaHandler::Impl {
  lua_State* state_ = nullptr;
  std::string added_paths_;
};

namespace {

bool luabind_ready = false;

int to_text(lua_State* L) {
  luaL_tolstring(L, 1, nullptr);
  return 1;
}

// Text form of any value, also of those that Lua cannot turn into a string,
// so that every error still gives one readable line.
std::string value_text(lua_State* L, int index) {
  if (const char* s = lua_tostring(L, index)) {
    return s;
  }
  if (luaL_getmetafield(L, index, "__tostring")) {
    lua_pop(L, 1);
    // The script's __tostring may itself fail; outside a protected call that
    // would end the process.
    const int value = lua_absindex(L, index);
    lua_pushcfunction(L, &to_text);
    lua_pushvalue(L, value);
    const bool ok = lua_pcall(L, 1, 1, 0) == LUA_OK && lua_type(L, -1) == LUA_TSTRING;
    std::string text = ok ? lua_tostring(L, -1) : "";
    lua_pop(L, 1);
    if (ok) {
      return text;
    }
  }
  return std::string("(error object is a ") + luaL_typename(L, index) + " value)";
}

// luabind keeps its object records, which want 16-byte alignment, in Lua
// userdata, whose payload follows a 40-byte header. Handing Lua blocks that
// start 8 bytes past a 16-byte boundary puts every payload on one.
constexpr std::size_t kBlockShift = 8;

void* aligned_lua_alloc(void*, void* ptr, std::size_t, std::size_t nsize) {
  char* base = ptr ? static_cast<char*>(ptr) - kBlockShift : nullptr;
  if (nsize == 0) {
    std::free(base);
    return nullptr;
  }
  char* block = static_cast<char*>(std::realloc(base, nsize + kBlockShift));
  return block ? block + kBlockShift : nullptr;
}

int lua_panic(lua_State* L) {
  std::fprintf(stderr, "PANIC: unprotected error in call to Lua API (%s)\n", value_text(L, -1).c_str());
  return 0;
}

}  // namespace

// The record is made once and lives until the process ends, like the state.
LuaHandler::Impl* LuaHandler::record() {
  static Impl* record = [] {
    auto* r = new Impl;
    r->state_ = lua_newstate(&aligned_lua_alloc, nullptr);
    lua_atpanic(r->state_, &lua_panic);
    luaL_openlibs(r->state_);
    return r;
  }();
  return record;
}

LuaHandler::LuaHandler() : pImpl(record()) {}

LuaHandler::~LuaHandler() = default;

lua_State* LuaHandler::luaState() { return record()->state_; }

lua_State* LuaHandler::newThread(lua_State* L) { return lua_newthread(L); }

namespace {

int run_loaded(lua_State* L, int top, int load_status) {
  if (load_status == LUA_OK && lua_pcall(L, 0, LUA_MULTRET, 0) == LUA_OK) {
    lua_settop(L, top);
    return 0;
  }
  LuaHandler::printError(L);
  lua_settop(L, top);
  return 1;
}

}  // namespace

int LuaHandler::runFile(lua_State* L, const char* path) {
  const int top = lua_gettop(L);
  return run_loaded(L, top, luaL_loadfile(L, path));
}

int LuaHandler::runString(lua_State* L, const char* text) {
  const int top = lua_gettop(L);
  return run_loaded(L, top, luaL_loadstring(L, text));
}

void LuaHandler::printError(lua_State* L) {
  if (is_exit_request(L, -1)) return;
  write_log("error: %s\n", value_text(L, -1).c_str());
}

namespace {

// Only its address counts.
const char exit_request = 0;

}  // namespace

void push_exit_request(lua_State* L) { lua_pushlightuserdata(L, const_cast<char*>(&exit_request)); }

bool is_exit_request(lua_State* L, int index) {
  return lua_islightuserdata(L, index) && lua_touserdata(L, index) == &exit_request;
}

void LuaHandler::setVariable(lua_State* L, const char* name, int value) {
  lua_pushinteger(L, value);
  lua_setglobal(L, name);
}

void LuaHandler::addPath(lua_State* L, const char* path) {
  LuaHandler handler;
  handler.pImpl->added_paths_ += path;
  handler.pImpl->added_paths_ += ";";
  // Set through the API: the path is data and must never become Lua source.
  lua_getglobal(L, "package");
  if (lua_istable(L, -1)) {
    lua_pushstring(L, handler.pImpl->added_paths_.c_str());
    lua_setfield(L, -2, "path");
  }
  lua_pop(L, 1);
}

lua_State* init_luabind(lua_State* L) {
  lua_State* chosen = L ? L : LuaHandler::luaState();
  if (!luabind_ready) {
    // luabind refuses a Lua thread; its set-up lives in the shared registry,
    // so doing it on the main thread serves every thread.
    lua_rawgeti(chosen, LUA_REGISTRYINDEX, LUA_RIDX_MAINTHREAD);
    lua_State* main_thread = lua_tothread(chosen, -1);
    lua_pop(chosen, 1);
    luabind::open(main_thread);
    luabind::set_pcall_callback(&pcall_error_handler);
    install_script_exception_handler();
    luabind_ready = true;
  }
  return chosen;
}

int pcall_error_handler(lua_State* L) {
  if (is_exit_request(L, -1)) return 1;
  lua_Debug ar;
  std::string position;
  if (lua_getstack(L, 1, &ar) && lua_getinfo(L, "Sln", &ar)) {
    position = std::string(ar.short_src) + ":" + std::to_string(ar.currentline);
    if (ar.name) {
      position += std::string("(") + (ar.namewhat ? ar.namewhat : "") + " " + ar.name + ")";
    }
  } else {
    // Raised with no Lua function running (the handler was called directly).
    position = "?:-1";
  }
  const std::string message = value_text(L, -1);
  lua_pop(L, 1);
  const std::string text = position + " " + message;
  lua_pushstring(L, text.c_str());
  write_log("%s\n", text.c_str());
  return 1;
}

int user_main(int, char**) {
  lua_State* L = init_luabind();
  bind_differential_drive(L);
  bind_urg_distance(L);
  // Without these a script that runs in the simulator would fail on the
  // robot (delay, deg, or the Position that drive:position returns).
  bind_system(L);
  bind_geometry(L);
  return LuaHandler::runFile(L, "driveDemo.lua");
}

bool first_registration(lua_State* L, const char* group) {
  const std::string key = std::string("tarn.registered.") + group;
  lua_getfield(L, LUA_REGISTRYINDEX, key.c_str());
  const bool first = lua_isnil(L, -1);
  lua_pop(L, 1);
  if (first) {
    lua_pushboolean(L, 1);
    lua_setfield(L, LUA_REGISTRYINDEX, key.c_str());
  }
  return first;
}

void require_text(const char* text, const char* function, const char* argument) {
  if (text == nullptr) {
    throw std::invalid_argument(std::string(function) + ": the " + argument + " must be a string, not nil");
  }
}

}  // namespace tarn
