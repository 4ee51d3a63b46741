#include <gtest/gtest.h>

#include <sys/stat.h>

#include <lua.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "Condition.h"
#include "DeviceManager.h"
#include "LuaHandler.h"
#include "ModelManager.h"
#include "MonitorModeHolder.h"
#include "SimulationEngine.h"
#include "SimulationMain.h"
#include "engine_state.h"
#include "run_support.h"
#include "system_delay.h"
#include "device_port_range.h"

namespace {

using tarn::LuaHandler;
using tarn::SimulationEngine;
using tarn::SimulationMain;

// What the user program saw; it runs in the simulation thread, the checks
// run after that thread has ended.
struct Seen {
  std::atomic<bool> called{false};
  std::atomic<bool> running{false};
  int argc = -1;
  char** argv = nullptr;
  bool lockHeld = false;
  int ticksDuringDelay = 0;
  std::string settingsFrom;
  double partial = 0;
  int result = -1;
};
Seen seen;

std::string global_text(lua_State* L, const char* name) {
  lua_getglobal(L, name);
  const char* text = lua_tostring(L, -1);
  std::string value = text ? text : "";
  lua_pop(L, 1);
  return value;
}

double global_number(lua_State* L, const char* name) {
  lua_getglobal(L, name);
  const double value = lua_tonumber(L, -1);
  lua_pop(L, 1);
  return value;
}

// Notes what the settings script left and whether simulated time runs.
int observing_program(int argc, char** argv) {
  seen.called = true;
  seen.argc = argc;
  seen.argv = argv;
  seen.lockHeld = SimulationEngine::isLockedByCurrentThread();
  lua_State* L = LuaHandler::luaState();
  seen.settingsFrom = global_text(L, "settings_from");
  seen.partial = global_number(L, "partial");
  SimulationEngine engine;
  const int before = engine.ticks();
  tarn::delay(5);
  seen.ticksDuringDelay = engine.ticks() - before;
  return 0;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The simulation thread with the working directory and HOME in a temporary
// folder. The engine, the Lua state and the run mode are process-wide: every
// case runs in a process of its own.
class SimulationRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getcwd(oldCwd_, sizeof oldCwd_), nullptr);
    // A run ends the engine for the process; a second one would also
    // register the simulator's classes again, which aborts.
    tarn_test::claim_engine();
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    home = dir.file("home");
    std::filesystem::create_directories(home + "/.tarnrc");
    setenv("HOME", home.c_str(), 1);
    tarn::MonitorModeHolder::object()->setMode(tarn::Simulation);
    // The port tests expect 9608 on free: the devices of the settings scripts
    // here take ports from a range spread by process id.
    tarn::leave_the_asserted_ports();
  }
  // The devices belong to the manager; the window deletes them once the
  // simulation thread has ended.
  void TearDown() override {
    SimulationEngine engine;
    engine.lock();
    tarn::DeviceManager().deleteAllDevices();
    engine.unlock();
    ASSERT_EQ(chdir(oldCwd_), 0);
  }

  // Runs the thread to its end and returns what it wrote on stderr.
  std::string simulate(SimulationMain::UserProgram program) {
    ::testing::internal::CaptureStderr();
    SimulationMain sim(program, 1, argv_);
    sim.start();
    finish(sim);
    return ::testing::internal::GetCapturedStderr();
  }

  static void finish(SimulationMain& sim) {
    if (!sim.wait(60000)) {
      ADD_FAILURE() << "the simulation thread did not end";
      sim.requestStop();
      if (!sim.wait(5000)) {
        // Destroying a running thread would abort with less to go on.
        std::_Exit(1);
      }
    }
  }

  std::string log() { return read_file(dir.file("error_log.txt")); }

  tarn_test::TempDir dir;
  std::string home;
  char arg0_[5] = "tarn";
  char* argv_[2] = {arg0_, nullptr};

 private:
  char oldCwd_[4096];
};

TEST_F(SimulationRun, IsAThreadWithAMetaObjectOfItsOwn) {
  SimulationMain sim(&observing_program, 1, argv_);
  EXPECT_STREQ(sim.metaObject()->className(), "tarn::SimulationMain");
  EXPECT_EQ(sim.qt_metacast("tarn::SimulationMain"), &sim);
  EXPECT_EQ(sim.qt_metacast("QThread"), static_cast<QThread*>(&sim));
  EXPECT_EQ(sim.parent(), nullptr);
  // Built, not started.
  EXPECT_FALSE(sim.isRunning());
  EXPECT_FALSE(seen.called);
}

