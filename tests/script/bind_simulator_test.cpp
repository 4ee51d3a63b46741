/*
 * Tests the simulator's script interface: devices created and looked up through a manager, models
 * placed in the world, and the camera. A script acts first, then a manager made in C++ inspects
 * the same shared state, so the tests also show that separate handles agree. Devices are filed
 * under an id and their ports under a name, which is why a failed creation is checked through both
 * lookups. Failures must surface as Lua errors, except an unknown device type, which is reported
 * on stderr and leaves nothing to find.
 */
#include <gtest/gtest.h>

#include <string>

#include "CameraViewManager.h"
#include "Device.h"
#include "DeviceManager.h"
#include "OdeModel.h"
#include "simulator_script_fixture.h"

namespace {

using tarn_test::SimulatorScript;

using SimulatorBindings = SimulatorScript;

// A device fetched by device() and by model() is the same object and answers
// the calls of both bases.
TEST_F(SimulatorBindings, RangeFinderThroughDeviceAndModel) {
  // The device is activated before its model is placed. The results go into globals because a
  // chunk's locals are gone when it ends.
  ASSERT_EQ(run("dm = DeviceManager()\n"
                "dm:createDevice('A', 'UrgDevice', 'a')\n"
                "dm:device('a'):activate()\n"
                "dm:model('a'):setPosition(Position(200, -300, deg(90)), nil, false)\n"
                "local p = dm:model('a'):position()\n"
                "px, py, pa = p.x, p.y, p:rad()\n"
                "local q = dm:device('a'):position()\n"
                "same = q.x == p.x and q.y == p.y\n"
                "other = DeviceManager():model('a'):position().x\n"),
            "");
  EXPECT_EQ(number("px"), 200);
  EXPECT_EQ(number("py"), -300);
  EXPECT_NEAR(number("pa"), 1.5707963, 1e-3);
  EXPECT_TRUE(truth("same"));
  // Every handle reaches the one manager.
  EXPECT_EQ(number("other"), 200);
  tarn::DeviceManager manager;
  // The port is recorded under the name 'A', while the object is looked up by the id 'a'.
  EXPECT_NE(manager.port("A"), 0);
  // The two lookups return pointers to different bases, whose addresses may differ within one
  // object. A dynamic_cast to void* gives the start of the complete object, so equality proves
  // that both are the same.
  EXPECT_EQ(dynamic_cast<void*>(manager.device("a")), dynamic_cast<void*>(manager.model("a")));
}

TEST_F(SimulatorBindings, RobotIsPlacedAndRead) {
  ASSERT_EQ(run("dm = DeviceManager()\n"
                "dm:createDevice('B', 'DifferentialDrive', 'b')\n"
                "dm:device('b'):activate()\n"
                "dm:model('b'):setPosition(Position(1000, 500, deg(90)), nil, false)\n"
                "local p = dm:model('b'):position()\n"
                "px, py, pa = p.x, p.y, p:rad()\n"),
            "");
  // Single-precision body poses, truncated to whole millimetres.
  EXPECT_NEAR(number("px"), 1000, 2);
  EXPECT_NEAR(number("py"), 500, 2);
  // The heading gets a wider tolerance than the range finder's, 1e-2 instead of 1e-3.
  EXPECT_NEAR(number("pa"), 1.5707963, 1e-2);
}

TEST_F(SimulatorBindings, BoxCarriesTheSensorButAnEventDeviceCannot) {
  // The sensor's pose is given relative to the box and read in world coordinates: the box at 500,
  // 0 with heading 0 and the offset 0, 100 give 500, 100.
  ASSERT_EQ(run("dm = DeviceManager()\n"
                "dm:createDevice('A', 'UrgDevice', 'a')\n"
                "dm:device('a'):activate()\n"
                "box = Box(200, 200, 200, 1.0)\n"
                "box:setPosition(Position(500, 0, deg(0)), nil, false)\n"
                "dm:model('a'):setPosition(Position(0, 100, deg(0)), box, true)\n"
                "local p = dm:model('a'):position()\n"
                "px, py = p.x, p.y\n"
                "dm:createEvent(function() end, 'e')\n"),
            "");
  EXPECT_EQ(number("px"), 500);
  EXPECT_EQ(number("py"), 100);
  // An event device is a Device and nothing more.
  EXPECT_NE(run("dm:model('a'):setPosition(Position(0, 0, deg(0)), dm:device('e'), false)"), "");
  EXPECT_NE(run("dm:device('e'):position()"), "");
  // This call succeeds on the same lookup, so the two errors above do not come from a missing
  // device.
  EXPECT_EQ(run("dm:device('e'):activate()"), "");
}

struct NilText {
  const char* name;
  const char* code;
  friend void PrintTo(const NilText& c, std::ostream* os) { *os << c.name; }
};

class NilTextArgument : public SimulatorScript, public ::testing::WithParamInterface<NilText> {};

// Each row has one nil among otherwise valid arguments. The id 'x' and the name 'n' are those used
// in the creation rows, so the two lookups catch a device or port filed before the nil was
// noticed.
TEST_P(NilTextArgument, IsALuaErrorAndFilesNothing) {
  // The manager is kept in a global so that the second chunk can use it.
  ASSERT_EQ(run("dm = DeviceManager()"), "");
  const std::string error = run(GetParam().code);
  EXPECT_NE(error.find("must be a string, got nil"), std::string::npos) << error;
  tarn::DeviceManager manager;
  EXPECT_EQ(manager.device("x"), nullptr);
  EXPECT_EQ(manager.port("n"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NilTextArgument,
    ::testing::Values(NilText{"CreateDeviceName", "dm:createDevice(nil, 'UrgDevice', 'x')"},
                      NilText{"CreateDeviceType", "dm:createDevice('n', nil, 'x')"},
                      NilText{"CreateDeviceId", "dm:createDevice('n', 'UrgDevice', nil)"},
                      NilText{"CreateEventId", "dm:createEvent(function() end, nil)"},
                      NilText{"DeviceId", "dm:device(nil)"},
                      NilText{"ModelId", "dm:model(nil)"}),
    [](const ::testing::TestParamInfo<NilText>& info) { return info.param.name; });

TEST_F(SimulatorBindings, LookupsAndWrongCalls) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run("dm = DeviceManager()\n"
                "dm:createDevice('n', 'Urg', 'u')\n"
                "nothing = dm:device('u') == nil and dm:model('u') == nil and dm:device('none') == nil\n"),
            "");
  // The whole captured text is compared, so the unknown type must give exactly this one line. The
  // chunk itself ends without an error.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "DeviceManager::createDevice(): Unknown device: Urg\n");
  EXPECT_TRUE(truth("nothing"));
  // The lookup gives nil, and calling a method on it is the error.
  EXPECT_NE(run("dm:device('none'):activate()"), "");
  EXPECT_NE(run("dm:createDevice('n', 'UrgDevice')"), "");
  EXPECT_NE(run("dm:createDevice(1, 'UrgDevice', 'x')"), "");
  // Scripts get such objects from the manager's lookups, not by calling the class.
  for (const char* cls : {"Device", "OdeModel", "UrgDevice_device", "DifferentialDrive_device"}) {
    EXPECT_NE(run(std::string(cls) + "()"), "") << cls << " has no constructor";
  }
}

// Any value is accepted; what a value that cannot be called does is the event
// device's concern when it runs.
TEST_F(SimulatorBindings, CreateEventAcceptsAnyValue) {
  EXPECT_EQ(run("dm = DeviceManager()\n"
                "dm:createEvent(nil, 'a')\n"
                "dm:createEvent(false, 'b')\n"
                "dm:createEvent(42, 'c')\n"
                "dm:createEvent(function() end, 'd')\n"),
            "");
  tarn::DeviceManager manager;
  // Even the nil and false callbacks leave a device under their id. The model lookup gives null
  // because an event device has no place in the world.
  for (const char* id : {"a", "b", "c", "d"}) {
    EXPECT_NE(manager.device(id), nullptr) << id;
    EXPECT_EQ(manager.model(id), nullptr) << id;
  }
}

// The one drive controller of a process holds the port listener; a second one
// cannot get a port, and the script statement fails.
TEST_F(SimulatorBindings, FailedPortAssignmentIsALuaError) {
  // The first controller must succeed, or the failure below would prove nothing about the second.
  ASSERT_EQ(run("dm = DeviceManager()\ndm:createDevice('B', 'DifferentialDrive', 'b')"), "");
  ::testing::internal::CaptureStderr();
  // The same text is expected twice, once in the Lua error and once on stderr, so the capture must
  // surround this call.
  const std::string error = run("dm:createDevice('C', 'DifferentialDrive', 'c')");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(error.find("DifferentialDrive_device(): fail assign port."), std::string::npos) << error;
  EXPECT_NE(err.find("DifferentialDrive_device(): fail assign port.\n"), std::string::npos) << err;
  tarn::DeviceManager manager;
  // The failed device must not be filed, and the first one must stay in place.
  EXPECT_EQ(manager.device("c"), nullptr);
  EXPECT_NE(manager.device("b"), nullptr);
}

TEST_F(SimulatorBindings, CameraIsSetFromScripts) {
  ASSERT_EQ(run("cam = CameraViewManager()\n"
                "cam:setView(9, 9, 9, deg(5), deg(5), deg(5))\n"
                "cam:setInitialView(1.5, 2, 3, rad(0.1), rad(0.2), rad(0.3))\n"
                "CameraViewManager():setBaseView(0.5, 0, -1, rad(0.1), rad(0), rad(0))\n"
                "cam:setScale(100)\n"),
            "");
  // Each component is the initial view plus the base view: x is 1.5 + 0.5, y is 2 + 0, z is 3 - 1
  // and the first angle is 0.1 + 0.1. Nothing is left of the 9s and the 5 degrees set earlier.
  tarn::CameraViewManager camera;
  const tarn::CameraView view = camera.view();
  // The initial view replaced the current one; the base view adds to it.
  EXPECT_DOUBLE_EQ(view.x, 2.0);
  EXPECT_DOUBLE_EQ(view.y, 2.0);
  EXPECT_DOUBLE_EQ(view.z, 2.0);
  EXPECT_DOUBLE_EQ(view.a.toRad(), 0.2);
  EXPECT_DOUBLE_EQ(view.b.toRad(), 0.2);
  EXPECT_DOUBLE_EQ(view.c.toRad(), 0.3);
  // The script asked for 100, so the scale is not stored as given.
  EXPECT_DOUBLE_EQ(camera.scale(), 25);
  // Angles must be built with deg or rad; a bare 0 is refused even though it would mean the same
  // in either unit.
  EXPECT_NE(run("cam:setView(1, 2, 3, 0, deg(0), deg(0))"), "");
  EXPECT_NE(run("cam:setScale('2')"), "");
}

}  // namespace
