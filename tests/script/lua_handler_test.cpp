/*
 * Runs the Lua host through its error handler, threads, script runners, search path and robot
 * program, checking both the status returned and the exact text reported. The fixture points the
 * log at a file in the case's own directory, loads scripts under a fixed chunk name and catches
 * errors that come through luabind. The parameterised cases send failing functions down that path;
 * the other cases call the runners or the handler directly. The last two run a whole robot script
 * against fake devices, first on pseudo-terminals, then by name with the engine lock held. Scripts
 * leave their results in Lua globals, which a final assert run in the same state checks.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <lua.hpp>
#include <luabind/luabind.hpp>

#include <string>

#include "LuaHandler.h"
#include "MonitorModeHolder.h"
#include "ScriptLock.h"
#include "SimulationEngine.h"
#include "bind_geometry.h"
#include "bind_system.h"
#include "device_peers.h"
#include "log.h"
#include "process_state.h"
#include "run_support.h"

namespace {

using tarn::LuaHandler;

// Both SetUp functions pass this same text, so the mark and the claim refer to one resource.
const char* const kLogFile = "The log file (the first message opens it for good)";

// The Lua state and the log are process-wide; every case runs in its own
// process.
class LuaHost : public ::testing::Test {
 protected:
  void SetUp() override {
    // Any case may write the first message, which keeps the file for good.
    tarn_test::use_up(kLogFile);
    tarn::set_log_file(dir.file("error_log.txt").c_str());
  }

  // Loads a chunk named "settings" on the state, as the settings script is.
  void load(lua_State* L, const std::string& code) {
    // The leading '=' makes Lua use the rest as the chunk name unchanged, so positions read
    // "settings:3" and not [string "..."]:3.
    ASSERT_EQ(luaL_loadbuffer(L, code.data(), code.size(), "=settings"), LUA_OK);
    // A failed ASSERT leaves only this helper: the test is marked as failed, but its body goes on
    // after the call.
    ASSERT_EQ(lua_pcall(L, 0, 0, 0), LUA_OK);
  }

  // Calls a global function through luabind, as the event devices do, and
  // returns the error value the caller receives.
  std::string call_failing(lua_State* L, const char* function) {
    // luabind leaves the error value on the stack when it throws. The height is taken here and
    // restored at the end, after the text has been copied, because the pointer from lua_tostring
    // is not to be used once the value is popped.
    const int top = lua_gettop(L);
    std::string received;
    try {
      luabind::call_function<void>(L, function);
      // A fatal ASSERT cannot be used in a function that returns a value, so a call that succeeds
      // is recorded here and the helper returns an empty string.
      ADD_FAILURE() << function << " did not fail";
    } catch (const luabind::error& e) {
      lua_State* es = e.state();
      // lua_tostring gives null for a value that is neither a string nor a number, and a
      // std::string must not be built from null.
      received = lua_tostring(es, -1) ? lua_tostring(es, -1) : "<not text>";
    }
    lua_settop(L, top);
    return received;
  }

  tarn_test::TempDir dir;
};

// The script must define a global function named event. The expected text is the whole message
// without the newline that the error stream and the log add.
struct HandlerCase {
  const char* name;
  const char* script;
  const char* expected;
  // Makes gtest print the case name in place of the bytes of the struct.
  friend void PrintTo(const HandlerCase& c, std::ostream* os) { *os << c.name; }
};

// Reads back the log file of its own folder.
class ErrorPosition : public LuaHost, public ::testing::WithParamInterface<HandlerCase> {
 protected:
  // The claim comes before the base SetUp, which marks the same log file as used up; the other way
  // round, it would follow this case's own mark.
  void SetUp() override {
    tarn_test::claim_once(kLogFile);
    LuaHost::SetUp();
  }
};

// One failure must give the same text in three places: the error value the caller receives, the
// error stream and the log file. The log is compared as a whole, so a single further message in it
// would fail the case.
TEST_P(ErrorPosition, IsPrefixedAndLogged) {
  lua_State* L = tarn::init_luabind();
  load(L, GetParam().script);
  ::testing::internal::CaptureStderr();
  const std::string received = call_failing(L, "event");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(received, GetParam().expected);
  EXPECT_EQ(err, std::string(GetParam().expected) + "\n");
  EXPECT_EQ(dir.read("error_log.txt"), err);
}

// The handler puts the position of the raising function first, then its kind and name if Lua knows
// them, then the message. In ErrorItself the raising function is error, a C function, hence
// "[C]:-1(global error)"; "settings:2:" was already put into the message by error. In
// NamedGlobalFunction, inner is called as a statement because a tail call would lose its name.
INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorPosition,
    ::testing::Values(
        HandlerCase{"DirectErrorHasNoName",
                    "function event()\n  local t = nil\n  return t.x\nend\n",
                    "settings:3 settings:3: attempt to index local 't' (a nil value)"},
        HandlerCase{"NamedGlobalFunction",
                    "function inner()\n  local n\n  return n + 1\nend\n"
                    "function event() inner() end\n",
                    "settings:3(global inner) settings:3: attempt to perform arithmetic on local 'n' "
                    "(a nil value)"},
        HandlerCase{"ErrorItself", "function event()\n  error('boom')\nend\n",
                    "[C]:-1(global error) settings:2: boom"},
        HandlerCase{"NonTextValue", "function event()\n  error({})\nend\n",
                    "[C]:-1(global error) (error object is a table value)"},
        HandlerCase{"FailingToString",
                    "function event()\n  error(setmetatable({}, {__tostring = function() error('no') end}))\nend\n",
                    "[C]:-1(global error) (error object is a table value)"},
        HandlerCase{"ValueWithToString",
                    "function event()\n  error(setmetatable({}, {__tostring = function() return 'custom' end}))\nend\n",
                    "[C]:-1(global error) custom"}),
    [](const ::testing::TestParamInfo<HandlerCase>& info) { return info.param.name; });

TEST_F(LuaHost, HandlerWithoutStackLevelStillReturnsTheMessage) {
  lua_State* L = tarn::init_luabind();
  // A fresh thread has no running function, so the handler finds no stack level and must fall back
  // to "?:-1".
  lua_State* thread = LuaHandler::newThread(L);
  lua_pushstring(thread, "lost");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(tarn::pcall_error_handler(thread), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "?:-1 lost\n");
  EXPECT_STREQ(lua_tostring(thread, -1), "?:-1 lost");
  // The new message takes the place of the old one: one value in, one value out, matching the
  // returned count of 1.
  EXPECT_EQ(lua_gettop(thread), 1);
}

TEST_F(LuaHost, SetUpOnAThreadServesTheMainStateAndHappensOnce) {
  lua_State* main_state = LuaHandler::luaState();
  lua_State* thread = LuaHandler::newThread(main_state);
  // The first set-up is made through a thread. Each call returns the state it was given, or the
  // main state when given none.
  EXPECT_EQ(tarn::init_luabind(thread), thread);
  EXPECT_EQ(luabind::get_pcall_callback(), &tarn::pcall_error_handler);
  EXPECT_EQ(tarn::init_luabind(), main_state);
  lua_State* other = LuaHandler::newThread(main_state);
  EXPECT_EQ(tarn::init_luabind(other), other);
  EXPECT_EQ(luabind::get_pcall_callback(), &tarn::pcall_error_handler);

  // The registry is shared: a class registered on the thread is seen by the
  // main state.
  struct Thing {
    int value() const { return 7; }
  };
  luabind::module(thread)[luabind::class_<Thing>("Thing").def(luabind::constructor<>()).def("value", &Thing::value)];
  // runString returns 0 on success and 1 on failure, so an assert inside the script becomes a
  // check here.
  EXPECT_EQ(LuaHandler::runString(main_state, "assert(Thing():value() == 7)"), 0);
}

TEST_F(LuaHost, ThreadsShareGlobals) {
  lua_State* L = LuaHandler::luaState();
  const int top = lua_gettop(L);
  lua_State* thread = LuaHandler::newThread(L);
  EXPECT_EQ(lua_gettop(L), top + 1);  // the thread stays referenced
  LuaHandler::setVariable(thread, "answer", 42);
  EXPECT_EQ(LuaHandler::runString(L, "assert(answer == 42)"), 0);
}

TEST_F(LuaHost, RunnersReportFailuresAndKeepTheStack) {
  lua_State* L = LuaHandler::luaState();
  const int top = lua_gettop(L);
  ::testing::internal::CaptureStderr();
  // The three returned values must be dropped; the stack height compared below would show them.
  EXPECT_EQ(LuaHandler::runString(L, "return 1, 2, 3"), 0);
  // Level 0 stops error from adding a position, which keeps the reported text exactly "bad".
  EXPECT_EQ(LuaHandler::runString(L, "error('bad', 0)"), 1);
  EXPECT_EQ(LuaHandler::runString(L, "this is not lua"), 1);
  EXPECT_EQ(LuaHandler::runFile(L, dir.file("missing.lua").c_str()), 1);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(lua_gettop(L), top);
  // rfind with position 0 matches only at the start, so this is a prefix test; the rest of the
  // syntax message is left open.
  EXPECT_EQ(err.rfind("error: bad\nerror: [string \"this is not lua\"]:1:", 0), 0u) << err;
  EXPECT_NE(err.find("error: cannot open " + dir.file("missing.lua") + ": No such file or directory\n"),
            std::string::npos)
      << err;
  // The state stays usable after a failure.
  EXPECT_EQ(LuaHandler::runString(L, "x = 1"), 0);
}

TEST_F(LuaHost, RunnerSurvivesAFailingToString) {
  lua_State* L = LuaHandler::luaState();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(LuaHandler::runString(L, "error(setmetatable({}, {__tostring = function() error('no') end}))"), 1);
  // This __tostring succeeds but returns a table, which is no text either, so the report falls
  // back to the type just as it does when __tostring raises.
  EXPECT_EQ(LuaHandler::runString(L, "error(setmetatable({}, {__tostring = function() return {} end}))"), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "error: (error object is a table value)\nerror: (error object is a table value)\n");
}

TEST_F(LuaHost, AddPathSetsThePathAsData) {
  lua_State* L = LuaHandler::luaState();
  // The quotes and the closing bracket would end a Lua string literal if the path were pasted into
  // source text, and os.exit would then end the test process. The exact match below also shows
  // that the path holds just the added entries, in order, each followed by ';'.
  LuaHandler::addPath(L, "/a'b\"]]..os.exit(3)--/?.lua");
  LuaHandler::addPath(L, "/second/?.lua");
  lua_getglobal(L, "package");
  lua_getfield(L, -1, "path");
  EXPECT_STREQ(lua_tostring(L, -1), "/a'b\"]]..os.exit(3)--/?.lua;/second/?.lua;");
  lua_pop(L, 2);
}

TEST_F(LuaHost, UserMainRunsTheScriptOfTheWorkingDirectory) {
  dir.write("driveDemo.lua", "ran = true\nreturn 'value'\n");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  EXPECT_EQ(tarn::user_main(0, nullptr), 0);
  // The same name now holds a failing script, so the second run must read the file again. Until
  // the directory is restored the checks are EXPECTs, since a failing ASSERT would skip the way
  // back.
  dir.write("driveDemo.lua", "error('again', 0)\n");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(tarn::user_main(0, nullptr), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "error: again\n");
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(LuaHandler::runString(LuaHandler::luaState(), "assert(ran)"), 0);
}

}  // namespace

namespace {

// A plain run of a whole robot script against the byte-level fakes of both
// devices on pseudo-terminals; the timing and geometry groups are there as
// in a simulator run.
TEST_F(LuaHost, UserMainDrivesBothDevicesInAPlainRun) {
  tarn_test::PtyLink sensor_pty;
  tarn_test::PtyLink drive_pty;
  ASSERT_TRUE(sensor_pty.ok() && drive_pty.ok());
  tarn_test::SensorPeer sensor(sensor_pty);
  tarn_test::ControllerPeer controller(drive_pty);
  // These two values come back through drive:position as x = 250 and y = 40 in the final assert.
  controller.setRegister(0x54, 4, 250);
  controller.setRegister(0x58, 4, 40);

  // What the settings loader registers on its thread stays as it is.
  lua_State* L = tarn::init_luabind();
  lua_State* settings = LuaHandler::newThread(L);
  tarn::bind_system(settings);
  tarn::bind_geometry(settings);
  // Keeps the classes as first registered; the script later compares them with the globals by
  // identity, so registering them again would make same false.
  load(settings, "settings_classes = { CycleTimer, Position, delay }\n");
  // The terminal paths are known only at run time, so they reach the script as globals.
  lua_pushstring(L, sensor_pty.path().c_str());
  lua_setglobal(L, "URG_PATH");
  lua_pushstring(L, drive_pty.path().c_str());
  lua_setglobal(L, "DRIVE_PATH");

  dir.write("driveDemo.lua",
            "local urg = mUrgDistance()\n"
            "local drive = mDifferentialDrive()\n"
            "if not urg:connect(URG_PATH, 115200) then error(urg:what()) end\n"
            "if not drive:connect(DRIVE_PATH, 115200) then error(drive:what()) end\n"
            "local timer = CycleTimer()\n"
            "timer:setCycleMsec(5)\n"
            "for i = 1, 2 do\n"
            "  urg:requestData()\n"
            "  assert(urg:receiveData())\n"
            "  front = urg:at(urg:deg2index(0))\n"
            "  delay(timer:waitMsec())\n"
            "end\n"
            "local pose = drive:position(nil)\n"
            "x, y = pose.x, pose.y\n"
            "drive:followLine(Position(pose.x, pose.y, deg(90)), nil)\n"
            "drive:stop()\n"
            "urg:disconnect()\n"
            "same = settings_classes[1] == CycleTimer and settings_classes[2] == Position\n"
            "  and settings_classes[3] == delay\n");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  // Both results are kept and checked only after the directory has been restored.
  const int first = tarn::user_main(0, nullptr);
  // A second run in the same process registers nothing again. The first
  // run's devices hold their ports until they are collected.
  lua_gc(L, LUA_GCCOLLECT, 0);
  const int second = tarn::user_main(0, nullptr);
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(first, 0) << dir.read("error_log.txt");
  EXPECT_EQ(second, 0) << dir.read("error_log.txt");
  EXPECT_EQ(LuaHandler::runString(L, "assert(front == 1384 and x == 250 and y == 40 and same)"), 0);
  const std::string sent = sensor.bytes();
  size_t scans = 0;
  for (size_t at = sent.find("GD0044072501\n"); at != std::string::npos;
       at = sent.find("GD0044072501\n", at + 1)) {
    ++scans;
  }
  // Two passes of the loop in each of two runs give 2 * 2 = 4 requests, so a run that stopped
  // early or asked twice would show here.
  EXPECT_EQ(scans, 4u);
}

}  // namespace

namespace {

// Blocks the replying peer until the engine lock is free. The script's side must therefore let go
// of the lock while it waits for an answer, or no reply would come.
void take_engine_lock_once() {
  tarn::SimulationEngine engine;
  engine.lock();
  engine.unlock();
}

// A simulator run as the simulation thread makes it: the mode set first, the
// hook installed and the engine lock held around the script. The devices are
// found by name on loopback and answer only under the engine lock, as the
// simulated ones do in the physics thread.
TEST_F(LuaHost, UserMainReachesSimulatedDevicesByName) {
  tarn::MonitorModeHolder::object()->setMode(tarn::Simulation);
  tarn_test::TcpLink sensor_link("front");
  tarn_test::TcpLink drive_link("robot");
  ASSERT_TRUE(sensor_link.ok() && drive_link.ok());
  tarn_test::SensorPeer sensor(sensor_link);
  tarn_test::ControllerPeer controller(drive_link);
  sensor.setBeforeReply(take_engine_lock_once);
  controller.setBeforeReply(take_engine_lock_once);
  controller.setRegister(0x54, 4, 321);

  // No link is named 'rear', so that connect must return false and not raise; the script then goes
  // on with the two names that exist.
  dir.write("driveDemo.lua",
            "local urg = mUrgDistance()\n"
            "local drive = mDifferentialDrive()\n"
            "assert(not mUrgDistance():connect('rear', 115200))\n"
            "assert(urg:connect('front', 115200), urg:what())\n"
            "assert(drive:connect('robot', 115200), drive:what())\n"
            "urg:requestData()\n"
            "assert(urg:receiveData())\n"
            "front = urg:at(urg:deg2index(0))\n"
            "x = drive:position(nil).x\n"
            "drive:stop()\n");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  lua_State* L = tarn::init_luabind();
  tarn::install_script_hook(L);
  tarn::SimulationEngine engine;
  // Held across the whole run, as the peers' replies depend on it being released in between. The
  // result is checked only after the unlock, so a failing script does not leave the lock taken.
  engine.lock();
  const int result = tarn::user_main(0, nullptr);
  engine.unlock();
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(result, 0) << dir.read("error_log.txt");
  EXPECT_EQ(LuaHandler::runString(L, "assert(front == 1384 and x == 321)"), 0);
}

}  // namespace