struct SearchCase {
  const char* name;
  bool inWorkingDirectory;
  bool inHome;
  bool belowTilde;  // "./~/.tarnrc/simulation_settings.lua"
  bool directoryHere;
  bool homeUnset;
  const char* expectedFrom;  // "" when no settings script runs
  const char* expectedErr;
  friend void PrintTo(const SearchCase& c, std::ostream* os) { *os << c.name; }
};

class SettingsSearch : public SimulationRun, public ::testing::WithParamInterface<SearchCase> {};

TEST_P(SettingsSearch, FindsTheRightScriptAndRunsTheUserProgram) {
  const SearchCase& c = GetParam();
  if (c.inWorkingDirectory) {
    dir.write("simulation_settings.lua", "settings_from = 'here'\n");
  }
  if (c.directoryHere) {
    std::filesystem::create_directory(dir.file("simulation_settings.lua"));
  }
  if (c.inHome) {
    dir.write("home/.tarnrc/simulation_settings.lua", "settings_from = 'home'\n");
  }
  if (c.belowTilde) {
    std::filesystem::create_directories(dir.file("~/.tarnrc"));
    dir.write("~/.tarnrc/simulation_settings.lua", "settings_from = 'tilde'\n");
  }
  if (c.homeUnset) {
    unsetenv("HOME");
  }

  const std::string err = simulate(&observing_program);

  EXPECT_TRUE(seen.called);
  EXPECT_EQ(seen.argc, 1);
  EXPECT_EQ(seen.argv, argv_);
  EXPECT_TRUE(seen.lockHeld);
  EXPECT_EQ(seen.settingsFrom, c.expectedFrom);
  // The physics thread ran while the user program waited.
  EXPECT_GE(seen.ticksDuringDelay, 5);
  EXPECT_EQ(err.rfind(c.expectedErr, 0), 0u) << err;
  EXPECT_TRUE(ends_with(err, "simulation end.\n")) << err;
  // The end goes to stderr only; the log has everything else.
  EXPECT_EQ(log() + "simulation end.\n", err);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsSearch,
    ::testing::Values(
        SearchCase{"WorkingDirectoryFirst", true, true, false, false, false, "here", "simulation end.\n"},
        SearchCase{"HomeWhenNoneHere", false, true, false, false, false, "home", "simulation end.\n"},
        SearchCase{"HomeUnsetMeansADirectoryNamedTilde", false, true, true, false, true, "tilde",
                   "simulation end.\n"},
        SearchCase{"HomeUnsetAndNoTildeDirectory", false, true, false, false, true, "",
                   "no simulation_settings.lua file.\nsimulation end.\n"},
        SearchCase{"Neither", false, false, false, false, false, "",
                   "no simulation_settings.lua file.\nsimulation end.\n"},
        // Any entry of that name is the settings file; a directory fails to load.
        SearchCase{"DirectoryNamedLikeTheFile", false, true, false, true, false, "",
                   "error: cannot read ./simulation_settings.lua"}),
    [](const ::testing::TestParamInfo<SearchCase>& info) { return info.param.name; });

TEST_F(SimulationRun, FailingSettingsScriptIsLoggedAndTheRunGoesOn) {
  dir.write("simulation_settings.lua", "partial = 7\nerror('boom')\nsettings_from = 'not reached'\n");
  const std::string err = simulate(&observing_program);
  EXPECT_EQ(err, "error: ./simulation_settings.lua:2: boom\nsimulation end.\n");
  EXPECT_EQ(log(), "error: ./simulation_settings.lua:2: boom\n");
  EXPECT_TRUE(seen.called);
  EXPECT_EQ(seen.partial, 7);
  EXPECT_EQ(seen.settingsFrom, "");
  EXPECT_GE(seen.ticksDuringDelay, 5);
}

TEST_F(SimulationRun, FailingUserProgramStillStopsThePhysicsThread) {
  dir.write("simulation_settings.lua", "x = 1\n");
  dir.write("driveDemo.lua", "error('bad', 0)\n");
  const std::string err = simulate(&tarn::user_main);
  EXPECT_EQ(err, "error: bad\nsimulation end.\n");
  // Told to stop: a delay waiter is refused at once.
  SimulationEngine engine;
  tarn::Condition waiter;
  EXPECT_FALSE(engine.setDelayWaiter(waiter, 1));
}

int counting_program(int, char**) {
  lua_State* L = LuaHandler::luaState();
  SimulationEngine engine;
  // The lock is held here, so the tick and the count belong together.
  const int t0 = engine.ticks();
  const double c0 = global_number(L, "count");
  seen.result = LuaHandler::runString(L, "delay(50)");
  const int t1 = engine.ticks();
  const double c1 = global_number(L, "count");
  seen.partial = c1 - c0;
  seen.ticksDuringDelay = t1 - t0;
  seen.settingsFrom = c0 == t0 ? "every step" : "missed steps";
  return 0;
}

