/*
 * Drives a UrgDevice against a simulated sensor in three settings: a scripted connection in
 * memory, a pseudo-terminal and a loopback TCP socket. The scripted tests compare the exact bytes
 * that the driver sends, and the angle tests check conversions based on the parameters that
 * connect loads. In the other two settings a thread reads command lines, passes them to a
 * FakeSensor and writes back its replies, while the test calls connect, requestData, receiveData
 * and disconnect in turn. The thread keeps a mutex-guarded record that the test compares at the
 * end.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "ConnectionUtils.h"
#include "TcpipListener.h"
#include "TcpipSocket.h"
#include "UrgDevice.h"
#include "log.h"
#include "scip_fake.h"

namespace {

using tarn::RangeFinder;
using tarn::UrgDevice;
using tarn::scip_fake::checked;
using tarn::scip_fake::FakeSensor;
using tarn::scip_fake::ScriptedConnection;

// A driver on a scripted connection to a fake URG-04LX.
class UrgDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tarn::set_log_file((::testing::TempDir() + "urg_device_test_log.txt").c_str());
    // Bound once here, yet useUtm changes sensor.parameter afterwards, so the tests rely on
    // replies being made from the sensor's state at that moment.
    connection.respond = tarn::scip_fake::answer_with(sensor);
    device.setConnection(&connection);
  }

  // Drops the handshake from sent, so that a test compares just the commands that follow. A failed
  // ASSERT returns from this helper alone, not from the calling test.
  void connect() {
    ASSERT_TRUE(device.connect("sensor", 115200)) << device.what();
    connection.sent.clear();
  }

  // The UTM-30LX parameter set.
  void useUtm() {
    // Has to run before connect, where the driver reads the parameters. 1440 steps to a turn make
    // one degree 4 steps, and 2400 rpm makes a scan last 60000 / 2400 = 25 ms.
    sensor.parameter.model = "UTM-30LX(Sensor Maker Co.,Ltd.)";
    sensor.parameter.distance_min = 23;
    sensor.parameter.distance_max = 60000;
    sensor.parameter.area_total = 1440;
    sensor.parameter.area_min = 0;
    sensor.parameter.area_max = 1080;
    sensor.parameter.area_front = 540;
    sensor.parameter.scan_rpm = 2400;
  }

  // Members are destroyed in reverse order, so the device goes first, while the connection it
  // points to still exists.
  FakeSensor sensor;
  ScriptedConnection connection;
  UrgDevice device;
};

TEST(UrgDeviceNew, AnswersFromItsEmptyParameters) {
  UrgDevice device;
  const RangeFinder& finder = device;
  EXPECT_STREQ(finder.what(), "not connected.");
  EXPECT_FALSE(finder.isConnected());
  EXPECT_EQ(device.connection(), nullptr);
  EXPECT_EQ(finder.scanMsec(), 100);
  EXPECT_EQ(finder.minDistance(), 0u);
  EXPECT_EQ(finder.maxDistance(), 0u);
  EXPECT_EQ(finder.maxIndex(), 1);
  for (double angle : {0.0, 1.0, -3.0, 1e300}) EXPECT_EQ(finder.rad2index(angle), 0) << angle;
  // isfinite is false for NaN as well as for infinity, so either result passes while no parameters
  // are loaded.
  EXPECT_FALSE(std::isfinite(finder.index2rad(0)));
  EXPECT_FALSE(std::isfinite(finder.index2rad(5)));

  // The preset 7 and 3 show that a refused receive leaves both outputs as they were.
  std::vector<long> data = {7};
  long timestamp = 3;
  EXPECT_FALSE(device.receiveData(data, &timestamp));
  EXPECT_STREQ(device.what(), "not connected.");
  EXPECT_EQ(data, std::vector<long>{7});
  EXPECT_EQ(timestamp, 3);
}

TEST(UrgDeviceNew, RequestWithoutAnyConnectionSendsNothing) {
  UrgDevice device;
  device.requestData();
  EXPECT_STREQ(device.what(), "not connected.");
}

TEST_F(UrgDeviceTest, ConnectLoadsTheParameters) {
  useUtm();
  ASSERT_TRUE(device.connect("sensor", 115200));
  EXPECT_STREQ(device.what(), "connected.");
  EXPECT_TRUE(device.isConnected());
  EXPECT_EQ(device.connection(), &connection);
  // The first QT is answered at the requested rate, so no SS follows to change it.
  EXPECT_EQ(connection.sent, "QT\nPP\n");
  EXPECT_EQ(device.scanMsec(), 25);
  EXPECT_EQ(device.minDistance(), 23u);
  EXPECT_EQ(device.maxDistance(), 60000u);
  EXPECT_EQ(device.maxIndex(), 1080);
}

struct RequestCase {
  const char* name;
  int mode;
  const char* sent;
};

// Names the case in test listings.
void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class Requests : public UrgDeviceTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(Requests, CarryTheSensorsStepsAfterConnect) {
  connect();
  device.setCaptureMode(GetParam().mode);
  device.requestData();
  EXPECT_EQ(connection.sent, GetParam().sent);
}

// The two four-digit fields are the sensor's first and last steps: GD 0044 0725 01 asks for steps
// 44 to 725.
INSTANTIATE_TEST_SUITE_P(
    UrgDevice, Requests,
    ::testing::Values(RequestCase{"SingleScanSwitchesTheLaserOnFirst", 0, "BM\nGD0044072501\n"},
                      RequestCase{"ContinuousNeedsNoLaserOn", 1, "MD0044072501000\n"},
                      RequestCase{"OtherModeSendsNothing", 2, ""},
                      RequestCase{"NegativeModeSendsNothing", -1, ""}),
    [](const ::testing::TestParamInfo<RequestCase>& info) { return info.param.name; });

TEST_F(UrgDeviceTest, LaserKnownToBeOnIsNotSwitchedOnAgain) {
  connect();
  // The driver remembers the laser state, so BM goes out with the first GD and not with the
  // second.
  device.requestData();
  device.requestData();
  EXPECT_EQ(connection.sent, "BM\nGD0044072501\nGD0044072501\n");
}

TEST_F(UrgDeviceTest, RangeSetBeforeConnectIsReplacedBySensorsSteps) {
  // connect puts the sensor's own steps over this range, so a caller's range counts only when set
  // after connecting.
  device.setCaptureRange(100, 200);
  connect();
  device.requestData();
  EXPECT_EQ(connection.sent, "BM\nGD0044072501\n");
}

TEST_F(UrgDeviceTest, CaptureRangeSwitchesTheLaserOffWhenConnected) {
  connect();
  device.requestData();
  std::vector<long> data;
  ASSERT_TRUE(device.receiveData(data, nullptr));
  connection.sent.clear();
  device.setCaptureRange(100, 200);
  device.requestData();
  // The QT of the range change leaves the laser off, which is why the next GD has BM in front of
  // it again.
  EXPECT_EQ(connection.sent, "QT\nBM\nGD0100020001\n");
}

// A usual MD line is 15 characters and a newline, exactly 16. Five-digit steps make it 17 and a
// newline, so the cut takes off the last 0 and the newline.
TEST_F(UrgDeviceTest, RequestLongerThanItsFieldsIsCutTo16Characters) {
  connect();
  device.setCaptureMode(1);
  device.setCaptureRange(12345, 99999);
  connection.sent.clear();
  device.requestData();
  EXPECT_EQ(connection.sent, "MD12345999990100");
}

TEST_F(UrgDeviceTest, ScanIsReceivedThroughTheClient) {
  connect();
  device.requestData();
  std::vector<long> data;
  long timestamp = 0;
  ASSERT_TRUE(device.receiveData(data, &timestamp));
  EXPECT_EQ(timestamp, 1000);
  // The vector is indexed by absolute step: it has 725 + 1 entries, and those below the first
  // step, 44, hold 0. The values received are 1000 + step.
  ASSERT_EQ(data.size(), 726u);
  EXPECT_EQ(data[43], 0);
  EXPECT_EQ(data[44], 1044);
  EXPECT_EQ(data[725], 1725);
  EXPECT_STREQ(device.what(), "connected.");
}

TEST_F(UrgDeviceTest, FailedReceiveOnAConnectedDriverLeavesWhatAlone) {
  connect();
  std::vector<long> data;
  EXPECT_FALSE(device.receiveData(data, nullptr));
  EXPECT_STREQ(device.what(), "connected.");
}

TEST_F(UrgDeviceTest, FailedParameterLoadKeepsTheEarlierParametersAndCloses) {
  connect();
  const double angle = device.index2rad(600);
  // Would make scanMsec 60000 / 1200 = 50 if the second load took effect; the 100 below shows that
  // it did not.
  sensor.parameter.scan_rpm = 1200;
  // Copied because the lambda replaces connection.respond itself. Commands other than PP still get
  // their ordinary answer, while PP gets status 0E.
  const auto good = connection.respond;
  connection.respond = [good](const std::string& sent) {
    return sent == "PP\n" ? "PP\n" + checked("0E") + "\n" : good(sent);
  };
  EXPECT_FALSE(device.connect("sensor", 115200));
  EXPECT_STREQ(device.what(), "PP fail.");
  EXPECT_FALSE(device.isConnected());
  EXPECT_EQ(device.scanMsec(), 100);
  EXPECT_EQ(device.minDistance(), 20u);
  EXPECT_EQ(device.deg2index(-120), 43);
  EXPECT_EQ(device.index2rad(600), angle);
}

TEST_F(UrgDeviceTest, ReconnectSwitchesTheLaserOffAndClosesFirst) {
  connect();
  device.requestData();
  connection.sent.clear();
  ASSERT_TRUE(device.connect("sensor", 115200));
  // QT of the laser-off, then the handshake's QT and the parameter load.
  EXPECT_EQ(connection.sent, "QT\nQT\nPP\n");
  device.disconnect();
  EXPECT_FALSE(device.isConnected());
  EXPECT_EQ(device.connection(), &connection);  // kept for the next connect
}

TEST_F(UrgDeviceTest, DisconnectSwitchesTheLaserOffOnlyWhenNotKnownOff) {
  connect();
  device.requestData();
  connection.sent.clear();
  device.disconnect();
  EXPECT_EQ(connection.sent, "QT\n");
  connection.sent.clear();
  // The laser is known to be off by now, so the second call has nothing to send.
  device.disconnect();
  EXPECT_EQ(connection.sent, "");
}

TEST_F(UrgDeviceTest, SilentSensorLeavesTheTextOfTheLastLaserOff) {
  // With no responder all four QTs go unanswered, and what() keeps the timeout of the last one,
  // which was sent to switch the laser off.
  connection.respond = nullptr;
  EXPECT_FALSE(device.connect("sensor", 115200));
  EXPECT_STREQ(device.what(), "response timeout: QT");
  EXPECT_FALSE(device.isConnected());
  EXPECT_EQ(connection.sent, "QT\nQT\nQT\nQT\n");
}

TEST_F(UrgDeviceTest, ConnectionThatFailsToOpenGivesItsText) {
  connection.connect_result = false;
  connection.error = "open failed: sensor";
  EXPECT_FALSE(device.connect("sensor", 115200));
  EXPECT_STREQ(device.what(), "open failed: sensor");
  EXPECT_EQ(connection.sent, "");
}

// index is the step expected for degree: front + degree * steps per turn / 360, rounded to the
// nearest step.
struct AngleCase {
  int degree;
  int index;
};

// Names the case in test listings.
void PrintTo(const AngleCase& c, std::ostream* os) { *os << c.degree << " degrees"; }

class Utm : public UrgDeviceTest, public ::testing::WithParamInterface<AngleCase> {
 protected:
  // Order matters: the base SetUp attaches the connection, useUtm changes what PP will answer, and
  // connect then loads it.
  void SetUp() override {
    UrgDeviceTest::SetUp();
    useUtm();
    connect();
  }
};

TEST_P(Utm, DegreesToIndexClampAtBothEnds) {
  const RangeFinder& finder = device;
  EXPECT_EQ(finder.deg2index(GetParam().degree), GetParam().index);
}

// GoogleTest accepts only letters, digits and underscores in these names, so the sign is spelled
// out: -90 becomes Minus90Degrees.
std::string degree_name(const ::testing::TestParamInfo<AngleCase>& info) {
  const int d = info.param.degree;
  return (d < 0 ? "Minus" : "") + std::to_string(d < 0 ? -d : d) + "Degrees";
}

// 90 degrees give 540 + 90 * 4 = 900. -136 gives -4 and is raised to 0, while 136 gives 1084 and
// is lowered to 1080.
INSTANTIATE_TEST_SUITE_P(UrgDevice, Utm,
                         ::testing::Values(AngleCase{0, 540}, AngleCase{90, 900},
                                           AngleCase{-90, 180}, AngleCase{45, 720},
                                           AngleCase{-135, 0}, AngleCase{-136, 0},
                                           AngleCase{135, 1080}, AngleCase{136, 1080}),
                         degree_name);

class Urg04 : public UrgDeviceTest, public ::testing::WithParamInterface<AngleCase> {
 protected:
  void SetUp() override {
    UrgDeviceTest::SetUp();
    connect();
  }
};

TEST_P(Urg04, DegreesToIndexAreNotHeldToTheFirstStep) {
  EXPECT_EQ(device.deg2index(GetParam().degree), GetParam().index);
}

// A degree is 1024 / 360 steps here, counted from the front step 384. -120 gives 42.67 and so 43,
// which stays although the first step is 44; -119 gives 45.51 and so 46.
INSTANTIATE_TEST_SUITE_P(UrgDevice, Urg04,
                         ::testing::Values(AngleCase{0, 384}, AngleCase{90, 640},
                                           AngleCase{-90, 128}, AngleCase{-120, 43},
                                           AngleCase{-119, 46}, AngleCase{120, 725}),
                         degree_name);

TEST_F(UrgDeviceTest, IndexToRadiansIsNotClamped) {
  useUtm();
  connect();
  EXPECT_EQ(device.index2rad(540), 0.0);
  // 540 steps past the front, out of 1440, are 3/8 of a turn or 135 degrees.
  EXPECT_DOUBLE_EQ(device.index2rad(1080), 2.356194490192345);
  EXPECT_DOUBLE_EQ(device.index2rad(2000), (2000 - 540) * 6.283185307179586 / 1440);
  // The expected value is cast to double before the subtraction, because INT_MIN - 540 would
  // overflow an int.
  EXPECT_DOUBLE_EQ(
      device.index2rad(std::numeric_limits<int>::min()),
      (static_cast<double>(std::numeric_limits<int>::min()) - 540) * 6.283185307179586 / 1440);
}

// Converting a double that does not fit an int is undefined, so these angles check that the limits
// hold far outside that range: 1e10 radians are already about 2.3e12 steps. NaN has no order
// relative to the limits and is expected to give 0.
TEST_F(UrgDeviceTest, HugeInfiniteAndNanAnglesGiveClampedIndexes) {
  useUtm();
  connect();
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(device.rad2index(1e300), 1080);
  EXPECT_EQ(device.rad2index(-1e300), 0);
  EXPECT_EQ(device.rad2index(inf), 1080);
  EXPECT_EQ(device.rad2index(-inf), 0);
  EXPECT_EQ(device.rad2index(nan), 0);
  EXPECT_EQ(device.rad2index(1e10), 1080);
}

// --- over a pseudo-terminal ------------------------------------------------

// A sensor thread on the master side of a pseudo-terminal. It answers only
// at its own bit rate, which "SS" changes, and records every command with
// the line speed that the driver had set when it arrived.
class PtySensor {
 public:
  explicit PtySensor(long rate) : rate_(rate) {}

  // After the sensor is set up: the thread owns it from then on.
  bool start() {
    // openpty fills name_ with the slave's path for the driver to open. The slave stays open here
    // too, so the master has a peer before the driver opens the port and after it closes it; on
    // Linux, reading a master without one fails.
    if (openpty(&master_, &slave_, name_, nullptr, nullptr) != 0) return false;
    thread_ = std::thread([this] { run(); });
    return true;
  }

  // stop_ is set before the join so that the thread leaves its loop, and the descriptors are
  // closed after it because the thread uses master_. If start failed there is no thread to join.
  ~PtySensor() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
  }

  const char* path() const { return name_; }

  struct Received {
    std::string line;
    long speed;
  };

  // Returns a copy made under the lock, so a test can walk it while the thread goes on adding.
  std::vector<Received> received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

  std::string bytes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
  }

  // Bounded poll until n commands have arrived.
  bool waitForCommands(size_t n) {
    // 500 rounds of 10 ms make about 5 s before giving up.
    for (int i = 0; i < 500; ++i) {
      if (received().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  FakeSensor sensor;

 private:
  // On Linux the master gives the settings that the driver made on the slave side. The B constants
  // are codes rather than rates, hence the switch; an unlisted speed gives 0 and a failed call -1,
  // so neither matches a sensor rate.
  long lineSpeed() const {
    termios t;
    if (tcgetattr(master_, &t) != 0) return -1;
    switch (cfgetospeed(&t)) {
      case B9600:
        return 9600;
      case B19200:
        return 19200;
      case B38400:
        return 38400;
      case B57600:
        return 57600;
      case B115200:
        return 115200;
      default:
        return 0;
    }
  }

  void run() {
    std::string pending;
    while (!stop_) {
      pollfd p = {master_, POLLIN, 0};
      // Waits at most 10 ms, so that stop_ is looked at again even when nothing arrives.
      if (poll(&p, 1, 10) <= 0 || !(p.revents & POLLIN)) continue;
      char buffer[256];
      const ssize_t n = read(master_, buffer, sizeof(buffer));
      if (n <= 0) continue;
      // Taken before a reply is written, because the driver may change the line speed once it has
      // the answer to SS.
      const long speed = lineSpeed();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Recorded ahead of the rate check, so bytes_ also holds what came in at a wrong speed,
        // unlike received_.
        bytes_.append(buffer, n);
      }
      // At another rate a real sensor sees only noise.
      if (speed != rate_) continue;
      // One read can end in the middle of a command or carry several. Complete lines are cut off
      // and handled; the remainder waits in pending for the next read.
      pending.append(buffer, n);
      for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
        const std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        {
          std::lock_guard<std::mutex> lock(mutex_);
          received_.push_back({line, speed});
        }
        const std::string reply = sensor.handle(line);
        // write may take just part of a long reply, so the loop goes on from done until all is out
        // or a call fails.
        for (size_t done = 0; done < reply.size();) {
          const ssize_t w = write(master_, reply.data() + done, reply.size() - done);
          if (w <= 0) break;
          done += w;
        }
        // The new rate is compared with the line speed from the next read on. stol reads base 10,
        // so SS057600 gives 57600 despite the leading zero.
        if (line.compare(0, 2, "SS") == 0) rate_ = std::stol(line.substr(2));
      }
    }
  }

  int master_ = -1;
  int slave_ = -1;
  char name_[128] = {};
  long rate_;
  std::atomic<bool> stop_{false};
  // Guards received_ and bytes_, which the sensor thread writes and the test reads.
  std::mutex mutex_;
  std::vector<Received> received_;
  std::string bytes_;
  std::thread thread_;
};

TEST(UrgDeviceOverPty, HandshakeChangesTheRateAndAScanIsDecoded) {
  tarn::set_log_file((::testing::TempDir() + "urg_device_test_log.txt").c_str());
  PtySensor pty(115200);
  pty.sensor.distance = [](int step) { return 20L + step * 7; };
  pty.sensor.timestamp = 4242;
  ASSERT_TRUE(pty.start());
  {
    UrgDevice device;
    ASSERT_TRUE(device.connect(pty.path(), 57600)) << device.what();
    EXPECT_STREQ(device.what(), "connected.");
    EXPECT_EQ(device.maxIndex(), 725);

    device.requestData();
    std::vector<long> data;
    long timestamp = 0;
    ASSERT_TRUE(device.receiveData(data, &timestamp)) << device.what();
    EXPECT_EQ(timestamp, 4242);
    ASSERT_EQ(data.size(), 726u);
    for (int step = 0; step < 44; ++step) ASSERT_EQ(data[step], 0) << step;
    for (int step = 44; step <= 725; ++step) ASSERT_EQ(data[step], 20 + step * 7) << step;

    device.disconnect();
    EXPECT_FALSE(device.isConnected());
  }
  // The thread records commands at its own pace, so the test waits for all six before comparing.
  ASSERT_TRUE(pty.waitForCommands(6));
  EXPECT_EQ(pty.bytes(), "QT\nSS057600\nPP\nBM\nGD0044072501\nQT\n");
  const std::vector<PtySensor::Received> received = pty.received();
  // SS still goes out at the old rate; PP is the first command at the new one.
  const std::vector<std::pair<std::string, long>> expected = {
      {"QT", 115200}, {"SS057600", 115200},    {"PP", 57600},
      {"BM", 57600},  {"GD0044072501", 57600}, {"QT", 57600}};
  ASSERT_EQ(received.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(received[i].line, expected[i].first);
    EXPECT_EQ(received[i].speed, expected[i].second) << received[i].line;
  }
}

TEST(UrgDeviceOverPty, SensorAtAnotherRateIsFoundAmongTheCandidates) {
  tarn::set_log_file((::testing::TempDir() + "urg_device_test_log.txt").c_str());
  PtySensor pty(19200);
  ASSERT_TRUE(pty.start());
  UrgDevice device;
  // 115200 goes unanswered (a second's wait for the echo), then 19200.
  ASSERT_TRUE(device.connect(pty.path(), 115200)) << device.what();
  ASSERT_TRUE(pty.waitForCommands(3));
  // The first QT went out at 115200 and shows up in bytes alone; the second, at 19200, is the
  // first one received. SS then brings the sensor to the requested rate, at which PP arrives.
  EXPECT_EQ(pty.bytes(), "QT\nQT\nSS115200\nPP\n");
  const std::vector<PtySensor::Received> received = pty.received();
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[0].speed, 19200);
  EXPECT_EQ(received[1].line, "SS115200");
  EXPECT_EQ(received[2].line, "PP");
  EXPECT_EQ(received[2].speed, 115200);
}

// --- over a loopback TCP socket ------------------------------------------

// A port that nobody used a moment ago.
int free_port() {
  // Port 0 in the zeroed address makes the system pick one, which getsockname reads back. The port
  // is free again after close, so another process could take it before the caller does. A result
  // of 0 means that none was found.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

// The fake sensor behind a TcpipListener, as the simulated one serves.
class TcpSensor {
 public:
  bool start() {
    // Tries another port when listen fails, as the one from free_port may be taken by then. port_
    // stays 0 until a listen succeeds.
    for (int tries = 0; tries < 10 && port_ == 0; ++tries) {
      const int port = free_port();
      if (port != 0 && listener_.listen(port)) port_ = port;
    }
    if (port_ == 0) return false;
    thread_ = std::thread([this] { run(); });
    return true;
  }

  ~TcpSensor() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  int port() const { return port_; }

  std::string bytes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
  }

  FakeSensor sensor;

 private:
  void run() {
    // Serves one client: once it is accepted, the listener is not asked again.
    std::unique_ptr<tarn::Connection> client;
    while (!stop_ && !client) client = listener_.accept(10);
    char line[82];
    while (!stop_ && client) {
      // A negative count means there is no line to handle, and the loop looks at stop_ again. A
      // count of 0 is an empty line and still goes to the sensor.
      const int n = tarn::read_line(*client, line, sizeof(line), 10);
      if (n < 0) continue;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        bytes_ += std::string(line, n) + "\n";
      }
      const std::string reply = sensor.handle(std::string(line, n));
      if (!reply.empty()) client->send(reply.data(), static_cast<int>(reply.size()));
    }
  }

  tarn::TcpipListener listener_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::string bytes_;
  std::thread thread_;
};

TEST(UrgDeviceOverTcp, PortStandsInForTheRateAndScansAreDecoded) {
  tarn::set_log_file((::testing::TempDir() + "urg_device_test_log.txt").c_str());
  TcpSensor tcp;
  tcp.sensor.distance = [](int step) { return 262143L - step; };  // 18 bits, the most
  ASSERT_TRUE(tcp.start());
  // Declared before device, so it outlives the driver that holds a pointer to it.
  tarn::TcpipSocket socket;
  UrgDevice device;
  device.setConnection(&socket);
  ASSERT_TRUE(device.connect("localhost", tcp.port())) << device.what();
  // The second argument of connect served as the port, so the rate is 115200 and not the port
  // number; SS115200 in the expected bytes agrees with this.
  EXPECT_EQ(socket.baudrate(), 115200);
  for (int scan = 0; scan < 3; ++scan) {
    device.requestData();
    std::vector<long> data;
    ASSERT_TRUE(device.receiveData(data, nullptr)) << scan;
    ASSERT_EQ(data.size(), 726u);
    EXPECT_EQ(data[43], 0);
    EXPECT_EQ(data[44], 262143 - 44);
    EXPECT_EQ(data[725], 262143 - 725);
  }
  device.disconnect();
  EXPECT_FALSE(device.isConnected());
  // The given socket is the driver's to use, not to delete.
  EXPECT_EQ(device.connection(), &socket);
  const std::string expected =
      "QT\nSS115200\nPP\nBM\nGD0044072501\nGD0044072501\nGD0044072501\nQT\n";
  // The final QT may be recorded after disconnect has returned, so this allows about 5 s for the
  // full length to arrive.
  for (int i = 0; i < 500 && tcp.bytes().size() < expected.size(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(tcp.bytes(), expected);
}

TEST(UrgDeviceOverPty, MissingPortGivesTheOpenFailure) {
  UrgDevice device;
  EXPECT_FALSE(device.connect("/nonexistent/tty", 115200));
  EXPECT_STREQ(device.what(), "open failed: /nonexistent/tty");
  EXPECT_FALSE(device.isConnected());
}

}  // namespace
