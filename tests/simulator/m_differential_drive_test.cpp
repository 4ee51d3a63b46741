/*
 * Checks that the run mode decides how the drive reaches its controller: by a recorded name in
 * simulation, through a serial port in recording, and not at all in playback. Cases that depend on
 * the mode call runIn before they make a drive. Where a connection should succeed, a peer plays
 * the controller, with registers loaded beforehand so that a pose read through the drive can be
 * traced back to them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "../script/device_peers.h"
#include "DifferentialDrive.h"
#include "MonitorModeHolder.h"
#include "Running.h"
#include "log.h"
#include "mDifferentialDrive.h"
#include "process_state.h"
#include "run_support.h"

namespace {

using tarn::mDifferentialDrive;
using tarn::MonitorModeHolder;

// The run mode is process-wide and set once: every case runs in its own
// process and sets the mode it needs first.
class MonitoredDrive : public ::testing::Test {
 protected:
  void SetUp() override { tarn::set_log_file(dir.file("error_log.txt").c_str()); }
  // A mode set by an earlier case would stay: the case fails at once then.
  void runIn(tarn::MonitorMode mode) {
    const tarn::MonitorMode now = MonitorModeHolder::object()->mode();
    tarn_test::require_fresh(now == tarn::Unspecified || now == mode, "The run mode (set once per process)");
    MonitorModeHolder::object()->setMode(mode);
  }
  // Built before SetUp runs and kept until the case ends, so the log path stays usable throughout.
  tarn_test::TempDir dir;
};

TEST_F(MonitoredDrive, SimulationReachesTheControllerRecordedUnderTheName) {
  runIn(tarn::Simulation);
  tarn_test::TcpLink link("robot");
  ASSERT_TRUE(link.ok());
  tarn_test::ControllerPeer peer(link);
  // A negative coordinate travels as 32-bit two's complement: -20 is stored as 0xFFFFFFEC and must
  // come back as -20.
  peer.setRegister(0x54, 4, static_cast<std::uint32_t>(-20));
  peer.setRegister(0x58, 4, 30);

  mDifferentialDrive drive;
  ASSERT_NE(drive.connection(), nullptr);
  tarn::Running& running = drive;
  ASSERT_TRUE(running.connect("robot", 115200)) << running.what();
  EXPECT_TRUE(running.isConnected());
  const tarn::Position<long> pose = running.position();
  EXPECT_EQ(pose.x, -20);
  EXPECT_EQ(pose.y, 30);
  running.rotate(tarn::deg(45));
  // The peer must have received the rotate request before its register is read below.
  ASSERT_TRUE(peer.waitForRequests(4));  // version, stop, pose, rotate
  EXPECT_EQ(peer.value(0xA4, 4), static_cast<std::uint32_t>(tarn::radian_to_count(tarn::deg(45).toRad())));
  EXPECT_TRUE(drive.setWheelVelocity(1, 100));
  EXPECT_FALSE(drive.setWheelVelocity(2, 100));
  running.disconnect();
  EXPECT_FALSE(running.isConnected());
}

TEST_F(MonitoredDrive, SimulationRefusesANameWithoutPort) {
  runIn(tarn::Simulation);
  mDifferentialDrive drive;
  EXPECT_FALSE(drive.connect("never_created", 115200));
  EXPECT_FALSE(drive.isConnected());
}

TEST_F(MonitoredDrive, PlaybackRefusesAndTouchesNothing) {
  runIn(tarn::Playback);
  mDifferentialDrive drive;
  // This path exists, so the unchanged "no error." below shows that the mode, not a failed open,
  // caused the refusal.
  EXPECT_FALSE(drive.connect("/dev/null", 115200));
  EXPECT_STREQ(drive.what(), "no error.");
  EXPECT_EQ(drive.connection(), nullptr);
}

TEST_F(MonitoredDrive, RecordingOpensTheSerialPort) {
  runIn(tarn::Recording);
  tarn_test::PtyLink pty;
  ASSERT_TRUE(pty.ok());
  tarn_test::ControllerPeer peer(pty);
  peer.setRegister(0x54, 4, 77);
  mDifferentialDrive drive;
  // Unlike in simulation, there is no connection object until connect() is called.
  EXPECT_EQ(drive.connection(), nullptr);
  ASSERT_TRUE(drive.connect(pty.path().c_str(), 115200)) << drive.what();
  EXPECT_NE(drive.connection(), nullptr);
  EXPECT_EQ(drive.position().x, 77);
}

TEST_F(MonitoredDrive, PlaceholdersAnswerTheirFixedValues) {
  // No runIn here: these answers are expected without any mode being set.
  mDifferentialDrive drive;
  tarn::Running& running = drive;
  EXPECT_EQ(drive.reservedText(), "Not implemented.");
  EXPECT_EQ(running.reserved3(), 0);
  EXPECT_EQ(running.reserved10(), 0);
  EXPECT_EQ(running.reserved4().toRad(), 0.0);
}

}  // namespace
