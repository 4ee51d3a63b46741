// Every number a script hands to a binding is checked before it is converted
// or reaches a model: NaN, the infinities and values past the documented
// bounds are script errors that name the call and the argument, and the run
// goes on. Values at the bounds are accepted, and the physics world steps
// with bodies placed there.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "CameraViewManager.h"
#include "ModelManager.h"
#include "ScriptArgs.h"
#include "bind_differential_drive.h"
#include "bind_urg_distance.h"
#include "script_fixture.h"
#include "simulator_script_fixture.h"

namespace {

// One number argument of one binding. "@" in the code stands for the value.
struct ValueCase {
  const char* name;
  const char* code;
  const char* call;        // the call's text in the message
  const char* argument;    // the argument's text in the message
  const char* beyond;      // the smallest refused value past the upper bound
  const char* bound;       // the largest accepted value, or null when trying it would wait or act
  bool anyFinite = false;  // every finite value is accepted (the zoom is clamped instead)
  friend void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.name; }
};

std::string with_value(const char* code, const std::string& value) {
  std::string text = code;
  for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + value.size())) {
    text.replace(at, 1, "(" + value + ")");
  }
  return text;
}

// Runs the case with each refused value through run, then refused() to see
// that nothing changed, then the bound.
template <class Run>
void check_case(const ValueCase& c, Run run, void (*refused_done)() = nullptr) {
  std::vector<std::string> refused = {"0/0", "1/0", "-1/0", c.beyond};
  if (!c.anyFinite) refused.insert(refused.end(), {"1e300", "-1e300"});
  for (const std::string& value : refused) {
    const std::string code = with_value(c.code, value);
    const std::string error = run(code);
    EXPECT_EQ(error.rfind("test:1: ", 0), 0u) << code << "\n" << error;
    EXPECT_NE(error.find(c.call), std::string::npos) << code << "\n" << error;
    EXPECT_NE(error.find(c.argument), std::string::npos) << code << "\n" << error;
  }
  if (refused_done) refused_done();
  if (c.bound) {
    const std::string code = with_value(c.code, c.bound);
    EXPECT_EQ(run(code).find(" must be "), std::string::npos) << code << "\n" << run(code);
  }
  EXPECT_EQ(run("still = 1"), "");
}

// The robot-side and geometry bindings, as a plain run registers them.
class PlainValues : public tarn_test::ScriptTest, public ::testing::WithParamInterface<ValueCase> {};

TEST_P(PlainValues, RefusedPastTheBoundAndAcceptedAtIt) {
  ASSERT_EQ(error_of("p = Position(0, 0, deg(0)) r = fRect(0, 0, 0, 0) ir = Rect(0, 0, 0, 0)\n"
                     "q = Point(0, 0) fq = fPoint(0, 0) t = CycleTimer()\n"
                     "drive = mDifferentialDrive() urg = mUrgDistance()"),
            "");
  check_case(GetParam(), [this](const std::string& code) { return error_of(code); });
}

const char kMm[] = "a number of millimetres from -1e9 to 1e9";

