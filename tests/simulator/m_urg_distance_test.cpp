#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../script/device_peers.h"
#include "MonitorModeHolder.h"
#include "RangeFinder.h"
#include "log.h"
#include "mUrgDistance.h"
#include "process_state.h"
#include "DeviceManager.h"
#include "run_support.h"

namespace {

using tarn::MonitorModeHolder;
using tarn::mUrgDistance;

// The run mode is process-wide and set once: every case runs in its own
// process and sets the mode it needs first.
class MonitoredRangeFinder : public ::testing::Test {
 protected:
  void SetUp() override { tarn::set_log_file(dir.file("error_log.txt").c_str()); }
  // A mode set by an earlier case would stay: the case fails at once then.
  void runIn(tarn::MonitorMode mode) {
    const tarn::MonitorMode now = MonitorModeHolder::object()->mode();
    tarn_test::require_fresh(now == tarn::Unspecified || now == mode, "The run mode (set once per process)");
    MonitorModeHolder::object()->setMode(mode);
  }
  tarn_test::TempDir dir;
};

TEST_F(MonitoredRangeFinder, SimulationReachesTheSensorRecordedUnderTheName) {
  runIn(tarn::Simulation);
  tarn_test::TcpLink link("front_urg");
  ASSERT_TRUE(link.ok());
  tarn_test::SensorPeer peer(link);
  peer.configure([](tarn::scip_fake::FakeSensor& s) { s.distance = [](int step) { return 500L + step; }; });

  mUrgDistance urg;
  // The socket exists from construction on, connected or not.
  ASSERT_NE(urg.connection(), nullptr);
  ASSERT_TRUE(urg.connect("front_urg", 19200)) << urg.what();
  EXPECT_EQ(urg.connection()->baudrate(), 115200);  // the rate the client agreed, not the script's
  urg.requestData();
  ASSERT_TRUE(urg.receiveData());
  EXPECT_EQ(urg.at(44), 544);
  EXPECT_EQ(urg.at(urg.deg2index(0)), 500 + 384);
  urg.disconnect();
  EXPECT_FALSE(urg.isConnected());
  ASSERT_TRUE(peer.waitForRequests(5));
  EXPECT_NE(peer.bytes().find("GD0044072501\n"), std::string::npos) << peer.bytes();
}

TEST_F(MonitoredRangeFinder, SimulationRefusesANameWithoutPort) {
  runIn(tarn::Simulation);
  mUrgDistance urg;
  EXPECT_FALSE(urg.connect("never_created", 115200));
  EXPECT_STREQ(urg.what(), "no simulated device named \"never_created\"; the settings script made none.");
  EXPECT_FALSE(urg.connect(nullptr, 115200));
  EXPECT_STRNE(urg.what(), "connected.");
  EXPECT_FALSE(urg.isConnected());
}

// A misspelt name is the usual mistake: what() says which names there are.
TEST_F(MonitoredRangeFinder, SimulationNamesTheNameAskedForAndTheNamesMade) {
  runIn(tarn::Simulation);
  tarn::DeviceManager devices;
  devices.setPort("ttyUSB0", 1);
  devices.setPort("ttyACM0", 2);
  mUrgDistance urg;
  EXPECT_FALSE(urg.connect("ttyACM9", 115200));
  EXPECT_STREQ(urg.what(), "no simulated device named \"ttyACM9\"; the settings script made \"ttyACM0\", \"ttyUSB0\".");
  EXPECT_FALSE(urg.isConnected());
}

TEST_F(MonitoredRangeFinder, SimulationObjectUnusedGoesWithItsSocket) {
  runIn(tarn::Simulation);
  auto urg = std::make_unique<mUrgDistance>();
  EXPECT_NE(urg->connection(), nullptr);
  urg.reset();  // the sanitizers see a double free or a leak here
}

TEST_F(MonitoredRangeFinder, PlaybackRefusesAndTouchesNothing) {
  runIn(tarn::Playback);
  mUrgDistance urg;
  tarn::RangeFinder& finder = urg;
  EXPECT_FALSE(finder.connect("/dev/null", 115200));
  EXPECT_STREQ(finder.what(), "not connected.");
  EXPECT_EQ(finder.connection(), nullptr);
  EXPECT_FALSE(urg.receiveData());
}

TEST_F(MonitoredRangeFinder, PlainRunOpensTheSerialPortAndKeepsItsModeOnceMade) {
  runIn(tarn::Unspecified);
  mUrgDistance urg;  // made while the mode is still Unspecified
  EXPECT_EQ(urg.connection(), nullptr);
  MonitorModeHolder::object()->setMode(tarn::Playback);
  tarn_test::PtyLink pty;
  ASSERT_TRUE(pty.ok());
  tarn_test::SensorPeer peer(pty);
  tarn::RangeFinder& finder = urg;
  ASSERT_TRUE(finder.connect(pty.path().c_str(), 115200)) << finder.what();
  EXPECT_NE(finder.connection(), nullptr);
  EXPECT_EQ(finder.minDistance(), 20u);
  EXPECT_EQ(finder.maxIndex(), 725);
  EXPECT_EQ(finder.scanMsec(), 100);
  EXPECT_EQ(finder.deg2index(90), 640);
  EXPECT_DOUBLE_EQ(finder.index2rad(640), 3.141592653589793 / 2);
  finder.setCaptureRange(100, 110);
  finder.requestData();
  std::vector<long> data;
  long timestamp = 0;
  ASSERT_TRUE(finder.receiveData(data, &timestamp));
  ASSERT_EQ(data.size(), 111u);
  EXPECT_EQ(data[100], 1100);
  EXPECT_EQ(timestamp, 1000);
  // A mode now set elsewhere does not reach an object already made.
  mUrgDistance later;
  EXPECT_FALSE(later.connect(pty.path().c_str(), 115200));
}

}  // namespace
