// The cost of the release points, each beside the same work without them in
// the same iterations (the machine's load changes too much between separate
// runs): a bound call with and without an EngineLockRelease in a plain run's
// thread, and a busy Lua loop with and without the count hook, with no lock
// held (a plain run would pay this) and holding the engine lock with nobody
// waiting (a simulator run while the physics thread sleeps); and a loop of
// cheap library calls, before each of which the hook also fires.

#include <benchmark/benchmark.h>

#include <chrono>
#include <lua.hpp>
#include <luabind/luabind.hpp>

#include "LuaHandler.h"
#include "ScriptLock.h"
#include "SimulationEngine.h"

namespace {

using Clock = std::chrono::steady_clock;

lua_State* fresh_state() {
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  return L;
}

double run_ns(benchmark::State& state, lua_State* L, const char* code) {
  const Clock::time_point start = Clock::now();
  if (luaL_dostring(L, code) != LUA_OK) state.SkipWithError(lua_tostring(L, -1));
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

void nothing() {}

void released() { tarn::EngineLockRelease release; }

// Runs first, before any hook marks this thread as the script thread.
void BM_ReleasePointInAPlainRun(benchmark::State& state) {
  static lua_State* L = [] {
    lua_State* s = tarn::init_luabind();
    // A second def of a name would add an overload: made once.
    luabind::module(s)[luabind::def("nothing", &nothing), luabind::def("released", &released)];
    return s;
  }();
  double bare = 0;
  double with_release = 0;
  for (auto _ : state) {
    bare += run_ns(state, L, "for i = 1, 100000 do nothing() end");
    with_release += run_ns(state, L, "for i = 1, 100000 do released() end");
  }
  state.counters["bare_ns_per_call"] = bare / (state.iterations() * 100000.0);
  state.counters["release_ns_per_call"] = with_release / (state.iterations() * 100000.0);
  state.counters["ratio"] = with_release / bare;
}
BENCHMARK(BM_ReleasePointInAPlainRun)->Unit(benchmark::kMillisecond);

const char* const kLoop = "local x = 0 for i = 1, 1000000 do x = x + i end";

// The hook fires before every call too: the worst case is a call that costs
// next to nothing.
const char* const kCallLoop = "local x, f = 0, math.abs for i = 1, 1000000 do x = x + f(i) end";

void hook_ratio(benchmark::State& state, bool holdLock, const char* loop = kLoop) {
  lua_State* bare = fresh_state();
  lua_State* hooked = fresh_state();
  tarn::install_script_hook(hooked);
  tarn::SimulationEngine engine;
  if (holdLock) engine.lock();
  double bare_ns = 0;
  double hooked_ns = 0;
  for (auto _ : state) {
    bare_ns += run_ns(state, bare, loop);
    hooked_ns += run_ns(state, hooked, loop);
  }
  if (holdLock) engine.unlock();
  state.counters["bare_ms"] = bare_ns / state.iterations() / 1e6;
  state.counters["hooked_ms"] = hooked_ns / state.iterations() / 1e6;
  state.counters["ratio"] = hooked_ns / bare_ns;
  lua_close(bare);
  lua_close(hooked);
}

void BM_BusyLoopHook(benchmark::State& state) { hook_ratio(state, false); }
BENCHMARK(BM_BusyLoopHook)->Unit(benchmark::kMillisecond);

void BM_BusyLoopHookHoldingTheLock(benchmark::State& state) { hook_ratio(state, true); }
BENCHMARK(BM_BusyLoopHookHoldingTheLock)->Unit(benchmark::kMillisecond);

void BM_CallLoopHookHoldingTheLock(benchmark::State& state) { hook_ratio(state, true, kCallLoop); }
BENCHMARK(BM_CallLoopHookHoldingTheLock)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
