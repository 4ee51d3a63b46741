// Load and faults on the device ports of a running world: the range finder
// and the robot on their loopback ports, the physics thread on the real
// clock, and clients that know nothing of the code (plain sockets).

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Device.h"
#include "DeviceManager.h"
#include "DifferentialDrive.h"
#include "OdeModel.h"
#include "SimulationEngine.h"
#include "TcpipSocket.h"
#include "UrgDistance.h"
#include "device_port_range.h"
#include "engine_state.h"
#include "log.h"
#include "raw_client.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' runtime has it; not every compiler ships its header.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace tarn {
namespace {

using RawClient = tarn_test::RawClientOf<std::string>;

using Clock = std::chrono::steady_clock;

bool poll_until(const std::function<bool()>& condition, int timeout_msec = 20000) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeout_msec);
  while (!condition()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

int open_descriptors() {
  int n = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir) != nullptr) ++n;
    ::closedir(dir);
  }
  return n;
}

// Bytes the heap hands out now; the sanitizers keep their own heap.
size_t allocated_bytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

const std::string kOdometry = [] {
  const std::uint8_t bytes[] = {0x72, 0x75, 0x6E, 0x18, 0x52, 0xBF, 0x03, 0x54, 0x04, 0x00, 0x00, 0x00,
                                0x00, 0x58, 0x04, 0x00, 0x00, 0x00, 0x00, 0x5C, 0x02, 0x00, 0x00, 0x93};
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}();
const std::string kStop = [] {
  const std::uint8_t bytes[] = {0x72, 0x75, 0x6E, 0x1A, 0x57, 0xC6, 0x03, 0x10, 0x04, 0x00, 0x00, 0x00, 0x00,
                                0xB0, 0x04, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x04, 0x00, 0x00, 0x00, 0x00, 0x1B};
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}();
const std::string kStopReply("\x72\x75\x6E\x1A\x57\xC6\x00\x8C", 8);

std::uint8_t sum_of(const std::string& bytes, size_t n) {
  unsigned sum = 0;
  for (size_t i = 0; i < n; ++i) sum += static_cast<std::uint8_t>(bytes[i]);
  return static_cast<std::uint8_t>(sum);
}

// The world: a range finder of the default set and the robot, both on ports
// that the scheme hands out, the physics thread on the real clock at
// 2^doublings times real time.
class PortsWorld {
 public:
  explicit PortsWorld(int doublings) {
    tarn_test::claim_engine();
    leave_the_asserted_ports();
    manager_.createDevice("urg", "UrgDevice", "urg");
    manager_.createDevice("robot", "DifferentialDrive", "robot");
    manager_.device("urg")->activate();
    manager_.device("robot")->activate();
    manager_.model("robot")->setPosition(Position<long>(0, 0, rad(0.0)), nullptr, false);
    // On the robot, so that whatever a client makes it do, the sensor rides
    // along and keeps measuring.
    manager_.model("urg")->setPosition(Position<long>(0, 0, rad(0.0)), manager_.model("robot"), true);
    urgPort_ = manager_.port("urg");
    robotPort_ = manager_.port("robot");
    for (int i = 0; i < doublings; ++i) engine_.moreFaster();
    engine_.start();
  }
  ~PortsWorld() {
    engine_.terminate();
    manager_.deleteAllDevices();
  }

  int urgPort() const { return urgPort_; }
  int robotPort() const { return robotPort_; }
  SimulationEngine& engine() { return engine_; }

  // Waits until simulated time has gone msec further.
  bool runFor(int msec) {
    const int target = engine_.ticks() + msec;
    return poll_until([&] { return engine_.ticks() >= target; });
  }

 private:
  SimulationEngine engine_;
  DeviceManager manager_;
  int urgPort_ = 0;
  int robotPort_ = 0;
};

class DevicePortsLoadTest : public ::testing::Test {
 protected:
  void SetUp() override { set_log_file((::testing::TempDir() + "device_ports_load_log.txt").c_str()); }
};

// One cycle: connect, one exchange that proves the client is served, close.
// The next client waits in the listener's queue until the device has dropped
// this one.
void urg_cycle(int port) {
  RawClient client(port);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send("QT\n"));
  ASSERT_TRUE(client.collectAtLeast(8)) << "no reply to QT";
  ASSERT_EQ(client.received, "QT\n00P\n\n");
}

void robot_cycle(int port) {
  RawClient client(port);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send(kOdometry));
  ASSERT_TRUE(client.collectAtLeast(kOdometry.size())) << "no reply to the pose read";
  ASSERT_EQ(client.received.substr(0, 7), kOdometry.substr(0, 7));
  ASSERT_EQ(static_cast<std::uint8_t>(client.received.back()), sum_of(client.received, kOdometry.size() - 1));
}