TEST_F(SimulationRun, EventFunctionsRunEverySimulatedMillisecondOfADelay) {
  dir.write("simulation_settings.lua",
            "count = 0\nDeviceManager():createEvent(function() count = count + 1 end, 'counter')\n");
  const std::string err = simulate(&counting_program);
  EXPECT_EQ(err, "simulation end.\n");
  EXPECT_EQ(seen.result, 0);
  EXPECT_GE(seen.ticksDuringDelay, 50);
  EXPECT_EQ(seen.partial, seen.ticksDuringDelay);
  EXPECT_EQ(seen.settingsFrom, "every step");
}

// A robot with the range finder on top and a wall ahead; the user script
// reaches both devices by name over their ports.
const char* const kWallWorld =
    "dm = DeviceManager()\n"
    "dm:createDevice('URG', 'UrgDevice', 'urg')\n"
    "dm:createDevice('DRIVE', 'DifferentialDrive', 'robot')\n"
    "dm:device('robot'):activate()\n"
    "dm:device('urg'):activate()\n"
    "dm:model('robot'):setPosition(Position(0, 0, deg(0)), nil, false)\n"
    "dm:model('urg'):setPosition(Position(0, 0, deg(0)), dm:model('robot'), true)\n"
    "urg_x = dm:model('urg'):position().x\n"
    "wall = Box(100, 2000, 400, 100.0)\n"
    "wall:setPosition(Position(1500, 0, deg(0)), nil, false)\n";

int reading_program(int argc, char** argv) {
  seen.result = tarn::user_main(argc, argv);
  return seen.result;
}

TEST_F(SimulationRun, UserScriptReadsTheSimulatedDevicesOverTheWire) {
  dir.write("simulation_settings.lua", kWallWorld);
  dir.write("driveDemo.lua",
            "local urg = mUrgDistance()\n"
            "local drive = mDifferentialDrive()\n"
            "assert(urg:connect('URG', 115200), urg:what())\n"
            "assert(drive:connect('DRIVE', 115200), drive:what())\n"
            "urg:requestData()\n"
            "assert(urg:receiveData(), urg:what())\n"
            "front = urg:at(urg:deg2index(0))\n"
            "x0 = drive:position(nil).x\n"
            "drive:followLine(Position(0, 0, deg(0)), nil)\n"
            "delay(1500)\n"
            "x1 = drive:position(nil).x\n"
            "drive:stop()\n"
            "true_x = DeviceManager():model('robot'):position().x\n"
            "sensor_x = DeviceManager():model('urg'):position().x\n");
  const std::string err = simulate(&reading_program);
  EXPECT_EQ(err, "simulation end.\n");
  EXPECT_EQ(seen.result, 0);

  SimulationEngine engine;
  engine.lock();
  lua_State* L = LuaHandler::luaState();
  const double urg_x = global_number(L, "urg_x");
  const double front = global_number(L, "front");
  const double x0 = global_number(L, "x0");
  const double x1 = global_number(L, "x1");
  const double true_x = global_number(L, "true_x");
  const double sensor_x = global_number(L, "sensor_x");
  engine.unlock();
  // The wall's near face is at 1450 mm; the noise is below 10 mm either way.
  EXPECT_NEAR(front, 1450 - urg_x, 11);
  EXPECT_NEAR(x0, 0, 5);
  // The firmware drove the body: its odometry and the body agree, and the
  // range finder fixed on top came along.
  EXPECT_GT(x1, 150);
  EXPECT_NEAR(true_x, x1, 50);
  EXPECT_NEAR(sensor_x - urg_x, true_x, 50);
}

TEST_F(SimulationRun, ExampleWorldRuns) {
  const std::filesystem::path examples = std::filesystem::path(__FILE__).parent_path() / "../../examples";
  std::filesystem::copy_file(examples / "simulation_settings.lua", dir.file("simulation_settings.lua"));
  std::filesystem::copy_file(examples / "driveDemo.lua", dir.file("driveDemo.lua"));
  // A rate set before the start stays in force: the example's seconds of
  // simulated time pass quicker.
  SimulationEngine engine;
  for (int i = 0; i < 3; ++i) {
    engine.moreFaster();
  }
  ::testing::internal::CaptureStdout();
  const std::string err = simulate(&reading_program);
  std::fflush(stdout);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(err, "simulation end.\n");
  EXPECT_EQ(seen.result, 0);
  EXPECT_NE(out.find("line     nearest ahead"), std::string::npos) << out;
  EXPECT_NE(out.find("rotate   nearest ahead"), std::string::npos) << out;
  EXPECT_NE(out.find("stopped  nearest ahead"), std::string::npos) << out;
}

