#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../library/drive_fake.h"
#include "DeviceManager.h"
#include "DifferentialDrive.h"
#include "DifferentialDrive_device.h"
#include "SimulationEngine.h"
#include "TcpipSocket.h"
#include "device_port_range.h"
#include "engine_state.h"
#include "raw_client.h"

namespace tarn {
namespace {

using drive_fake::Bytes;
using drive_fake::hex;
using RawClient = tarn_test::RawClientOf<Bytes>;
using Clock = std::chrono::steady_clock;

// Checksum of the first n bytes, kept modulo 256. The first five bytes of kStop add up to 0x1C6,
// so its sixth byte is C6. n must not exceed bytes.size().
std::uint8_t sum(const Bytes& bytes, size_t n) {
  unsigned s = 0;
  for (size_t i = 0; i < n; ++i) s += bytes[i];
  return static_cast<std::uint8_t>(s);
}

// The fourth byte is the packet length, 0x1A for these 26 bytes. The sixth is the sum of the five
// before it and the last is the sum of everything before it, so an edit to any byte means
// recomputing the sums.
const Bytes kStop = hex("72 75 6E 1A 57 C6 03 10 04 00 00 00 00 B0 04 00 00 00 00 C0 04 00 00 00 00 1B");
// The answer repeats the six header bytes of the request, length 1A included, although it is
// itself 8 bytes long.
const Bytes kStopReply = hex("72 75 6E 1A 57 C6 00 8C");
const Bytes kOdometry = hex("72 75 6E 18 52 BF 03 54 04 00 00 00 00 58 04 00 00 00 00 5C 02 00 00 93");

// Simulated time runs at four times real time once the physics thread has
// started: fast enough for motion, slow enough for the client's exchanges.
constexpr int kSpeed = 4;
const Clock::time_point kStart = Clock::now();
// Reads 1000 when 250 real milliseconds have passed since kStart.
int fast_source() {
  return static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - kStart).count() * kSpeed);
}

// The condition is tested before the deadline, so it runs at least once. The time limit is real
// time and is looked at between calls, so a slow condition can overrun it.
bool poll_until(const std::function<bool()>& condition, int timeout_msec = 10000) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeout_msec);
  while (!condition()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Millimetres run in msec simulated milliseconds by a robot that starts from
// rest and ramps linearly up to speed (mm/s) over ramp milliseconds.
double ramped_distance(double speed, int ramp, int msec) {
  // Still speeding up: the distance grows with the square of the time. At msec == ramp both
  // formulas agree: 300 mm/s over 256 ms gives 38.4 mm either way.
  if (msec <= ramp) return speed * msec * msec / (2.0 * ramp) / 1000.0;
  // The ramp costs half its length: 300 mm/s with a 256 ms ramp covers 300 * (1500 - 128) / 1000 =
  // 411.6 mm in 1500 ms.
  return speed * (msec - ramp / 2.0) / 1000.0;
}

// The robot's port belongs to the firmware's listener, which keeps the first
// one for the process, and every case ends the engine: one case per process.
class DifferentialDriveDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tarn_test::claim_once("The serial driver's listener (it keeps its first port)");
    tarn_test::claim_engine();
    leave_the_asserted_ports();
    manager.createDevice("robot", "DifferentialDrive", "r");
    device = dynamic_cast<DifferentialDrive_device*>(manager.device("r"));
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(manager.model("r"), static_cast<OdeModel*>(device));
    port = manager.port("robot");
    ASSERT_NE(port, 0);
  }

  void TearDown() override {
    // The physics thread must have ended before the device it executes is deleted.
    engine.terminate();
    manager.deleteAllDevices();
  }

  void activate() {
    device->activate();
    device->setPosition(Position<long>(0, 0, rad(0.0)), nullptr, false);
  }

  // The test plays the physics thread: no world step, so the wheels stand
  // still and the registers change only by packets.
  void runOnce() {
    engine.lock();
    device->execute();
    engine.unlock();
  }

  // Counts everything in client.received, so a test clears it between exchanges or asks for the
  // running total. More than n bytes may arrive, which the callers' exact comparisons then catch.
  // Meant for tests without startWorld, where nothing else runs the device.
  bool runUntil(RawClient& client, size_t n) {
    return poll_until(
        [&] {
          runOnce();
          client.collect(1);
          return client.received.size() >= n;
        },
        3000);
  }

  void startWorld() {
    // Set before start, so that the thread begins on the fast clock.
    SimulationEngine::setClockSource(fast_source);
    engine.start();
  }

  // Waits until msec more simulated milliseconds have been stepped.
  void simulate(int msec) {
    // The target is relative to the present tick, and the wait may overshoot it. At four times
    // real time, 1500 simulated milliseconds take about 375 real ones.
    const int until = engine.ticks() + msec;
    ASSERT_TRUE(poll_until([&] { return engine.ticks() >= until; })) << "stuck at " << engine.ticks();
  }

  DeviceManager manager;
  SimulationEngine engine;
  // Made by manager.createDevice; the fixture never deletes it directly.
  DifferentialDrive_device* device = nullptr;
  int port = 0;
};

