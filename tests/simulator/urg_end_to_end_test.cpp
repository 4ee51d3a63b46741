// The system's own SCIP client and range-finder driver against the simulated
// sensor over loopback, in a world that steps on the test's clock.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "Connection.h"
#include "ScipClient.h"
#include "TcpipSocket.h"
#include "UrgDistance.h"
#include "log.h"
#include "urg_test_world.h"

namespace {

using tarn_test::Pump;
using tarn_test::UrgWorld;

constexpr double kTwoPi = 6.283185307179586;
constexpr double kWall = 1.0;       // m, the near face along the heading
constexpr double kHalfWidth = 0.4;  // m

// What each step must read: the wall's distance within the noise band, or 1
// for a ray that meets nothing.
void expect_wall(const std::vector<long>& data, int first, int last, int front, int total) {
  int seen = 0;
  for (int i = first; i <= last; ++i) {
    const double angle = (i - front) * kTwoPi / total;
    const double c = std::cos(angle);
    const double y = std::tan(angle) * kWall;
    // Rays near the wall's edges could go either way.
    if (c > 0 && std::fabs(y) < kHalfWidth - 0.01) {
      const double mm = kWall / c * 1000.0;
      ASSERT_GE(data[i], std::floor(mm - 10 - 1)) << "step " << i;
      ASSERT_LE(data[i], std::ceil(mm + 10 + 1)) << "step " << i;
      ++seen;
    } else if (c <= 0 || std::fabs(y) > kHalfWidth + 0.01) {
      ASSERT_EQ(data[i], 1) << "step " << i;
    }
  }
  EXPECT_GT(seen, 10);
}

// A connection that passes every call on and counts the receives that waited
// out their whole time-out for nothing.
class WaitCountingConnection : public tarn::Connection {
 public:
  explicit WaitCountingConnection(tarn::Connection& inner) : inner_(inner) {}
  int waitedOut = 0;

  const char* what() override { return inner_.what(); }
  bool connect(const char* device, long baudrate) override { return inner_.connect(device, baudrate); }
  void disconnect() override { inner_.disconnect(); }
  bool setBaudrate(long baudrate) override { return inner_.setBaudrate(baudrate); }
  long baudrate() override { return inner_.baudrate(); }
  bool isConnected() override { return inner_.isConnected(); }
  int send(const char* data, int size) override { return inner_.send(data, size); }
  int receive(char* data, int size, int timeout) override {
    const int n = inner_.receive(data, size, timeout);
    if (timeout > 0 && n == 0) ++waitedOut;
    return n;
  }
  int size() override { return inner_.size(); }
  void flush() override { inner_.flush(); }
  void clear() override { inner_.clear(); }
  void ungetc(int ch) override { inner_.ungetc(ch); }

 private:
  tarn::Connection& inner_;
};

class UrgEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override { tarn::set_log_file((::testing::TempDir() + "urg_end_to_end_log.txt").c_str()); }
};

TEST_F(UrgEndToEndTest, DriverLoadsTheUtm30lxAndReadsAWall) {
  UrgWorld world;
  world.wall(kWall);
  tarn::TcpipSocket socket;
  tarn::UrgDistance distance;
  distance.setConnection(&socket);
  Pump pump(world);

  ASSERT_TRUE(distance.connect("localhost", world.port())) << distance.what();
  EXPECT_EQ(distance.minDistance(), 23u);
  EXPECT_EQ(distance.maxDistance(), 60000u);
  EXPECT_EQ(distance.maxIndex(), 1080);
  EXPECT_EQ(distance.scanMsec(), 25);
  EXPECT_EQ(distance.deg2index(0), 540);

  for (int scan = 0; scan < 2; ++scan) {
    distance.requestData();
    ASSERT_TRUE(distance.receiveData()) << distance.what();
    std::vector<long> data(1081);
    for (unsigned i = 0; i <= 1080; ++i) data[i] = distance.at(i);
    expect_wall(data, 0, 1080, 540, 1440);
    EXPECT_THROW(distance.at(1081), std::out_of_range);
  }
  distance.disconnect();
}

