#include "SimulationMain.h"

#include <lua.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "LuaHandler.h"
#include "ScriptLock.h"
#include "bind_geometry.h"
#include "bind_models.h"
#include "bind_simulator.h"
#include "bind_system.h"
#include "log.h"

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

  Impl(UserProgram program, int argc, char** argv) : program_(program), argc_(argc), argv_(argv) {}

  void loadSettings(const std::string& fileName);
  void runUserProgram();
};

void SimulationMain::Impl::loadSettings(const std::string& fileName) {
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
      return;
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
  LuaHandler::runFile(thread, path.c_str());
}

void SimulationMain::Impl::runUserProgram() {
  EngineLockScope lock(engine_);
  // The user program runs on the main state.
  install_script_hook(LuaHandler::luaState());
  program_(argc_, argv_);
}

SimulationMain::SimulationMain(UserProgram program, int argc, char** argv)
    : QThread(nullptr), pImpl(std::make_unique<Impl>(program, argc, argv)) {}

SimulationMain::~SimulationMain() = default;

void SimulationMain::requestStop() {
  request_script_stop();
  // Wakes a delay that is waiting now; the thread ends through its own path.
  engine.terminate();
}

void SimulationMain::run() {
  // An exception leaving run would end the process; the physics thread is
  // stopped and the end reported whatever the scripts did.
  try {
    pImpl->loadSettings(std::string());
    // A stop requested during the settings script: the physics thread and the
    // user program are not started while the window shuts the simulation down.
    if (!script_stop_requested()) {
      engine.start();
      pImpl->runUserProgram();
    }
  } catch (const std::exception& e) {
    write_log("error: %s\n", e.what());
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
