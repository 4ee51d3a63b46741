// Errors raised by the bindings read like Lua's own: the script's file and
// line first, then the call in the script's words. Through the robot
// program's runner, the settings script's, an event function and a script's
// own pcall.
#include <gtest/gtest.h>
#include <unistd.h>

#include <lua.hpp>
#include <luabind/luabind.hpp>
#include <stdexcept>
#include <string>

#include "Device.h"
#include "DeviceManager.h"
#include "LuaHandler.h"
#include "bind_differential_drive.h"
#include "bind_urg_distance.h"
#include "script_fixture.h"
#include "simulator_script_fixture.h"

namespace {

// Runs code with the working directory in dir.
class InDirectory {
 public:
  explicit InDirectory(const std::string& dir) {
    if (!getcwd(cwd_, sizeof cwd_)) cwd_[0] = '\0';
    ok_ = chdir(dir.c_str()) == 0;
  }
  ~InDirectory() {
    if (cwd_[0] && chdir(cwd_) != 0) ADD_FAILURE() << "cannot return to " << cwd_;
  }
  bool ok() const { return ok_; }

 private:
  char cwd_[4096];
  bool ok_ = false;
};

struct ProgramCase {
  const char* name;
  const char* script;
  const char* line;  // the whole first line on the error stream
  friend void PrintTo(const ProgramCase& c, std::ostream* os) { *os << c.name; }
};

class RobotProgramErrors : public tarn_test::ScriptTest, public ::testing::WithParamInterface<ProgramCase> {};

// Calls that users reported, run as a plain run runs driveDemo.lua: each was a
// luabind text with C++ names and no position.
TEST_P(RobotProgramErrors, NameTheScriptLineAndTheCall) {
  dir.write("driveDemo.lua", GetParam().script);
  int result = -1;
  std::string err;
  {
    InDirectory in(dir.path());
    ASSERT_TRUE(in.ok());
    ::testing::internal::CaptureStderr();
    result = tarn::user_main(0, nullptr);
    err = ::testing::internal::GetCapturedStderr();
  }
  EXPECT_EQ(result, 1);
  EXPECT_EQ(err, std::string("error: ") + GetParam().line + "\n");
  EXPECT_EQ(dir.read("error_log.txt"), err);
}

INSTANTIATE_TEST_SUITE_P(
    Reported, RobotProgramErrors,
    ::testing::Values(
        ProgramCase{
            "RotateWithANumber", "local drive = mDifferentialDrive()\n\ndrive:rotate(90, nil)\n",
            "driveDemo.lua:3: mDifferentialDrive:rotate(angle, frame or nil): argument #1 (angle) must be "
            "an Angle, got number"},
        ProgramCase{"PositionWithAString", "p = Position(\"zero\", 0, deg(0))\n",
                    "driveDemo.lua:1: Position(x, y, angle): argument #1 (x) must be a number, got string"},
        ProgramCase{
            "BaudRateAsText", "local urg = mUrgDistance()\nurg:connect(\"ttyACM0\", \"115200\")\n",
            "driveDemo.lua:2: mUrgDistance:connect(device name, baud rate): argument #2 (baud rate) must "
            "be a number, got string"},
        ProgramCase{"AtBeforeAScan", "local urg = mUrgDistance()\nprint(urg:at(5000))\n",
                    "driveDemo.lua:2: at: index 5000 is beyond the last scan"},
        ProgramCase{"MethodCalledWithADot", "local drive = mDifferentialDrive()\ndrive.stop()\n",
                    "driveDemo.lua:2: mDifferentialDrive:stop(): the object before ':' must be a "
                    "mDifferentialDrive, got none"},
        ProgramCase{"TooFewArguments", "local drive = mDifferentialDrive()\nlocal p = drive:position()\n",
                    "driveDemo.lua:2: mDifferentialDrive:position(frame or nil): takes 1 argument, got 0"},
        ProgramCase{"NaNPose", "local p = Position(0, 0, deg(0))\np.x = 0/0\n",
                    "driveDemo.lua:2: Position.x must be a number of millimetres from -1e9 to 1e9, got nan"}),
    [](const ::testing::TestParamInfo<ProgramCase>& info) { return info.param.name; });

using ScriptErrors = tarn_test::ScriptTest;

// A script that catches the error sees the same text as the log would.
TEST_F(ScriptErrors, PcallInTheScriptGetsThePositionedText) {
  ASSERT_EQ(error_of("local drive = mDifferentialDrive()\n"
                     "ok, message = pcall(function()\n"
                     "  drive:spin(3)\n"
                     "end)\n"
                     "ok2, message2 = pcall(Position, 1, 2)\n"),
            "");
  EXPECT_EQ(value_of("ok"), "false");
  EXPECT_EQ(value_of("message"),
            "test:3: mDifferentialDrive:spin(angular velocity): argument #1 (angular velocity) must be an "
            "Angle, got "
            "number");
  // Called from pcall itself: the position is that of the pcall.
  EXPECT_EQ(value_of("message2"), "test:5: Position(x, y, angle): takes 3 arguments, got 2");
}

// A bound function whose own call into Lua fails: the script sees the inner
// error as the host's handler left it, not a text about luabind.
void call_back(const luabind::object& f) { luabind::call_function<void>(f); }
void throw_plain(int kind) {
  if (kind == 1) throw std::runtime_error("plain failure");
  throw 42;
}

TEST_F(ScriptErrors, ExceptionsOfBoundFunctionsKeepTheirTextAfterThePosition) {
  luabind::module(L)[luabind::def("callBack", &call_back), luabind::def("throwPlain", &throw_plain)];
  ASSERT_EQ(error_of("ok, inner = pcall(callBack, function() error('inner failure') end)\n"
                     "ok, plain = pcall(function()\n"
                     "  throwPlain(1)\n"
                     "end)\n"
                     "ok, other = pcall(throwPlain, 2)\n"),
            "");
  EXPECT_EQ(value_of("inner"), "[C]:-1(global error) test:1: inner failure");
  EXPECT_EQ(value_of("plain"), "test:3: plain failure");
  // Not a standard exception: luabind's own words, still a Lua error.
  EXPECT_NE(value_of("other"), "");
  EXPECT_EQ(error_of("x = 1"), "");
}

// Wrong calls of every kind on every class: each is a Lua error at the
// script's line, and none shows a C++ name.
class NoCppNames : public tarn_test::SimulatorScript, public ::testing::WithParamInterface<const char*> {};

TEST_P(NoCppNames, InAnyMismatch) {
  tarn::bind_differential_drive(L);
  tarn::bind_urg_distance(L);
  ASSERT_EQ(
      run("dm = DeviceManager() cam = CameraViewManager() box = Box(10, 10, 10, 1.0)\n"
          "drive = mDifferentialDrive() urg = mUrgDistance() t = CycleTimer() p = Position(0, 0, deg(0))"),
      "");
  const std::string error = run(GetParam());
  EXPECT_EQ(error.rfind("test:1: ", 0), 0u) << error;
  for (const char* word : {"std::", "luabind", "custom [", "const&", "tarn::", "No matching", "candidates",
                           "__init", "<unknown>", "long", "double", "char"}) {
    EXPECT_EQ(error.find(word), std::string::npos) << word << " in " << error;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Calls, NoCppNames,
    ::testing::Values("rad('x')", "deg()", "Position(1, 2, 0.5)", "Rect(1, 2, 3)", "fPoint(1, 2, 3)",
                      "p.angle = 3", "p.y = {}", "p:deg(1)", "t:setStrictCycle(1)", "delay('5')", "ticks(1)",
                      "CycleTimer(1)", "drive:followLine(Point(1, 2), nil)",
                      "drive:followCircle(Point(1, 2), 'r', nil)", "drive:connect('x')", "urg:deg2index('a')",
                      "urg.at(1)", "box:setPosition(Position(1, 2, deg(0)))",
                      "box:setPosition(Position(1, 2, deg(0)), dm, false)", "box:setPosition(p, nil, 0)",
                      "Box(1, 2, 3)", "Cylinder('1', 2, 3)", "dm:createDevice('a', 'UrgDevice')",
                      "dm:device(1)", "dm:model()", "dm:createEvent(print)", "cam:setScale('2')",
                      "cam:setView(0, 0, 5, 0, 0, 0)", "cam.setScale(2)", "DeviceManager(1)",
                      "dm:createDevice(nil, 'UrgDevice', 'a')"));

// The settings script is run by the runner with its path as the chunk name;
// its errors are reported under that name, as Lua's own are.
using SettingsErrors = tarn_test::SimulatorScript;

TEST_F(SettingsErrors, NameTheSettingsScript) {
  dir.write("simulation_settings.lua",
            "local dm = DeviceManager()\n"
            "obstacles = { Box(100, 100, 100, 1.0) }\n"
            "obstacles[1]:setPosition(Position(0, 0, deg(0)), nil, 'no')\n");
  std::string err;
  {
    InDirectory in(dir.path());
    ASSERT_TRUE(in.ok());
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(tarn::LuaHandler::runFile(L, "./simulation_settings.lua"), 1);
    err = ::testing::internal::GetCapturedStderr();
  }
  EXPECT_EQ(err,
            "error: ./simulation_settings.lua:3: Box:setPosition(pose, parent or nil, attach): argument #3 "
            "(attach) "
            "must be a boolean, got string\n");
}

// An event function runs under the host's handler, which puts the position
// of the raising function (here the binding itself, a C function) in front;
// the message after it names the script's line.
TEST_F(SettingsErrors, InAnEventFunctionNameTheEventsLine) {
  ASSERT_EQ(run("dm = DeviceManager()\n"
                "dm:createEvent(function()\n"
                "  local b = Box(100, 100, 100, 1.0)\n"
                "  b:setPosition(Position(500, 0, rad(0/0)), nil, false)\n"
                "end, 'e')\n"),
            "");
  tarn::Device* event = tarn::DeviceManager().device("e");
  ASSERT_NE(event, nullptr);
  ::testing::internal::CaptureStderr();
  event->execute();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(
      err.find(" test:4: rad(radians): argument #1 (radians) must be a number of radians from -1e6 to 1e6, "
               "got nan\n"),
      std::string::npos)
      << err;
  EXPECT_EQ(err.find("std::"), std::string::npos) << err;
  EXPECT_EQ(run("still = 1"), "");
}

}  // namespace