int littering_program(int, char**) {
  lua_State* L = LuaHandler::luaState();
  seen.result = LuaHandler::runString(L,
                                      "for i = 1, 200 do\n"
                                      "  Box(10, 10, 10, 0.1):setPosition(Position(50 * i, -3000, deg(0)), nil, false)\n"
                                      "  local t = {} for j = 1, 50 do t[j] = {j} end\n"
                                      "  if i % 10 == 0 then delay(1) end\n"
                                      "end\n"
                                      "while made < 200 do delay(5) end\n"
                                      "collectgarbage()\n");
  seen.partial = global_number(L, "made");
  seen.ticksDuringDelay = static_cast<int>(tarn::ModelManager().models().size());
  return 0;
}

// Unreferenced boxes are freed by collections in both threads, the physics
// thread's inside event functions, while the world steps. They stand apart:
// a pile of boxes would only test the contact solver.
TEST_F(SimulationRun, CollectedBoxesLeaveTheWorldWhileItSteps) {
  dir.write("simulation_settings.lua",
            "made = 0\n"
            "DeviceManager():createEvent(function()\n"
            "  if made < 200 then\n"
            "    made = made + 1\n"
            "    Box(10, 10, 10, 0.1):setPosition(Position(50 * made, 3000, deg(0)), nil, false)\n"
            "  end\n"
            "  local t = {} for i = 1, 50 do t[i] = {i} end\n"
            "end, 'litter')\n");
  const std::string err = simulate(&littering_program);
  EXPECT_EQ(err, "simulation end.\n");
  EXPECT_EQ(seen.result, 0);
  EXPECT_EQ(seen.partial, 200);
  EXPECT_EQ(seen.ticksDuringDelay, 0) << "boxes left in the registry";
}

bool poll(const std::function<bool()>& condition) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > limit) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

struct StopCase {
  const char* name;
  const char* script;
  int result;  // of the runner; -1: either (a woken delay may let the script end)
  friend void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }
};

std::string stop_script;

int endless_program(int, char**) {
  seen.running = true;
  seen.result = LuaHandler::runString(LuaHandler::luaState(), stop_script.c_str());
  return seen.result;
}

class StopRequest : public SimulationRun, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopRequest, EndsTheUserScriptAndTheThread) {
  dir.write("simulation_settings.lua", "x = 1\n");
  stop_script = GetParam().script;
  ::testing::internal::CaptureStderr();
  SimulationMain sim(&endless_program, 1, argv_);
  sim.start();
  ASSERT_TRUE(poll([] { return seen.running.load(); }));
  sim.requestStop();
  const bool ended = sim.wait(5000);
  if (!ended) {
    finish(sim);
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ended);
  EXPECT_NE(seen.result, -1);
  if (GetParam().result != -1) {
    EXPECT_EQ(seen.result, GetParam().result);
    EXPECT_NE(err.find("error: "), std::string::npos) << err;
  }
  EXPECT_TRUE(ends_with(err, "simulation end.\n")) << err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StopRequest,
    ::testing::Values(StopCase{"BusyLoop", "while true do end", 1},
                      StopCase{"LongDelay", "delay(100000000)", -1},
                      StopCase{"DelayInALoop", "while true do delay(1) end", 1},
                      StopCase{"LoopThatCatchesErrors", "while true do pcall(function() while true do end end) end", 1},
                      StopCase{"LoopInACoroutine", "coroutine.wrap(function() while true do end end)()", 1}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return info.param.name; });

// Stopped while the settings script runs: neither the physics thread nor the
// user program starts.
TEST_F(SimulationRun, StopDuringTheSettingsScript) {
  dir.write("simulation_settings.lua", "io.open('started', 'w'):close()\nwhile true do end\n");
  ::testing::internal::CaptureStderr();
  SimulationMain sim(&observing_program, 1, argv_);
  sim.start();
  ASSERT_TRUE(poll([this] { return dir.exists("started"); }));
  sim.requestStop();
  const bool ended = sim.wait(5000);
  if (!ended) {
    finish(sim);
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ended);
  EXPECT_FALSE(seen.called);
  EXPECT_EQ(err.rfind("error: ", 0), 0u) << err;
  EXPECT_TRUE(ends_with(err, "simulation end.\n")) << err;
  EXPECT_EQ(SimulationEngine().ticks(), 0);
}

}  // namespace
