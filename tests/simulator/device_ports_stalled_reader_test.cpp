// A client of the range finder that asks for scans and never reads them, in a
// world with the robot beside it that steps on the test's clock: the replies
// nobody reads cost only themselves, never the world's step or the other port.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

#include "Device.h"
#include "DeviceManager.h"
#include "OdeModel.h"
#include "SimulationEngine.h"
#include "device_port_range.h"
#include "raw_client.h"
#include "urg_test_world.h"

namespace {

using RawClient = tarn_test::RawClientOf<std::string>;
using Clock = std::chrono::steady_clock;

const std::string kOdometry = [] {
  const std::uint8_t bytes[] = {0x72, 0x75, 0x6E, 0x18, 0x52, 0xBF, 0x03, 0x54, 0x04, 0x00, 0x00, 0x00,
                                0x00, 0x58, 0x04, 0x00, 0x00, 0x00, 0x00, 0x5C, 0x02, 0x00, 0x00, 0x93};
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}();

// The range finder (default set) and the robot on ports that the scheme hands
// out; simulated time moves only when the test says.
class TwoPortWorld {
 public:
  TwoPortWorld() {
    tarn::SimulationEngine::setClockSource(tarn_test::fake_source);
    tarn::leave_the_asserted_ports();
    manager_.createDevice("urg", "UrgDevice", "urg");
    manager_.createDevice("robot", "DifferentialDrive", "robot");
    manager_.device("urg")->activate();
    manager_.device("robot")->activate();
    urgPort_ = manager_.port("urg");
    robotPort_ = manager_.port("robot");
    engine_.start();
    EXPECT_TRUE(tarn_test::wait_for([] { return tarn_test::source_reads().load() > 0; }));
  }
  ~TwoPortWorld() {
    engine_.terminate();
    manager_.deleteAllDevices();
  }

  // Runs n more simulated milliseconds; the real time they took, in ms.
  long step(int n) {
    const auto start = Clock::now();
    const int target = engine_.ticks() + n;
    tarn_test::fake_now() += n;
    EXPECT_TRUE(tarn_test::wait_for([&] { return engine_.ticks() >= target; }))
        << "the engine stands at " << engine_.ticks();
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  }

  int urgPort() const { return urgPort_; }
  int robotPort() const { return robotPort_; }

 private:
  tarn::SimulationEngine engine_;
  tarn::DeviceManager manager_;
  int urgPort_ = 0;
  int robotPort_ = 0;
};

// Two GD requests a scan period (80 a second), none of the replies read, for
// 60 simulated seconds: far more than the kernel's buffers and the reply queue
// hold. Every period still steps in a few milliseconds (a send that waited for
// the reader would hold it for seconds), the robot answers throughout, and what
// the client finally reads is whole scans, fewer than were answered.
TEST(StalledReader, ScansNobodyReadsCostOnlyTheirOwnReplies) {
  TwoPortWorld world;
  RawClient robot(world.robotPort());
  ASSERT_TRUE(robot.connected());
  const int urg = tarn_test::connect_small_reader(world.urgPort());
  ASSERT_GE(urg, 0);
  const std::string gd = "GD0000108001\n";

  constexpr int kPeriods = 2400;
  long slowest = 0;
  int robotReplies = 0;
  for (int period = 0; period < kPeriods; ++period) {
    for (int i = 0; i < 2; ++i) ::send(urg, gd.data(), gd.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    slowest = std::max(slowest, world.step(25));
    if (period % 200 == 199) {
      robot.received.clear();
      ASSERT_TRUE(robot.send(kOdometry));
      for (int ms = 0; ms < 50 && robot.received.size() < kOdometry.size(); ++ms) {
        slowest = std::max(slowest, world.step(1));
        robot.collect(0);
      }
      ASSERT_EQ(robot.received.size(), kOdometry.size()) << "the robot's port did not answer";
      EXPECT_EQ(robot.received.substr(0, 7), kOdometry.substr(0, 7));
      ++robotReplies;
    }
  }
  EXPECT_LT(slowest, 1000);
  EXPECT_EQ(robotReplies, kPeriods / 200);

  // Now read: whole replies only, each ending in its empty line.
  std::string got;
  char buffer[65536];
  for (int idle = 0; idle < 20;) {
    const ssize_t n = ::recv(urg, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      got.append(buffer, static_cast<size_t>(n));
      idle = 0;
    } else {
      world.step(1);  // lets the queue out
      ++idle;
    }
  }
  ::close(urg);
  int replies = 0;
  size_t at = 0;
  for (size_t end; (end = got.find("\n\n", at)) != std::string::npos; at = end + 2) {
    const std::string reply = got.substr(at, end + 2 - at);
    ASSERT_EQ(reply.compare(0, gd.size() + 4, gd + "00P\n"), 0) << "reply " << replies << " is cut";
    // Echo, status, time stamp, 50 data lines of 65 and one of 44, the empty line.
    ASSERT_EQ(reply.size(), gd.size() + 4 + 6 + 50 * 66 + 45 + 1) << "reply " << replies;
    ++replies;
  }
  EXPECT_EQ(at, got.size()) << "a reply is cut short";
  EXPECT_GT(replies, 0);
  // One scan answered per period: those not read in time were lost.
  EXPECT_LT(replies, kPeriods - 2);
  std::printf("replies read: %d of about %d answered; slowest period %ld ms\n", replies, kPeriods, slowest);
}

}  // namespace