// Descriptors and heap after a thousand served clients on each port, against
// the figures after a warm-up (which lets the toolkit make what it keeps).
// The heap bound, 256 KiB over 2000 clients, is far below a socket object or
// its buffers kept per client (some KiB each).
TEST_F(DevicePortsLoadTest, AThousandClientsOnEachPortLeaveNoDescriptorOrMemory) {
  PortsWorld world(8);
  // The robot waits 1 ms for a client in every millisecond that it has none:
  // a quiet client holds it while the range finder is cycled.
  auto robotHolder = std::make_unique<RawClient>(world.robotPort());
  ASSERT_TRUE(robotHolder->connected());
  for (int i = 0; i < 20; ++i) ASSERT_NO_FATAL_FAILURE(urg_cycle(world.urgPort()));
  robotHolder.reset();
  for (int i = 0; i < 20; ++i) ASSERT_NO_FATAL_FAILURE(robot_cycle(world.robotPort()));
  // Both devices have dropped their last clients once a scan period has gone.
  ASSERT_TRUE(world.runFor(100));
  const int descriptors = open_descriptors();
  const size_t heap = allocated_bytes();

  robotHolder = std::make_unique<RawClient>(world.robotPort());
  for (int i = 0; i < 1000; ++i) ASSERT_NO_FATAL_FAILURE(urg_cycle(world.urgPort())) << "cycle " << i;
  robotHolder.reset();
  for (int i = 0; i < 1000; ++i) ASSERT_NO_FATAL_FAILURE(robot_cycle(world.robotPort())) << "cycle " << i;

  EXPECT_TRUE(poll_until([&] { return open_descriptors() <= descriptors; }))
      << open_descriptors() << " descriptors open, " << descriptors << " before";
  ASSERT_TRUE(world.runFor(100));
  const long grown = static_cast<long>(allocated_bytes()) - static_cast<long>(heap);
  std::printf("heap after 2000 clients: %+ld bytes; descriptors %d, before %d\n", grown, open_descriptors(),
              descriptors);
  EXPECT_LT(grown, 256 * 1024);
}

// Floods a port with random bytes, half of them plain noise and half pieces
// of the port's own protocol, so that the flood reaches past the framing.
// Drains whatever comes back, so that replies never back up.
class Flooder {
 public:
  Flooder(int port, bool scip, unsigned seed) : client_(port), scip_(scip), random_(seed) {}

  bool connected() const { return client_.connected(); }

