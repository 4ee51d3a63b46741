#include "SimulationMain.h"

#include <lua.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "LuaHandler.h"
#include "MonitoredDriver.h"
#include "ScriptLock.h"
#include "bind_geometry.h"
#include "bind_models.h"
#include "bind_simulator.h"
#include "bind_system.h"
#include "log.h"
#include "system_delay.h"

namespace tarn {

namespace {

const char* const kSettingsCandidates[] = {
    "./simulation_settings.lua",
    "~/.tarnrc/simulation_settings.lua",
};

// Only a leading "~" is replaced, by HOME exactly as it stands.
std::string expand_home(const char* candidate) {
  const char* home = std::getenv("HOME");
  if (candidate[0] == '~' && home != nullptr) {
    return std::string(home) + (candidate + 1);
  }
  return candidate;
}

// Holds the engine lock for a scope unless the thread holds it already.
class EngineLockScope {
 public:
  explicit EngineLockScope(SimulationEngine& engine)
      : engine_(engine), taken_(!SimulationEngine::isLockedByCurrentThread()) {
    if (taken_) {
      engine_.lock();
    }
  }
  ~EngineLockScope() {
    if (taken_) {
      engine_.unlock();
    }
  }
  EngineLockScope(const EngineLockScope&) = delete;
  EngineLockScope& operator=(const EngineLockScope&) = delete;

 private:
  SimulationEngine& engine_;
  bool taken_;
};

}  // namespace

struct SimulationMain::Impl {
  SimulationEngine engine_;
  UserProgram program_;
  int argc_;
  char** argv_;
  // Counts the ends of run, for wait.
  std::atomic<unsigned> ends_{0};
  std::atomic<bool> failed_{false};
  std::atomic<int> exitStatus_{-1};

  Impl(UserProgram program, int argc, char** argv) : program_(program), argc_(argc), argv_(argv) {}

  // 1 when the settings script failed, else 0 (also without one).
  int loadSettings(const std::string& fileName);
  int runUserProgram();
  // A failure that a stop request caused is the stop, not the script's.
  void record(int result) {
    if (result != 0 && !script_stop_requested()) failed_ = true;
  }
};

namespace {

// os.exit in a simulator run: the process must not exit from a script's
// thread while the window and the physics thread run on (static destructors
// would pull the world from under them). The status is kept, the run is
// stopped, and the window closes through its ordinary path.
int script_exit(lua_State* L) {
  int status = EXIT_SUCCESS;
  if (lua_isboolean(L, 1)) {
    status = lua_toboolean(L, 1) ? EXIT_SUCCESS : EXIT_FAILURE;
  } else if (!lua_isnoneornil(L, 1)) {
    status = static_cast<int>(luaL_checkinteger(L, 1));
  }
  auto* main = static_cast<SimulationMain*>(lua_touserdata(L, lua_upvalueindex(1)));
  // What the system would make of it: os.exit(-1) ends with 255.
  main->requestExit(status & 0xFF);
  push_exit_request(L);
  return lua_error(L);
}

void install_exit(lua_State* L, SimulationMain* main) {
  lua_getglobal(L, "os");
  if (lua_istable(L, -1)) {
    lua_pushlightuserdata(L, main);
    lua_pushcclosure(L, &script_exit, 1);
    lua_setfield(L, -2, "exit");
  }
  lua_pop(L, 1);
}

}  // namespace

int SimulationMain::Impl::loadSettings(const std::string& fileName) {
  std::string path = fileName;
  if (path.empty()) {
    for (const char* candidate : kSettingsCandidates) {
      const std::string expanded = expand_home(candidate);
      if (file_exists(expanded.c_str())) {
        path = expanded;
        break;
      }
    }
    if (path.empty()) {
      write_log("no simulation_settings.lua file.\n");
      return 0;
    }
  }

  EngineLockScope lock(engine_);
  lua_State* thread = init_luabind(LuaHandler::newThread(LuaHandler::luaState()));
  // Hooks belong to a Lua thread, so the settings script's thread needs its own.
  install_script_hook(thread);
  bind_system(thread);
  bind_geometry(thread);
  bind_simulator(thread);
  bind_models(thread);
  // A failure has been logged by the runner; what the script built stands.
  return LuaHandler::runFile(thread, path.c_str());
}

int SimulationMain::Impl::runUserProgram() {
  EngineLockScope lock(engine_);
  // The user program runs on the main state.
  install_script_hook(LuaHandler::luaState());
  return program_(argc_, argv_);
}

SimulationMain::SimulationMain(UserProgram program, int argc, char** argv)
    : QThread(nullptr), pImpl(std::make_unique<Impl>(program, argc, argv)) {}

SimulationMain::~SimulationMain() = default;

void SimulationMain::requestStop() {
  request_script_stop();
  engine.requestStop();
  end_real_time_delays();
  interrupt_device_exchanges();
}

void SimulationMain::requestExit(int status) {
  int none = -1;
  // The first os.exit decides.
  if (pImpl->exitStatus_.compare_exchange_strong(none, status)) {
    requestStop();
    emit exitRequested(status);
  }
}

bool SimulationMain::failed() const { return pImpl->failed_; }

int SimulationMain::exitStatus() const { return pImpl->exitStatus_; }

void SimulationMain::run() {
  // An exception leaving run would end the process; the physics thread is
  // stopped and the end reported whatever the scripts did.
  try {
    {
      EngineLockScope lock(engine);
      install_exit(LuaHandler::luaState(), this);
    }
    pImpl->record(pImpl->loadSettings(std::string()));
    // A stop requested during the settings script: the physics thread and the
    // user program are not started while the window shuts the simulation down.
    if (!script_stop_requested()) {
      engine.start();
      pImpl->record(pImpl->runUserProgram());
    }
  } catch (const std::exception& e) {
    write_log("error: %s\n", e.what());
    pImpl->failed_ = true;
  }
  engine.terminate();
  std::fputs("simulation end.\n", stderr);
  pImpl->ends_.fetch_add(1, std::memory_order_release);
}

bool SimulationMain::wait(unsigned long msec) {
  const bool ended = QThread::wait(msec);
  pImpl->ends_.load(std::memory_order_acquire);
  return ended;
}

}  // namespace tarn