INSTANTIATE_TEST_SUITE_P(
    Bindings, PlainValues,
    ::testing::Values(
        ValueCase{"Rad", "a = rad@", "rad(radians)", "(radians) must be a number of radians", "1000001",
                  "1e6"},
        ValueCase{"Deg", "a = deg@", "deg(degrees)", "(degrees)", "57295780", "57295779.9"},
        ValueCase{"PositionX", "a = Position(@, 0, deg(0))", "Position(x, y, angle)", "(x) must be",
                  "1000000001", "1e9"},
        ValueCase{"PositionY", "a = Position(0, @, deg(0))", "Position(x, y, angle)", "(y)", "-1000000001",
                  "-1e9"},
        ValueCase{"PositionXProperty", "p.x = @", "Position.x", kMm, "1000000001", "1e9"},
        ValueCase{"PositionYProperty", "p.y = @", "Position.y", kMm, "1000000001", "1e9"},
        ValueCase{"FRect", "a = fRect(0, 0, @, 0)", "fRect(x, y, w, h)", "(w)", "1000000001", "1e9"},
        ValueCase{"FRectProperty", "r.h = @", "fRect.h", kMm, "1000000001", "1e9"},
        ValueCase{"Rect", "a = Rect(@, 0, 0, 0)", "Rect(x, y, w, h)", "(x)", "1000000001", "1e9"},
        ValueCase{"RectProperty", "ir.w = @", "Rect.w", kMm, "1000000001", "1e9"},
        ValueCase{"FPoint", "a = fPoint(0, @)", "fPoint(x, y)", "(y)", "1000000001", "1e9"},
        ValueCase{"FPointProperty", "fq.x = @", "fPoint.x", kMm, "1000000001", "1e9"},
        ValueCase{"Point", "a = Point(@, 0)", "Point(x, y)", "(x)", "1000000001", "1e9"},
        ValueCase{"PointProperty", "q.y = @", "Point.y", kMm, "1000000001", "1e9"},
        ValueCase{"Delay", "delay@", "delay(milliseconds)", "(milliseconds)", "2147483648", nullptr},
        ValueCase{"CycleFps", "t:setCycleFps@", "CycleTimer:setCycleFps", "(cycles per second)", "4294967296",
                  "4294967295"},
        ValueCase{"CycleMsec", "t:setCycleMsec@", "CycleTimer:setCycleMsec", "(milliseconds)", "4294967296",
                  "4294967295.5"},
        ValueCase{"FollowCircleRadius", "drive:followCircle(Point(0, 0), @, nil)",
                  "mDifferentialDrive:followCircle", "(radius)", "1000000001", "1e9"},
        ValueCase{"FollowLine", "drive:followLine(Position(@, 0, deg(0)), nil)", "Position(x, y, angle)",
                  "(x)", "1000000001", "1e9"},
        ValueCase{"RotateTo", "drive:rotate(rad@, nil)", "rad(radians)", "(radians)", "1000001", "-1e6"},
        ValueCase{"Spin", "drive:spin(deg@)", "deg(degrees)", "(degrees)", "-57295780", "-57295779"},
        ValueCase{"DriveBaudRate", "drive:connect('/nonexistent/tty', @)", "mDifferentialDrive:connect",
                  "(baud rate)", "9.1e18", "9e18"},
        ValueCase{"UrgBaudRate", "urg:connect('/nonexistent/tty', @)", "mUrgDistance:connect", "(baud rate)",
                  "-9.1e18", "-9e18"},
        ValueCase{"UrgIndex", "urg:at@", "mUrgDistance:at(index)", "(index)", "4294967296", "4294967295"},
        ValueCase{"UrgDegrees", "urg:deg2index@", "mUrgDistance:deg2index(degrees)", "(degrees)", "57295780",
                  "57295779"}),
    [](const ::testing::TestParamInfo<ValueCase>& info) { return info.param.name; });

// The simulator bindings, as the settings script sees them: the reported
// cases among them (a NaN heading for a box, the robot and the sensor aborted
// the process in ODE; an x of 1e12 aborted the physics thread; 1e300 became
// LONG_MIN).
class SimulatorValues : public tarn_test::SimulatorScript, public ::testing::WithParamInterface<ValueCase> {};

TEST_P(SimulatorValues, RefusedPastTheBoundAndAcceptedAtIt) {
  ASSERT_EQ(run("dm = DeviceManager() cam = CameraViewManager()\n"
                "dm:createDevice('R', 'DifferentialDrive', 'robot') dm:device('robot'):activate()\n"
                "dm:createDevice('U', 'UrgDevice', 'urg') dm:device('urg'):activate()\n"
                "box = Box(100, 100, 100, 1.0)\n"),
            "");
  tarn::CameraViewManager().setScale(2);
  static size_t models;
  models = tarn::ModelManager().models().size();
  // Refused values changed nothing.
  check_case(
      GetParam(), [this](const std::string& code) { return run(code); },
      [] {
        EXPECT_EQ(tarn::CameraViewManager().scale(), 2);
        EXPECT_EQ(tarn::ModelManager().models().size(), models);
      });
  EXPECT_EQ(run("local p = box:position() assert(p.x == p.x)"), "");
}

INSTANTIATE_TEST_SUITE_P(
    Bindings, SimulatorValues,
    ::testing::Values(ValueCase{"BoxHeading", "box:setPosition(Position(500, 0, rad@), nil, false)",
                                "rad(radians)", "(radians)", "1000001", "1e6"},
                      ValueCase{"BoxX", "box:setPosition(Position(@, 0, deg(0)), nil, false)",
                                "Position(x, y, angle)", "(x)", "1e12", "1e9"},
                      ValueCase{"RobotHeading",
                                "dm:model('robot'):setPosition(Position(0, 0, rad@), nil, false)",
                                "rad(radians)", "(radians)", "-1000001", "-1e6"},
                      ValueCase{"RobotY", "dm:model('robot'):setPosition(Position(0, @, deg(0)), nil, false)",
                                "Position(x, y, angle)", "(y)", "-1000000001", "-1e9"},
                      ValueCase{"SensorHeading",
                                "dm:model('urg'):setPosition(Position(0, 0, deg@), nil, false)",
                                "deg(degrees)", "(degrees)", "57295780", "57295779"},
                      ValueCase{"BoxSize", "a = Box(100, @, 100, 1.0)", "Box(x size, y size, z size, mass)",
                                "(y size)", "1000000001", "1e9"},
                      ValueCase{"BoxMass", "a = Box(100, 100, 100, @)", "Box(x size, y size, z size, mass)",
                                "(mass) must be a number of kilograms from 0 to 1e6", "1000001", "1e6"},
                      ValueCase{"CylinderRadius", "a = Cylinder(@, 100, 1.0)",
                                "Cylinder(radius, length, mass)", "(radius)", "1000000001", "1e9"},
                      ValueCase{"CylinderLength", "a = Cylinder(100, @, 1.0)",
                                "Cylinder(radius, length, mass)", "(length)", "1000000001", "1e9"},
                      ValueCase{"CylinderMass", "a = Cylinder(100, 100, @)", "Cylinder(radius, length, mass)",
                                "(mass)", "-1", "1e6"},
                      ValueCase{"InitialViewX", "cam:setInitialView(@, 0, 5, deg(0), deg(0), deg(0))",
                                "CameraViewManager:setInitialView(x, y, z, x angle, y angle, z angle)",
                                "(x) must be a number of metres from -1e6 to 1e6", "1000001", "1e6"},
                      ValueCase{"BaseViewY", "cam:setBaseView(0, @, 0, deg(0), deg(0), deg(0))",
                                "CameraViewManager:setBaseView", "(y)", "-1000001", "-1e6"},
                      ValueCase{"ViewZ", "cam:setView(0, 0, @, deg(0), deg(0), deg(0))",
                                "CameraViewManager:setView", "(z)", "1000001", "1e6"},
                      ValueCase{"ViewAngle", "cam:setView(0, 0, 5, deg(0), rad@, deg(0))", "rad(radians)",
                                "(radians)", "1000001", "1e6"},
                      ValueCase{"Scale", "cam:setScale@", "CameraViewManager:setScale(scale)",
                                "(scale) must be a finite number", "-1e309", "1e300", true}),
    [](const ::testing::TestParamInfo<ValueCase>& info) { return info.param.name; });