  void runUntil(Clock::time_point end) {
    while (Clock::now() < end) {
      const std::string chunk = next();
      size_t at = 0;
      while (at < chunk.size() && Clock::now() < end) {
        pollfd p{client_.fd(), POLLOUT | POLLIN, 0};
        if (::poll(&p, 1, 5) <= 0) continue;
        if (p.revents & POLLIN) drain();
        if (p.revents & (POLLERR | POLLHUP)) return;
        if (p.revents & POLLOUT) {
          const ssize_t n =
              ::send(client_.fd(), chunk.data() + at, chunk.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
          if (n > 0) {
            at += n;
            sent_ += n;
          }
        }
      }
    }
  }
  long sent() const { return sent_; }
  void close() { client_.close(); }

 private:
  void drain() {
    char buffer[65536];
    while (::recv(client_.fd(), buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
  }
  std::string next() {
    std::string out;
    const int pieces = 1 + random_() % 16;
    for (int i = 0; i < pieces; ++i) {
      if (random_() % 2 == 0) {
        const int n = 1 + random_() % 64;
        for (int k = 0; k < n; ++k) out += static_cast<char>(random_());
      } else {
        out += scip_ ? scipPiece() : packetPiece();
      }
    }
    return out;
  }
  std::string digits(int n) {
    std::string out;
    for (int k = 0; k < n; ++k) out += static_cast<char>('0' + random_() % 10);
    return out;
  }
  std::string scipPiece() {
    static const char* const kEnds[] = {"\n", "\r", "\r\n", ""};
    static const char* const kCommands[] = {"BM", "QT", "PP", "SS", "GD", "MD", "VV"};
    std::string line = kCommands[random_() % 7];
    if (line == "GD") line += digits(random_() % 2 ? 4 : 3) + digits(4) + digits(2);
    if (line == "SS") line += digits(6);
    return line + kEnds[random_() % 4];
  }
  // A packet with a random head and random entries: addresses, sizes and
  // values anywhere, lengths that may not agree with them.
  std::string packetPiece() {
    const int length = 8 + random_() % 40;
    std::string p = "run";
    p += static_cast<char>(random_() % 4 ? length : random_());
    p += random_() % 2 ? 'W' : 'R';
    p += static_cast<char>(random_());
    p += static_cast<char>(random_() % 8);
    while (static_cast<int>(p.size()) < length - 1) {
      p += static_cast<char>(random_() % 4 ? random_() % 240 : random_());
      p += static_cast<char>(random_() % 3 ? 1 << (random_() % 3) : random_());
    }
    p.resize(length - 1);
    p += static_cast<char>(sum_of(p, p.size()));
    return p;
  }

  RawClient client_;
  bool scip_;
  std::mt19937 random_;
  long sent_ = 0;
};

// 10 s of random bytes on both ports at once, at real-time rate: the world
// keeps stepping with the clock, its heap stays bounded, and afterwards the
// next clients are served. Stated bound: simulated time over the flood within
// 5% of real time, never ahead by more than 1% (measured: 0.9998 to 1.0000).
TEST_F(DevicePortsLoadTest, AFloodOfRandomBytesNeitherCrashesTheWorldNorStopsItsClock) {
  PortsWorld world(0);
  ASSERT_TRUE(world.runFor(50));
  Flooder urgFlood(world.urgPort(), true, 17);
  Flooder robotFlood(world.robotPort(), false, 29);
  ASSERT_TRUE(urgFlood.connected());
  ASSERT_TRUE(robotFlood.connected());

  const size_t heap = allocated_bytes();
  const auto start = Clock::now();
  const int startTicks = world.engine().ticks();
  const auto end = start + std::chrono::seconds(10);
  std::thread urgThread([&] { urgFlood.runUntil(end); });
  std::thread robotThread([&] { robotFlood.runUntil(end); });
  urgThread.join();
  robotThread.join();
  const double realMsec = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  const int simulatedMsec = world.engine().ticks() - startTicks;
  const double rate = simulatedMsec / realMsec;
  const long grown = static_cast<long>(allocated_bytes()) - static_cast<long>(heap);
  std::printf("flood: heap grew by %ld bytes\n", grown);
  // The connections' input is bounded: a socket that kept all the flood sent
  // grew the heap by 424 MB in these 10 s. What stays is the largest scan's
  // rays and values, which the world keeps for the next one.
  EXPECT_LT(grown, 16L * 1024 * 1024);
  std::printf(
      "flood: %ld bytes to the range finder, %ld to the robot; %d simulated ms in %.0f real ms (rate %.4f)\n",
      urgFlood.sent(), robotFlood.sent(), simulatedMsec, realMsec, rate);
  EXPECT_GT(urgFlood.sent(), 0);
  EXPECT_GT(robotFlood.sent(), 0);
  EXPECT_GT(rate, 0.95);
  EXPECT_LT(rate, 1.01);
  urgFlood.close();
  robotFlood.close();

  // The system's own clients after the flood: a scan, a pose read and a stop.
  TcpipSocket urgSocket;
  UrgDistance distance;
  distance.setConnection(&urgSocket);
  ASSERT_TRUE(distance.connect("127.0.0.1", world.urgPort())) << distance.what();
  distance.requestData();
  ASSERT_TRUE(distance.receiveData()) << distance.what();
  distance.disconnect();

  RawClient robot(world.robotPort());
  ASSERT_TRUE(robot.send(kStop));
  ASSERT_TRUE(robot.collectAtLeast(kStopReply.size()));
  EXPECT_EQ(robot.received, kStopReply);
  robot.received.clear();
  ASSERT_TRUE(robot.send(kOdometry));
  ASSERT_TRUE(robot.collectAtLeast(kOdometry.size()));
  EXPECT_EQ(robot.received.substr(0, 7), kOdometry.substr(0, 7));
}

// A client that stops in the middle of a command line keeps the sensor (one
// client at a time, no time-out): the next one waits, and once the first
// has gone it is served from a clean buffer, so the half line does not run
// into its command.
TEST_F(DevicePortsLoadTest, ASensorClientSilentMidCommandHoldsThePortAndTheNextIsServedCleanly) {
  PortsWorld world(3);
  RawClient robotHolder(world.robotPort());
  RawClient silent(world.urgPort());
  ASSERT_TRUE(silent.send("GD0000108"));
  ASSERT_TRUE(world.runFor(60));
  RawClient next(world.urgPort());
  ASSERT_TRUE(next.connected());
  ASSERT_TRUE(next.send("BM\n"));
  // Eight scan periods, each with a millisecond in which a command is read.
  ASSERT_TRUE(world.runFor(200));
  next.collect(0);
  EXPECT_EQ(next.received, "");

  silent.close();
  ASSERT_TRUE(next.collectAtLeast(8));
  EXPECT_EQ(next.received, "BM\n00P\n\n");
  next.received.clear();
  ASSERT_TRUE(next.send("GD0000000201\n"));
  ASSERT_TRUE(next.collectAtLeast(26));
  EXPECT_EQ(next.received.substr(0, 17), "GD0000000201\n00P\n");
}

// The same on the robot's port: a client silent in the middle of a packet
// keeps the controller; once it has gone, the next client's packet is read
// from its own first byte.
TEST_F(DevicePortsLoadTest, ARobotClientSilentMidPacketHoldsThePortAndTheNextIsServedCleanly) {
  PortsWorld world(3);
  RawClient silent(world.robotPort());
  ASSERT_TRUE(silent.send(kOdometry.substr(0, 10)));
  ASSERT_TRUE(world.runFor(60));
  RawClient next(world.robotPort());
  ASSERT_TRUE(next.connected());
  ASSERT_TRUE(next.send(kStop));
  ASSERT_TRUE(world.runFor(200));
  next.collect(0);
  EXPECT_EQ(next.received, "");
  silent.collect(0);
  EXPECT_EQ(silent.received, "");

  silent.close();
  ASSERT_TRUE(next.collectAtLeast(kStopReply.size()));
  EXPECT_EQ(next.received, kStopReply);
}

}  // namespace
}  // namespace tarn