// The port accepts a client from creation on, but the packet stays unanswered for 20 cycles. It is
// not lost: the same bytes get their reply after activate, without being sent again.
TEST_F(DifferentialDriveDeviceTest, NothingRunsBeforeActivate) {
  RawClient client(port);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send(kStop));
  for (int i = 0; i < 20; ++i) {
    runOnce();
    client.collect(1);
  }
  EXPECT_TRUE(client.received.empty());
  activate();
  ASSERT_TRUE(runUntil(client, kStopReply.size()));
  EXPECT_EQ(client.received, kStopReply);
}

TEST_F(DifferentialDriveDeviceTest, AnswersFromTheStartedControllersMap) {
  activate();
  RawClient client(port);
  // The version registers of a started controller, 0.0.1.
  ASSERT_TRUE(client.send(hex("72 75 6E 11 52 B8 03 05 01 00 06 01 00 07 01 00 88")));
  ASSERT_TRUE(runUntil(client, 17));
  // Same length and layout as the request, with the values filled in. The last register turns from
  // 00 to 01, which also moves the checksum from 88 to 89.
  EXPECT_EQ(client.received, hex("72 75 6E 11 52 B8 03 05 01 00 06 01 00 07 01 01 89"));
}

TEST_F(DifferentialDriveDeviceTest, OdometryWrittenAndSyncedIsReadBack) {
  activate();
  RawClient client(port);
  // x = 1000, y = -200, heading 16384 with the sync flag, so that the next
  // cycle keeps the heading.
  Bytes write = {'r', 'u',  'n',  0,    'W',  0,    4, 0x54, 4,    0x00, 0x00, 0x03, 0xE8, 0x58,
                 4,   0xFF, 0xFF, 0xFF, 0x38, 0x5C, 2, 0x40, 0x00, 0x50, 1,    1,    0};
  // The length goes in first because both sums cover it, and the header sum before the final one
  // for the same reason. Here the length is 27 and the header sum becomes C7.
  write[3] = static_cast<std::uint8_t>(write.size());
  write[5] = sum(write, 5);
  write.back() = sum(write, write.size() - 1);
  ASSERT_TRUE(client.send(write));
  ASSERT_TRUE(runUntil(client, 8));
  // Drops the 8-byte answer to the write, so that the 24 bytes awaited below belong to the read
  // alone.
  client.received.clear();
  // A cycle runs before the read is answered.
  ASSERT_TRUE(client.send(kOdometry));
  ASSERT_TRUE(runUntil(client, 24));
  EXPECT_EQ(client.received, hex("72 75 6E 18 52 BF 03 54 04 00 00 03 E8 58 04 FF FF FF 38 5C 02 40 00 F3"));
}

