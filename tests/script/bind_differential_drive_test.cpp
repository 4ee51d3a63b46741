/*
 * Runs Lua scripts against the drive binding and checks both what the script sees and what arrives
 * at the other end. In the connected tests a fake controller thread answers packets over a
 * pseudo-terminal, and the script's globals and the controller's registers are then compared with
 * expected values. The parameterised cases have no peer: each gives one call to an unconnected
 * drive and looks only at the error text. Because the fake runs in its own thread, registers are
 * read only after the expected number of requests has been counted.
 */
#include <gtest/gtest.h>

#include <string>

#include "DifferentialDrive.h"
#include "device_peers.h"
#include "script_fixture.h"

namespace {

// A plain run: the script reaches the fake controller through a
// pseudo-terminal.
class DifferentialDriveBinding : public tarn_test::ScriptTest {
 protected:
  void SetUp() override {
    ScriptTest::SetUp();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no script runs with an
    // empty PATH.
    ASSERT_TRUE(pty.ok());
    set_global("PATH", pty.path());
  }

  // Must stay declared before peer: the peer's thread uses this link from construction on, and
  // reverse destruction joins that thread before the terminal is closed.
  tarn_test::PtyLink pty;
  tarn_test::ControllerPeer peer{pty};
};

TEST_F(DifferentialDriveBinding, ScriptReadsThePoseAndCommandsMotion) {
  peer.setRegister(0x54, 4, 1234);
  // The register holds raw 32-bit values, so -567 is stored as 4294966729; py reading "-567" shows
  // that the sign survives the trip.
  peer.setRegister(0x58, 4, static_cast<std::uint32_t>(-567));
  peer.setRegister(0x5C, 2, 0);
  ASSERT_EQ(error_of("drive = mDifferentialDrive()\n"
                     "connected = drive:connect(PATH, 115200)\n"
                     "text = drive:what()\n"
                     "p = drive:position(nil)\n"
                     "px, py, pdeg = p.x, p.y, p:deg()\n"
                     "drive:spin(deg(10))\n"
                     "drive:followLine(Position(100, 200, deg(0)), nil)\n"
                     "drive:followCircle(Point(10, 20), 300, nil)\n"
                     "drive:rotate(deg(90), nil)\n"
                     "drive:stop()\n"),
            "");
  const std::pair<const char*, const char*> expected[] = {
      {"connected", "true"}, {"text", "no error."}, {"px", "1234"}, {"py", "-567"}, {"pdeg", "0"}};
  for (const auto& e : expected) EXPECT_EQ(value_of(e.first), e.second) << e.first;
  // version, stop of connect, pose read, five motion commands
  ASSERT_TRUE(peer.waitForRequests(8));
  // The peer counts a request under the same lock that applies it, so after the eighth all the
  // writes are visible here. The expected value comes from the library's own conversion, so this
  // checks the angle and the register, not the formula.
  EXPECT_EQ(peer.value(0xA4, 4), static_cast<std::uint32_t>(tarn::radian_to_count(tarn::deg(90).toRad())));
  // The circle's radius, still in place after the later rotate and stop.
  EXPECT_EQ(peer.value(0xA8, 4), 300u);
  EXPECT_EQ(peer.value(0xB0, 4), 0u);  // stopped after the line
  EXPECT_EQ(peer.value(0xC0, 4), 0u);  // and after the spin
}

TEST_F(DifferentialDriveBinding, SilentControllerIsReportedThroughWhat) {
  // Only the serving thread ends; the terminal stays open. Connect can therefore open the path but
  // gets no answer, which gives a different text from a failed open.
  peer.stop();
  ASSERT_EQ(error_of("drive = mDifferentialDrive()\n"
                     "connected = drive:connect(PATH, 115200)\n"
                     "text = drive:what()\n"),
            "");
  EXPECT_EQ(value_of("connected"), "false");
  EXPECT_EQ(value_of("text"), "no response from controller.");
}

struct CallCase {
  const char* name;
  const char* call;
  const char* message;  // a part of the error text, "" for none
};

void PrintTo(const CallCase& c, std::ostream* os) { *os << c.name; }

class DifferentialDriveCalls : public tarn_test::ScriptTest,
                               public ::testing::WithParamInterface<CallCase> {};

// Without a connection nothing is sent; only the argument matching shows.
TEST_P(DifferentialDriveCalls, MatchOrRaise) {
  // The newline puts the tested call on the chunk's second line, hence "test:2:" in the expected
  // messages.
  const std::string error = error_of(std::string("local drive = mDifferentialDrive()\n") + GetParam().call);
  // Needs its own branch: searching for an empty string succeeds in any text, so the find below
  // would accept every error.
  if (GetParam().message[0] == '\0') {
    EXPECT_EQ(error, "");
  } else {
    EXPECT_NE(error.find(GetParam().message), std::string::npos) << error;
  }
}

// An explicit nil frame is accepted while a left-out one is an argument count error, and the
// counts leave out the object before the colon. PoseWithFrame checks its value inside the script,
// where a failed assert would turn up as error text.
INSTANTIATE_TEST_SUITE_P(
    Cases, DifferentialDriveCalls,
    ::testing::Values(
        CallCase{"LineWithFrame", "drive:followLine(Position(1, 2, deg(3)), nil)", ""},
        CallCase{"CircleWithFrame", "drive:followCircle(Point(1, 2), 100, nil)", ""},
        CallCase{"Spin", "drive:spin(rad(0.5))", ""},
        CallCase{"RotateWithFrame", "drive:rotate(deg(90), nil)", ""}, CallCase{"Stop", "drive:stop()", ""},
        CallCase{"PoseWithFrame", "assert(drive:position(nil).x == 0)", ""},
        CallCase{"NilDeviceName", "drive:connect(nil, 115200)",
                 "test:2: connect: the device name must be a string, not nil"},
        CallCase{
            "NumberDeviceName", "drive:connect(1, 115200)",
            "test:2: mDifferentialDrive:connect(device name, baud rate): argument #1 (device name) must be a "
            "string, got number"},
        CallCase{"LineWithoutFrame", "drive:followLine(Position(1, 2, deg(3)))",
                 "test:2: mDifferentialDrive:followLine(line, frame or nil): takes 2 arguments, got 1"},
        CallCase{"CircleWithoutFrame", "drive:followCircle(Point(1, 2), 100)",
                 "test:2: mDifferentialDrive:followCircle(center, radius, frame or nil): takes 3 arguments, "
                 "got 2"},
        CallCase{"PoseWithoutFrame", "drive:position()",
                 "test:2: mDifferentialDrive:position(frame or nil): takes 1 argument, got 0"},
        CallCase{
            "NumberAsAngle", "drive:rotate(0.5, nil)",
            "test:2: mDifferentialDrive:rotate(angle, frame or nil): argument #1 (angle) must be an Angle, "
            "got number"},
        CallCase{
            "NumberAsSpin", "drive:spin(1)",
            "test:2: mDifferentialDrive:spin(angular velocity): argument #1 (angular velocity) must be an "
            "Angle, got number"},
        CallCase{"PositionAsCentre", "drive:followCircle(Position(1, 2, deg(0)), 100, nil)",
                 "test:2: mDifferentialDrive:followCircle(center, radius, frame or nil): argument #1 "
                 "(center) must "
                 "be a Point, got Position"},
        CallCase{
            "NumberAsFrame", "drive:rotate(deg(1), 0)",
            "test:2: mDifferentialDrive:rotate(angle, frame or nil): argument #2 (frame) must be nil, got "
            "number"},
        CallCase{"ExtraArgument", "drive:stop(1)",
                 "test:2: mDifferentialDrive:stop(): takes no arguments, got 1"}),
    [](const ::testing::TestParamInfo<CallCase>& info) { return info.param.name; });

}  // namespace
