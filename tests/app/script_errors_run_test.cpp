// The whole program from outside: the errors that scripts make in the
// bindings are reported with the script's file and line and in the script's
// words, in a plain run and in a simulator run (the settings script, an event
// function, the robot program), and values the physics world would abort on
// are script errors that leave the run going.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "gui_support.h"
#include "run_support.h"
#include "misbehaving_support.h"
#include "spawn_support.h"

namespace {

using tarn_test::run_program;
using tarn_test::Spawned;
using tarn_test::TempDir;

// The program beside this test in the build tree, unless the build names it.
std::string tarn_executable() {
#ifdef TARN_EXECUTABLE
  return TARN_EXECUTABLE;
#else
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "../../app/tarn")
      .lexically_normal();
#endif
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

struct PlainCase {
  const char* name;
  const char* script;
  const char* line;
  friend void PrintTo(const PlainCase& c, std::ostream* os) { *os << c.name; }
};

class PlainRunErrors : public ::testing::TestWithParam<PlainCase> {};

TEST_P(PlainRunErrors, FirstLineNamesTheScriptLineAndTheCall) {
  ASSERT_EQ(access(tarn_executable().c_str(), X_OK), 0) << tarn_executable();
  TempDir work;
  work.write("driveDemo.lua", GetParam().script);
  const tarn_test::RunResult r = run_program(tarn_executable(), {}, work.path(), 20000);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(first_line(r.err), std::string("error: ") + GetParam().line) << r.err;
  EXPECT_EQ(work.read("error_log.txt"), r.err);
}

INSTANTIATE_TEST_SUITE_P(
    Reported, PlainRunErrors,
    ::testing::Values(
        PlainCase{
            "RotateWithANumber", "local drive = mDifferentialDrive()\ndrive:rotate(90, nil)\n",
            "driveDemo.lua:2: mDifferentialDrive:rotate(angle, frame or nil): argument #1 (angle) must be an "
            "Angle, got number"},
        PlainCase{"PositionWithAString", "-- a pose\nlocal p = Position(\"zero\", 0, deg(0))\n",
                  "driveDemo.lua:2: Position(x, y, angle): argument #1 (x) must be a number, got string"},
        PlainCase{
            "BaudRateAsText", "local urg = mUrgDistance()\nurg:connect(\"ttyACM0\", \"115200\")\n",
            "driveDemo.lua:2: mUrgDistance:connect(device name, baud rate): argument #2 (baud rate) must be "
            "a number, got string"},
        PlainCase{"AtBeforeAScan", "local urg = mUrgDistance()\n\n\nprint(urg:at(5000))\n",
                  "driveDemo.lua:4: at: index 5000 is beyond the last scan"},
        PlainCase{
            "HugePose", "local p = Position(1e300, 0, deg(0))\n",
            "driveDemo.lua:1: Position(x, y, angle): argument #1 (x) must be a number of millimetres from "
            "-1e9 to 1e9, got 1e+300"}),
    [](const ::testing::TestParamInfo<PlainCase>& info) { return info.param.name; });

// A real simulator run on a display of the test's own.
class SimulatorRunErrors : public tarn_test::MisbehavingRun {};

// No devices, so no device ports: bodies at the bounds of the accepted range
// step while the scripts fail one after the other, each with its own line.
TEST_F(SimulatorRunErrors, SettingsEventAndProgramErrorsNameTheirScripts) {
  work.write("simulation_settings.lua",
             "local dm = DeviceManager()\n"
             "far = { Box(100, 100, 100, 1.0), Cylinder(1e9, 100, 1.0) }\n"
             "far[1]:setPosition(Position(1e9, -1e9, rad(1e6)), nil, false)\n"
             "far[2]:setPosition(Position(-1e9, 1e9, deg(0)), nil, false)\n"
             "local fired = false\n"
             "dm:createEvent(function()\n"
             "  if fired then return end\n"
             "  fired = true\n"
             "  CameraViewManager():setScale(0/0)\n"
             "end, 'once')\n"
             "near = Box(100, 100, 100, 1.0)\n"
             "near:setPosition(Position(500, 0, rad(0/0)), nil, false)\n");
  work.write("driveDemo.lua",
             "delay(100)\n"
             "local p = far[1]:position()\n"
             "io.stderr:write('far box at ', p.x, ' ', p.y, '\\n')\n"
             "local drive = mDifferentialDrive()\n"
             "drive:rotate(90, nil)\n");
  Spawned tarn(tarn_executable(), {"-s"}, work.path());
  const std::string window = findWindow(tarn);
  ASSERT_FALSE(window.empty()) << tarn.err();
  ASSERT_TRUE(tarn.waitForError("simulation end.\n", 60000)) << tarn.err();
  press(window, "ctrl+q");
  EXPECT_EQ(tarn.waitExit(5000), 1) << tarn.err();

  std::string err = tarn.err();
  // Qt's own notes about the environment come first.
  const std::string first = "error: ./simulation_settings.lua:12: ";
  ASSERT_NE(err.find(first), std::string::npos) << err;
  err = err.substr(err.find(first));
  EXPECT_EQ(
      err,
      "error: ./simulation_settings.lua:12: rad(radians): argument #1 (radians) must be a number of radians "
      "from -1e6 to 1e6, got nan\n"
      "[C]:-1(method setScale) ./simulation_settings.lua:9: CameraViewManager:setScale(scale): argument #1 "
      "(scale) must be a finite number, got nan\n"
      "far box at 1000000000 -1000000000\n"
      "error: driveDemo.lua:5: mDifferentialDrive:rotate(angle, frame or nil): argument #1 (angle) must be "
      "an "
      "Angle, got number\n"
      "simulation end.\n");
  const std::string log = work.read("error_log.txt");
  EXPECT_NE(log.find("./simulation_settings.lua:9: CameraViewManager:setScale(scale)"), std::string::npos)
      << log;
}

}  // namespace