// Every function and property setter that scripts can reach has its checks:
// a binding added without them shows here.
TEST_F(SimulatorValues, EveryRegisteredMemberIsGuarded) {
  tarn::bind_differential_drive(L);
  tarn::bind_urg_distance(L);
  for (const char* cls :
       {"Position", "Angle", "fRect", "Rect", "fPoint", "Point", "CycleTimer", "mUrgDistance",
        "mDifferentialDrive", "Device", "OdeModel", "DifferentialDrive_device", "UrgDevice_device",
        "DeviceManager", "CameraViewManager", "Box", "Cylinder"}) {
    lua_getglobal(L, cls);
    EXPECT_FALSE(lua_isnil(L, -1)) << cls;
    lua_pop(L, 1);
    EXPECT_EQ(tarn::unguarded_members(L, cls), std::vector<std::string>()) << cls;
  }
  EXPECT_EQ(tarn::unguarded_members(L, nullptr), std::vector<std::string>());
}

std::atomic<int> fake_now{0};
std::atomic<int> clock_reads{0};
int fake_clock() {
  ++clock_reads;
  return fake_now.load();
}

bool poll_until(bool (*done)()) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// The bounds are within what the world's collision space handles: the robot,
// its sensor, a box and a cylinder placed at them, at the largest heading,
// step for 200 simulated milliseconds and stay where they were put.
TEST_F(SimulatorValues, BodiesAtTheBoundsStep) {
  ASSERT_EQ(
      run("dm = DeviceManager()\n"
          "dm:createDevice('R', 'DifferentialDrive', 'robot') dm:device('robot'):activate()\n"
          "dm:createDevice('U', 'UrgDevice', 'urg') dm:device('urg'):activate()\n"
          "local robot = dm:model('robot')\n"
          "robot:setPosition(Position(1e9, -1e9, rad(1e6)), nil, false)\n"
          "dm:model('urg'):setPosition(Position(1e9, 1e9, rad(-1e6)), robot, true)\n"
          "box = Box(1e9, 100, 100, 1e6) box:setPosition(Position(-1e9, 1e9, rad(1e6)), nil, false)\n"
          "cyl = Cylinder(1e9, 1e9, 1e-3) cyl:setPosition(Position(-1e9, -1e9, deg(-57295779)), nil, false)\n"
          "CameraViewManager():setInitialView(1e6, -1e6, 1e6, rad(1e6), rad(-1e6), deg(57295779))\n"),
      "");
  tarn::SimulationEngine::setClockSource(fake_clock);
  engine.start();
  engine.unlock();
  ASSERT_TRUE(poll_until([] { return clock_reads.load() > 0; }));
  fake_now += 200;
  ASSERT_TRUE(poll_until([] { return tarn::SimulationEngine().ticks() >= 200; }));
  engine.terminate();
  engine.lock();
  ASSERT_EQ(run("local r = dm:model('robot'):position() rx, ry = r.x, r.y\n"
                "local b = box:position() bx, by = b.x, b.y\n"),
            "");
  // Single-precision poses of a million metres: within a tenth of a metre.
  EXPECT_NEAR(number("rx"), 1e9, 100);
  EXPECT_NEAR(number("ry"), -1e9, 100);
  EXPECT_NEAR(number("bx"), -1e9, 100);
  EXPECT_NEAR(number("by"), 1e9, 100);
}

}  // namespace