// Every reply of the sensor ends with its empty line, so the driver's
// handshake (QT, SS, PP), laser on, a scan and laser off never sit out a
// reader's time-out.
TEST_F(UrgEndToEndTest, DriverNeverWaitsOutATimeOut) {
  UrgWorld world;
  tarn::TcpipSocket socket;
  WaitCountingConnection counting(socket);
  tarn::UrgDistance distance;
  distance.setConnection(&counting);
  Pump pump(world);

  ASSERT_TRUE(distance.connect("localhost", world.port())) << distance.what();
  EXPECT_EQ(counting.waitedOut, 0) << "in the handshake";
  distance.requestData();
  ASSERT_TRUE(distance.receiveData()) << distance.what();
  distance.disconnect();
  EXPECT_EQ(counting.waitedOut, 0);
}

TEST_F(UrgEndToEndTest, DriverWithTheUrg04lxSet) {
  UrgWorld world("URG-04LX");
  world.wall(kWall);
  tarn::TcpipSocket socket;
  tarn::UrgDistance distance;
  distance.setConnection(&socket);
  Pump pump(world);

  ASSERT_TRUE(distance.connect("localhost", world.port())) << distance.what();
  EXPECT_EQ(distance.minDistance(), 20u);
  EXPECT_EQ(distance.maxDistance(), 5600u);
  EXPECT_EQ(distance.maxIndex(), 725);
  EXPECT_EQ(distance.scanMsec(), 100);

  distance.requestData();
  ASSERT_TRUE(distance.receiveData()) << distance.what();
  std::vector<long> data(726);
  for (unsigned i = 0; i <= 725; ++i) data[i] = distance.at(i);
  for (int i = 0; i < 44; ++i) EXPECT_EQ(data[i], 0) << i;  // below the first step
  expect_wall(data, 44, 725, 384, 1024);
  distance.disconnect();
}

TEST_F(UrgEndToEndTest, ClientReadsItsParametersAndARangeOfSteps) {
  UrgWorld world;
  world.wall(kWall);
  tarn::TcpipSocket socket;
  tarn::ScipClient client;
  client.setConnection(&socket);
  Pump pump(world);

  ASSERT_TRUE(client.connect("localhost", world.port())) << client.what();
  tarn::SensorParameter parameter;
  ASSERT_TRUE(client.loadParameter(parameter)) << client.what();
  EXPECT_EQ(parameter.model, "UTM-30LX(Sensor Maker Co.,Ltd.)");
  EXPECT_EQ(parameter.area_total, 1440);
  EXPECT_EQ(parameter.area_front, 540);
  EXPECT_EQ(parameter.scan_rpm, 2400);

  client.laserOn();
  const std::string gd = "GD0500058000\n";
  ASSERT_EQ(client.send(gd.data(), static_cast<int>(gd.size())), static_cast<int>(gd.size()));
  std::vector<long> data;
  long timestamp = -1;
  ASSERT_TRUE(client.receiveCaptureData(data, &timestamp)) << client.what();
  ASSERT_EQ(data.size(), 581u);
  for (int i = 0; i < 500; ++i) ASSERT_EQ(data[i], 0) << i;
  expect_wall(data, 500, 580, 540, 1440);
  // The scan clock when the scan began: a = 4 of its period.
  EXPECT_EQ(timestamp % 25, 4);

  // Back to the laser-off state: the next GD is measured all at once.
  client.laserOff();
  ASSERT_EQ(client.send(gd.data(), static_cast<int>(gd.size())), static_cast<int>(gd.size()));
  ASSERT_TRUE(client.receiveCaptureData(data, &timestamp)) << client.what();
  expect_wall(data, 500, 580, 540, 1440);
}

}  // namespace
