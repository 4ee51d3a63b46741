#include "ScriptLock.h"

#include <atomic>
#include <lua.hpp>
#include <stdexcept>
#include <string>

#include "SimulationEngine.h"

namespace tarn {

namespace {

// Small enough that a stop or a waiting thread gets in within microseconds.
// What a busy loop pays is Lua's per-instruction count, the same for any
// count (script_lock_bench), not the firings.
constexpr int kHookCount = 1000;
constexpr int kHookMask = LUA_MASKCOUNT | LUA_MASKCALL;

std::atomic<bool> stop_requested{false};
thread_local bool script_thread = false;

void stop_hook(lua_State* L, lua_Debug*);

// The script thread, and the physics thread once a stop is requested (an
// event function that does not return would hold the step for ever).
bool stops_here() { return script_thread || SimulationEngine::isPhysicsThread(); }

void raise_stop(lua_State* L) {
  lua_sethook(L, &stop_hook, LUA_MASKCOUNT, 1);
  luaL_error(L, "script stopped.");
}

// Fires every kHookCount instructions and before every call: one instruction
// can run a library call that takes long (string.rep of megabytes, a full
// collectgarbage), which the count alone would not see.
void count_hook(lua_State* L, lua_Debug* ar) {
  // A call only hands off: the stop raised at a call could land in a
  // protected call's message handler, which would then report the stop in
  // place of the error it was handling.
  if (ar->event == LUA_HOOKCALL) {
    if (script_thread) SimulationEngine().handOffLock();
    return;
  }
  if (!script_thread) {
    // Lua threads inherit hooks: event functions fire it in the physics
    // thread, which keeps the lock for the whole step.
    if (stop_requested.load(std::memory_order_relaxed) && SimulationEngine::isPhysicsThread()) {
      raise_stop(L);
    }
    return;
  }
  if (stop_requested.load(std::memory_order_relaxed)) {
    raise_stop(L);
    return;
  }
  // Does nothing unless this thread holds the lock and somebody waits.
  SimulationEngine().handOffLock();
}

// One error is not enough: a pcall in a loop, or a coroutine that dies,
// would let the script go on.
void stop_hook(lua_State* L, lua_Debug*) {
  if (!stops_here()) {
    return;
  }
  if (!stop_requested.load(std::memory_order_relaxed)) {
    lua_sethook(L, &count_hook, kHookMask, kHookCount);
    return;
  }
  luaL_error(L, "script stopped.");
}

}  // namespace

EngineLockRelease::EngineLockRelease()
    : released_(script_thread && SimulationEngine::isLockedByCurrentThread()) {
  if (released_) {
    SimulationEngine().unlock();
  }
}

EngineLockRelease::~EngineLockRelease() {
  if (released_) {
    SimulationEngine().lock();
  }
}

ExchangeGuard::ExchangeGuard(const char* function) : function_(function), released_(false) {
  if (SimulationEngine::isPhysicsThread()) {
    throw std::runtime_error(std::string(function_) +
                             ": cannot exchange with a device inside a simulation step (an event function)");
  }
  if (stop_requested.load(std::memory_order_relaxed)) {
    throw std::runtime_error(std::string(function_) + ": the simulation was stopped");
  }
  released_ = script_thread && SimulationEngine::isLockedByCurrentThread();
  if (released_) {
    SimulationEngine().unlock();
  }
}

ExchangeGuard::~ExchangeGuard() {
  if (released_) {
    SimulationEngine().lock();
  }
}

void ExchangeGuard::finish() {
  if (released_) {
    released_ = false;
    SimulationEngine().lock();
  }
  if (stop_requested.load(std::memory_order_relaxed)) {
    throw std::runtime_error(std::string(function_) + ": the simulation was stopped");
  }
}

void install_script_hook(lua_State* L) {
  script_thread = true;
  lua_sethook(L, &count_hook, kHookMask, kHookCount);
  lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_MAINTHREAD);
  lua_State* main_thread = lua_tothread(L, -1);
  lua_pop(L, 1);
  if (main_thread != L) {
    lua_sethook(main_thread, &count_hook, kHookMask, kHookCount);
  }
}

void request_script_stop() { stop_requested.store(true, std::memory_order_relaxed); }

bool script_stop_requested() { return stop_requested.load(std::memory_order_relaxed); }

void reset_script_stop() { stop_requested.store(false, std::memory_order_relaxed); }

}  // namespace tarn