TEST_F(DifferentialDriveDeviceTest, SteppingWorldAnswersASplitPacketOnce) {
  activate();
  startWorld();
  RawClient client(port);
  // Inside the header, inside an entry, then the rest; a few simulated
  // milliseconds pass between the pieces.
  ASSERT_TRUE(client.send(Bytes(kStop.begin(), kStop.begin() + 4)));
  // The first piece ends before the command byte. The second ends after the address and size of
  // the second entry, so its four value bytes are still to come.
  simulate(5);
  ASSERT_TRUE(client.send(Bytes(kStop.begin() + 4, kStop.begin() + 15)));
  simulate(5);
  client.collect(0);
  EXPECT_TRUE(client.received.empty());
  ASSERT_TRUE(client.send(Bytes(kStop.begin() + 15, kStop.end())));
  ASSERT_TRUE(poll_until([&] {
    client.collect(1);
    return client.received.size() >= kStopReply.size();
  }));
  EXPECT_EQ(client.received, kStopReply);
  // Nothing more came: the next bytes are the answer to the next packet.
  ASSERT_TRUE(client.send(hex("72 75 6E 11 52 B8 03 05 01 00 06 01 00 07 01 00 88")));
  // The stop reply is still in received, hence 8 + 17 bytes. A second stop reply would begin at
  // byte 8 and break the comparison below.
  ASSERT_TRUE(poll_until([&] {
    client.collect(1);
    return client.received.size() >= kStopReply.size() + 17;
  }));
  EXPECT_EQ(Bytes(client.received.begin() + 8, client.received.end()),
            hex("72 75 6E 11 52 B8 03 05 01 00 06 01 00 07 01 01 89"));
}

TEST_F(DifferentialDriveDeviceTest, SecondRobotFailsAfterTenTriesAndTheFirstGoesOn) {
  activate();
  DeviceManager other;
  // nextPort hands out a number itself. If it gives N here, the failed creation uses N + 1 to N +
  // 10 and the next call gives N + 11.
  const int before = other.nextPort();
  testing::internal::CaptureStderr();
  try {
    manager.createDevice("second", "DifferentialDrive", "s");
    // Records the failure without leaving the test, so the stderr capture is still ended below.
    ADD_FAILURE() << "a second robot was made";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "DifferentialDrive_device(): fail assign port.");
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "DifferentialDrive_device(): fail assign port.\n");
  EXPECT_EQ(other.nextPort(), before + 11);
  // The failed creation leaves neither a device nor a port entry behind; port answers 0 for such a
  // name.
  EXPECT_EQ(manager.device("s"), nullptr);
  EXPECT_EQ(manager.port("second"), 0);
  EXPECT_EQ(manager.port("robot"), port);

  RawClient client(port);
  ASSERT_TRUE(client.send(kStop));
  ASSERT_TRUE(runUntil(client, 8));
  EXPECT_EQ(client.received, kStopReply);
}

TEST_F(DifferentialDriveDeviceTest, ListensOnLoopbackOnly) {
  in_addr_t outside = 0;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i != nullptr && outside == 0; i = i->ifa_next) {
      // getifaddrs may list interfaces that have no address at all, so the null test comes before
      // the family is read.
      if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
      const in_addr_t a = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
      // Converted to host order just to test the top byte, 127 for loopback. outside keeps network
      // order, and the first match ends the loop.
      if ((ntohl(a) >> 24) != 127) outside = a;
    }
    ::freeifaddrs(list);
  }
  if (outside == 0) GTEST_SKIP() << "no address beyond loopback";
  RawClient client(port, outside);
  EXPECT_FALSE(client.connected());
}

TEST_F(DifferentialDriveDeviceTest, BothBasesGiveTheSamePose) {
  // Called directly rather than through the fixture's activate, which would put the robot at the
  // origin first.
  device->activate();
  device->setPosition(Position<long>(1000, 500, deg(90)), nullptr, false);
  OdeModel* model = device;
  const Position<long> pose = model->position();
  EXPECT_NEAR(pose.x, 1000, 1);
  EXPECT_NEAR(pose.y, 500, 1);
  EXPECT_NEAR(pose.angle.toRad(), M_PI / 2, 1e-3);
  EXPECT_NE(model->bodyId(), nullptr);
  // The body must be the same one whether it is reached through the OdeModel base or the device
  // itself.
  EXPECT_EQ(model->bodyId(), device->bodyId());
  EXPECT_EQ(device->intervalMsec(), 1);
}

// The drive driver of a real robot, over a TCP socket, against the robot in
// a stepping world.
class DriveClientTest : public DifferentialDriveDeviceTest {
 protected:
  void SetUp() override {
    DifferentialDriveDeviceTest::SetUp();
    // The device must be active and the world stepping before connect, because the client's
    // requests are answered from device cycles.
    activate();
    startWorld();
    drive.setConnection(&socket);
    ASSERT_TRUE(drive.connect("localhost", port)) << drive.what();
  }

