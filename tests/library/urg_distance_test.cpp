/*
 * Checks the driver variant that keeps the last scan itself and hands out single distances by step
 * index. The fixture puts it on a scripted connection to a FakeSensor whose distance is 3000 -
 * step, so a value shows which step it came from. A scan takes connect, requestData and
 * receiveData, in that order, before at has anything to return.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "UrgDistance.h"
#include "log.h"
#include "scip_fake.h"

namespace {

using tarn::RangeFinder;
using tarn::UrgDistance;
using tarn::scip_fake::FakeSensor;
using tarn::scip_fake::ScriptedConnection;

class UrgDistanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tarn::set_log_file((::testing::TempDir() + "urg_distance_test_log.txt").c_str());
    sensor.distance = [](int step) { return 3000L - step; };
    connection.respond = tarn::scip_fake::answer_with(sensor);
    distance.setConnection(&connection);
  }

  void receiveScan() {
    ASSERT_TRUE(distance.connect("sensor", 115200)) << distance.what();
    distance.requestData();
    ASSERT_TRUE(distance.receiveData());
  }

  FakeSensor sensor;
  ScriptedConnection connection;
  UrgDistance distance;
};

TEST_F(UrgDistanceTest, NothingReceivedYetIsOutOfRange) {
  EXPECT_THROW(distance.at(0), std::out_of_range);
}

TEST_F(UrgDistanceTest, ValueAtAStepIndexIsTheDistanceOfThatStep) {
  receiveScan();
  for (unsigned int index = 0; index < 44; ++index) EXPECT_EQ(distance.at(index), 0) << index;
  for (unsigned int index = 44; index <= 725; ++index) {
    ASSERT_EQ(distance.at(index), 3000L - static_cast<long>(index));
  }
  // The last step is 725, so 726 is the first index outside. 4294967295 would turn into -1 if it
  // were converted to a 32-bit signed index.
  EXPECT_THROW(distance.at(726), std::out_of_range);
  EXPECT_THROW(distance.at(4294967295u), std::out_of_range);
  // Straight ahead is the front step 384, so the value is 2616.
  EXPECT_EQ(distance.at(distance.deg2index(0)), 3000 - 384);
}

TEST_F(UrgDistanceTest, ReceiveWhileNotConnectedKeepsTheLastScan) {
  receiveScan();
  distance.disconnect();
  // Refused before the stored scan is touched, so step 725 still reads 2275.
  EXPECT_FALSE(distance.receiveData());
  EXPECT_STREQ(distance.what(), "not connected.");
  EXPECT_EQ(distance.at(725), 3000 - 725);
}

TEST_F(UrgDistanceTest, FailedReceiveLeavesWhatTheReadStored) {
  receiveScan();
  // No request: nothing comes, and the read has emptied the vector.
  EXPECT_FALSE(distance.receiveData());
  EXPECT_THROW(distance.at(0), std::out_of_range);
}

// An override of the interface's receiveData sees the call of the one
// without arguments.
class CountingDistance : public UrgDistance {
 public:
  // Declaring this overload hides the one without arguments, so the using line below brings it
  // back. The non-null check shows that the short form passes a timestamp of its own.
  bool receiveData(std::vector<long>& data, long* timestamp) override {
    ++calls;
    EXPECT_NE(timestamp, nullptr);
    return UrgDistance::receiveData(data, timestamp);
  }
  using UrgDistance::receiveData;
  int calls = 0;
};

TEST(UrgDistanceInterface, ReceiveWithoutArgumentsGoesThroughTheInterface) {
  CountingDistance distance;
  // False because nothing is connected, yet the override has been called.
  EXPECT_FALSE(distance.receiveData());
  EXPECT_EQ(distance.calls, 1);
}

TEST_F(UrgDistanceTest, InterfaceCallsReachTheDevice) {
  RangeFinder& finder = distance;
  EXPECT_STREQ(finder.what(), "not connected.");
  EXPECT_EQ(finder.connection(), &connection);
  ASSERT_TRUE(finder.connect("sensor", 115200));
  EXPECT_STREQ(finder.what(), "connected.");
  EXPECT_TRUE(finder.isConnected());
  EXPECT_EQ(finder.scanMsec(), 100);
  EXPECT_EQ(finder.minDistance(), 20u);
  EXPECT_EQ(finder.maxDistance(), 5600u);
  EXPECT_EQ(finder.maxIndex(), 725);
  EXPECT_EQ(finder.deg2index(90), 640);
  EXPECT_EQ(finder.rad2index(0.0), 384);
  // 640 is 256 steps past the front, a quarter of the 1024 in a turn.
  EXPECT_DOUBLE_EQ(finder.index2rad(640), 3.141592653589793 / 2);

  connection.sent.clear();
  distance.setCaptureMode(1);
  finder.setCaptureRange(50, 60);
  finder.requestData();
  // The range change sends no QT here, since the laser has not been switched on after connect.
  EXPECT_EQ(connection.sent, "MD0050006001000\n");
  finder.disconnect();
  EXPECT_FALSE(finder.isConnected());
}

}  // namespace