  // The odometry, which must be readable.
  Position<long> odometry() {
    const Position<long> p = drive.position();
    // position returns a pose and no status, so the connection is checked after the read.
    EXPECT_TRUE(drive.isConnected()) << drive.what();
    return p;
  }

  // Declared before drive and so destroyed after it, since drive is given its address.
  TcpipSocket socket;
  DifferentialDrive drive;
};

TEST_F(DriveClientTest, ConnectsAndStandsStillAfterStop) {
  EXPECT_STREQ(drive.what(), "no error.");
  drive.stop();
  simulate(200);
  const Position<long> first = odometry();
  simulate(200);
  const Position<long> second = odometry();
  // The two readings must match exactly, while the robot may have ended up to 2 mm from the
  // origin.
  EXPECT_EQ(first.x, second.x);
  EXPECT_EQ(first.y, second.y);
  EXPECT_LE(std::abs(first.x), 2);
  EXPECT_LE(std::abs(first.y), 2);
}

TEST_F(DriveClientTest, FollowingALineMovesTheOdometryAndTheBodyAlike) {
  // The command takes effect between sent and applied, and the pose is read between before and
  // after. The shortest possible run is thus before - applied and the longest after - sent.
  const int sent = engine.ticks();
  drive.followLine(Position<long>(0, 0, rad(0.0)));
  const int applied = engine.ticks();
  simulate(1500);
  const int before = engine.ticks();
  const Position<long> moved = odometry();
  const Position<long> truth = device->position();
  const int after = engine.ticks();
  // 300 mm/s reached over 256 ms; the world goes on stepping while the
  // client waits, so the distance lies between those of the bracketing ticks.
  EXPECT_GE(moved.x, ramped_distance(300, 256, before - applied) - 10);
  EXPECT_LE(moved.x, ramped_distance(300, 256, after - sent) + 10);
  EXPECT_LT(std::abs(moved.y), 10);
  EXPECT_GE(truth.x, ramped_distance(300, 256, before - applied) - 20);
  EXPECT_LE(truth.x, ramped_distance(300, 256, after - sent) + 20);
  EXPECT_LT(std::abs(truth.y), 20);

  drive.stop();
  // Gives the robot time to slow down before the first of two readings that must be equal.
  simulate(600);
  const Position<long> stopped = odometry();
  simulate(200);
  EXPECT_EQ(odometry().x, stopped.x);
}

TEST_F(DriveClientTest, RotateTurnsTheHeadingToTheTarget) {
  drive.rotate(deg(90));
  const double target = M_PI / 2;
  ASSERT_TRUE(poll_until([&] {
    // Each poll lets another 100 simulated milliseconds pass, about 25 real ones, until the
    // heading is within 0.02 rad, a little over one degree.
    simulate(100);
    return std::abs(odometry().angle.toRad() - target) < 0.02;
  })) << odometry().angle.toRad();
  // The body turned as the odometry says.
  EXPECT_NEAR(device->position().angle.toRad(), target, 0.1);
}

TEST_F(DriveClientTest, WheelVelocitiesDriveTheRobot) {
  // The wheels are commanded one after the other, so sent is taken before the first call and
  // applied after the second. With at least 1000 ms run, the lower bound is 200 * (1000 - 32) /
  // 1000 - 10 = 183.6 mm or more.
  const int sent = engine.ticks();
  ASSERT_TRUE(drive.setWheelVelocity(0, 200));
  ASSERT_TRUE(drive.setWheelVelocity(1, 200));
  const int applied = engine.ticks();
  simulate(1000);
  const int before = engine.ticks();
  const Position<long> moved = odometry();
  const int after = engine.ticks();
  // Each wheel reaches 200 mm/s over 64 ms.
  EXPECT_GE(moved.x, ramped_distance(200, 64, before - applied) - 10);
  EXPECT_LE(moved.x, ramped_distance(200, 64, after - sent) + 10);
  EXPECT_LT(std::abs(moved.y), 10);
}

}  // namespace
}  // namespace tarn
