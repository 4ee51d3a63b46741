#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Connection.h"
#include "DifferentialDrive.h"
#include "SerialDevice.h"
#include "drive_fake.h"

namespace {

using tarn::Angle;
using tarn::Coordinate;
using tarn::DifferentialDrive;
using tarn::Point;
using tarn::Position;
using tarn::rad;
using drive_fake::Bytes;
using drive_fake::hex;
using drive_fake::map_value;
using drive_fake::RegisterMap;
using drive_fake::serve;
using drive_fake::set_map_value;
using drive_fake::sum_of;

constexpr double pi = 3.141592653589793;


// Byte 3 is the total length, here 0x1A for 26 bytes; FakeController::run cuts the incoming stream
// by the same byte.
const Bytes stop_packet =
    hex("72 75 6E 1A 57 C6 03 10 04 00 00 00 00 B0 04 00 00 00 00 C0 04 00 00 00 00 1B");
// Byte 4 is 0x52, the letter R, which marks the packets that FakeController leaves unanswered
// after answerReads(false).
const Bytes version_packet = hex("72 75 6E 11 52 B8 03 05 01 00 06 01 00 07 01 00 88");


// An in-memory connection in front of a register map, for the conversions.
class ControllerConnection : public tarn::Connection {
 public:
  RegisterMap map{};
  // When false, send() still records the packet and reports full success, but serve() is not
  // called, so the map stays unchanged and nothing is queued for receive().
  bool answer = true;
  bool connectResult = true;
  bool connected = false;
  int connectCalls = 0;
  int disconnectCalls = 0;
  std::vector<Bytes> sent;
  std::deque<std::uint8_t> input;

  const char* what() override { return "scripted failure"; }
  bool connect(const char*, long) override {
    ++connectCalls;
    connected = connectResult;
    return connectResult;
  }
  void disconnect() override {
    ++disconnectCalls;
    connected = false;
  }
  bool setBaudrate(long) override { return true; }
  long baudrate() override { return 0; }
  bool isConnected() override { return connected; }
  // The reply is queued before send() returns, so a following receive() finds it without a thread
  // or a wait. The connected flag is not consulted, which lets tests send commands without calling
  // connect() first.
  int send(const char* data, int size) override {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    sent.emplace_back(bytes, bytes + size);
    if (answer) {
      const Bytes reply = serve(sent.back(), map);
      input.insert(input.end(), reply.begin(), reply.end());
    }
    return size;
  }
  // Ignores the timeout and returns what is queued, possibly fewer bytes than asked for or 0, so
  // tests of a silent controller take no real time.
  int receive(char* buffer, int size, int) override {
    int got = 0;
    while (got < size && !input.empty()) {
      buffer[got++] = static_cast<char>(input.front());
      input.pop_front();
    }
    return got;
  }
  int size() override { return static_cast<int>(input.size()); }
  void flush() override {}
  void clear() override { input.clear(); }
  void ungetc(int c) override { input.push_front(static_cast<std::uint8_t>(c)); }
};

// Gives the drive a connection it does not own. The connection is declared before the drive, so
// the drive is destroyed first and its pointer stays valid for its whole life.
class DriveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_map_value(connection.map, 0x07, 1, 1);
    drive.setConnection(&connection);
  }

  // Reads n bytes of the map as an unsigned value; tests cast four-byte registers to int32_t where
  // a negative number is expected.
  std::uint32_t reg(unsigned address, unsigned n) const { return map_value(connection.map, address, n); }

  ControllerConnection connection;
  DifferentialDrive drive;
};

// An angle passed to followLine and the unsigned 16-bit value expected in register 0x80.
struct LineCase {
  const char* name;
  double radians;
  std::uint32_t pathHeading;
};

// Case names in test output, in place of raw bytes.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class FollowLineTest : public DriveTest, public ::testing::WithParamInterface<LineCase> {};

// The position and the heading both change sign on the way to the registers: x = 1000 arrives as
// -1000.
TEST_P(FollowLineTest, WritesTheLineNegated) {
  drive.followLine(Position<long>(1000, 0, rad(GetParam().radians)));
  EXPECT_EQ(static_cast<std::int32_t>(reg(0x78, 4)), -1000);
  EXPECT_EQ(reg(0x7C, 4), 0u);
  EXPECT_EQ(reg(0x80, 2), GetParam().pathHeading);
  EXPECT_EQ(reg(0x9C, 4), 2u);
  EXPECT_EQ(reg(0x99, 1), 1u);
  EXPECT_EQ(reg(0xB0, 4), 76800u);
}

// A full turn is 65536 counts and the register keeps 16 bits. A quarter turn is 16384 counts,
// negated to -16384, which reads back as 65536 - 16384 = 49152. A full turn becomes -65536, whose
// low 16 bits are 0.
INSTANTIATE_TEST_SUITE_P(Angles, FollowLineTest,
                         ::testing::Values(LineCase{"QuarterTurn", pi / 2, 49152},
                                           LineCase{"MinusQuarterTurn", -pi / 2, 16384},
                                           LineCase{"FullTurn", 2 * pi, 0}),
                         [](const ::testing::TestParamInfo<LineCase>& info) { return info.param.name; });

// Unlike the heading of followLine, this one is neither negated nor reduced to one turn: -pi/2 is
// -16384, or 0xFFFFC000, and two full turns stay 2 * 65536 = 131072.
TEST_F(DriveTest, RotateSendsAllThirtyTwoBitsOfTheHeading) {
  drive.rotate(rad(-pi / 2));
  EXPECT_EQ(reg(0xA4, 4), 0xFFFFC000u);
  EXPECT_EQ(reg(0x9C, 4), 7u);
  drive.rotate(rad(4 * pi));
  EXPECT_EQ(reg(0xA4, 4), 131072u);
}

TEST_F(DriveTest, SpinAndCircleReachTheirRegisters) {
  drive.spin(rad(2 * pi));
  // One turn per second unit is scaled by a further 256 beyond the angle counts: 65536 * 256 =
  // 0x01000000.
  EXPECT_EQ(reg(0xC0, 4), 0x01000000u);
  EXPECT_EQ(reg(0x9C, 4), 6u);

  // The centre is negated like the point of a line, while the radius keeps its sign.
  drive.followCircle(Point<long>(-300, 40), 500);
  EXPECT_EQ(reg(0x78, 4), 300u);
  EXPECT_EQ(static_cast<std::int32_t>(reg(0x7C, 4)), -40);
  EXPECT_EQ(reg(0xA8, 4), 500u);
  EXPECT_EQ(reg(0x9C, 4), 4u);
}

TEST_F(DriveTest, LongValuesAreNarrowedToThirtyTwoBits) {
  // long is 64-bit: only the low 32 bits reach the controller.
  drive.followCircle(Point<long>(0x100000005L, 0), -0x100000002L);
  // The low half of 0x100000005 is 5, negated to -5. The radius -0x100000002 has the low half
  // 0xFFFFFFFE, which is -2 as a signed value.
  EXPECT_EQ(static_cast<std::int32_t>(reg(0x78, 4)), -5);
  EXPECT_EQ(static_cast<std::int32_t>(reg(0xA8, 4)), -2);
}

TEST_F(DriveTest, PositionReadsTheOdometry) {
  set_map_value(connection.map, 0x54, 4, static_cast<std::uint32_t>(-100));
  set_map_value(connection.map, 0x58, 4, 250);
  // Half of the 65536 counts in a turn, so the heading must come back as pi.
  set_map_value(connection.map, 0x5C, 2, 32768);
  const Position<long> pose = drive.position();
  EXPECT_EQ(pose.x, -100);
  EXPECT_EQ(pose.y, 250);
  EXPECT_DOUBLE_EQ(pose.angle.toRad(), pi);
  EXPECT_STREQ(drive.what(), "no error.");
}

TEST_F(DriveTest, FailedPositionDisconnectsAndReportsNoResponse) {
  // Set by hand because no connect() runs here; without it the isConnected() check at the end
  // would pass even if the drive never disconnected.
  connection.connected = true;
  connection.answer = false;
  Coordinate frame;
  frame.setOriginTo(Position<long>(1000, 0, rad(pi / 2)), Coordinate::root());
  // Not converted into the frame, which would make it (0, 1000).
  const Position<long> pose = drive.position(&frame);
  EXPECT_EQ(pose.x, 0);
  EXPECT_EQ(pose.y, 0);
  EXPECT_EQ(pose.angle.toRad(), 0.0);
  EXPECT_STREQ(drive.what(), "no response from controller.");
  EXPECT_EQ(connection.disconnectCalls, 1);
  EXPECT_FALSE(drive.isConnected());
}

// An unanswered motion command leaves the error text and the connection alone, in contrast to an
// unanswered position(). A caller learns of a dead link from a read, not from stop() or spin().
TEST_F(DriveTest, MotionCommandsReportNothing) {
  connection.connected = true;
  connection.answer = false;
  drive.stop();
  drive.spin(rad(1.0));
  EXPECT_EQ(connection.sent.size(), 2u);
  EXPECT_STREQ(drive.what(), "no error.");
  EXPECT_EQ(connection.disconnectCalls, 0);
}

// A frame at (1000, 0, 90 degrees) below the root; the drive's own frame is
// the root's origin.
class DriveFrameTest : public DriveTest {
 protected:
  void SetUp() override {
    // The override replaces the base SetUp, so it has to be called here; otherwise the drive would
    // have no connection and the registers would stay untouched.
    DriveTest::SetUp();
    frame.setOriginTo(Position<long>(1000, 0, rad(pi / 2)), Coordinate::root());
  }
  Coordinate frame;
};

// The pose is given in root coordinates. (1000, 10) lies (0, 10) from the frame's origin, and
// turning that back by 90 degrees gives (10, 0); heading 0 becomes -90 degrees. followLine then
// negates both, giving -10 and 16384, while rotate sends -16384 as it is.
TEST_F(DriveFrameTest, CommandsConvertTheirPoseIntoTheFrame) {
  drive.followLine(Position<long>(1000, 10, rad(0.0)), &frame);
  EXPECT_EQ(static_cast<std::int32_t>(reg(0x78, 4)), -10);
  EXPECT_EQ(reg(0x7C, 4), 0u);
  EXPECT_EQ(reg(0x80, 2), 16384u);

  drive.followCircle(Point<long>(1000, 10), 200, &frame);
  EXPECT_EQ(static_cast<std::int32_t>(reg(0x78, 4)), -10);
  EXPECT_EQ(reg(0x7C, 4), 0u);

  drive.rotate(rad(0.0), &frame);
  EXPECT_EQ(static_cast<std::int32_t>(reg(0xA4, 4)), -16384);
}

// The same conversion applied to a reading: odometry (1000, 10, 0) becomes (10, 0, -90 degrees),
// this time with no negation.
TEST_F(DriveFrameTest, PositionIsConvertedIntoTheFrame) {
  set_map_value(connection.map, 0x54, 4, 1000);
  set_map_value(connection.map, 0x58, 4, 10);
  const Position<long> pose = drive.position(&frame);
  EXPECT_EQ(pose.x, 10);
  EXPECT_EQ(pose.y, 0);
  EXPECT_DOUBLE_EQ(pose.angle.toRad(), -pi / 2);
}

// Wheel id 2 is refused before anything is sent. For id 1 the velocity is multiplied by 256, so
// 100 arrives as 25600.
TEST_F(DriveTest, SetWheelVelocity) {
  EXPECT_FALSE(drive.setWheelVelocity(2, 100));
  EXPECT_TRUE(connection.sent.empty());

  EXPECT_TRUE(drive.setWheelVelocity(1, 100));
  EXPECT_EQ(reg(0x10, 4), 1u);
  EXPECT_EQ(reg(0xE4, 4), 25600u);
}

TEST_F(DriveTest, RunningViewReachesTheSameDrive) {
  tarn::Running& running = drive;
  EXPECT_EQ(running.connection(), &connection);
  running.stop();
  ASSERT_EQ(connection.sent.size(), 1u);
  EXPECT_EQ(connection.sent[0], stop_packet);
  set_map_value(connection.map, 0x54, 4, 7);
  EXPECT_EQ(running.position().x, 7);
}

TEST_F(DriveTest, ConnectOverAGivenConnectionClosesItFirst) {
  // The fake ignores the address and port. Registers 0x05 and 0x06 are still zero in the map, so
  // the version check passes and the stop packet follows it.
  ASSERT_TRUE(drive.connect("localhost", 9608));
  EXPECT_EQ(connection.disconnectCalls, 1);
  EXPECT_EQ(connection.connectCalls, 1);
  ASSERT_EQ(connection.sent.size(), 2u);
  EXPECT_EQ(connection.sent[0], version_packet);
  EXPECT_EQ(connection.sent[1], stop_packet);

  drive.disconnect();
  EXPECT_EQ(connection.sent.size(), 2u);  // no stop on disconnect
  EXPECT_FALSE(drive.isConnected());
}

// When the connection itself fails, what() gives that connection's text rather than one of the
// drive's own, and the drive keeps the pointer so that connect() can be tried again.
TEST_F(DriveTest, FailedConnectKeepsTheConnectionsText) {
  connection.connectResult = false;
  EXPECT_FALSE(drive.connect("localhost", 9608));
  EXPECT_STREQ(drive.what(), "scripted failure");
  EXPECT_TRUE(connection.sent.empty());
  EXPECT_EQ(drive.connection(), &connection);
  EXPECT_EQ(connection.disconnectCalls, 1);  // only the one before connecting
}

// The inner scope destroys the drive while the connection lives on. The destructor must neither
// close a connection it was given nor send a last stop.
TEST(DriveLifetime, GivenConnectionOutlivesTheDrive) {
  ControllerConnection connection;
  connection.connected = true;
  {
    DifferentialDrive drive;
    drive.setConnection(&connection);
  }
  EXPECT_TRUE(connection.isConnected());
  EXPECT_EQ(connection.disconnectCalls, 0);
  EXPECT_TRUE(connection.sent.empty());
}

TEST(DriveWithoutConnection, SendsNothingAndReportsNoResponse) {
  DifferentialDrive drive;
  drive.stop();
  drive.followLine(Position<long>(1, 2, rad(0.0)));
  EXPECT_FALSE(drive.setWheelVelocity(0, 1));
  EXPECT_FALSE(drive.isConnected());
  EXPECT_EQ(drive.connection(), nullptr);
  EXPECT_EQ(drive.position().x, 0);
  EXPECT_STREQ(drive.what(), "no response from controller.");
}

struct CountCase {
  const char* name;
  double radians;
  std::int32_t count;
};

void PrintTo(const CountCase& c, std::ostream* os) { *os << c.name; }

// The scale is 65536 counts per turn, so 0.0001 rad is about 1.04 counts and truncates to 1.
// Results past 32 bits wrap: 32768 turns are 2^31 counts, which becomes the smallest int32_t, and
// 65536 turns are 2^32, which becomes 0. NaN and the infinities must give 0; converting them to an
// integer with a plain cast is undefined.
class RadianToCountTest : public ::testing::TestWithParam<CountCase> {};

TEST_P(RadianToCountTest, TruncatesTowardZeroAndWrapsToThirtyTwoBits) {
  EXPECT_EQ(tarn::radian_to_count(GetParam().radians), GetParam().count);
}

INSTANTIATE_TEST_SUITE_P(
    Values, RadianToCountTest,
    ::testing::Values(CountCase{"Small", 0.0001, 1}, CountCase{"SmallNegative", -0.0001, -1},
                      // 3640.89 counts: truncation, not rounding to the nearest.
                      CountCase{"TwentyDegrees", 20 * pi / 180, 3640},
                      CountCase{"MinusTwentyDegrees", -20 * pi / 180, -3640},
                      CountCase{"QuarterTurn", pi / 2, 16384}, CountCase{"Zero", 0.0, 0},
                      CountCase{"TwoToThe31", 32768 * 2 * pi, std::numeric_limits<std::int32_t>::min()},
                      CountCase{"MinusTwoToThe31", -32768 * 2 * pi, std::numeric_limits<std::int32_t>::min()},
                      CountCase{"TwoToThe32", 65536 * 2 * pi, 0}, CountCase{"Huge", 1e300, 0},
                      CountCase{"NaN", std::nan(""), 0},
                      CountCase{"Infinity", std::numeric_limits<double>::infinity(), 0},
                      CountCase{"MinusInfinity", -std::numeric_limits<double>::infinity(), 0}),
    [](const ::testing::TestParamInfo<CountCase>& info) { return info.param.name; });

TEST(CountToRadian, HeadingsLieInOneTurn) {
  EXPECT_EQ(tarn::count_to_radian(0), 0.0);
  EXPECT_DOUBLE_EQ(tarn::count_to_radian(32768), pi);
  // The largest 16-bit count is one step short of a full turn. A step is 2 * pi / 65536, about
  // 0.000096, which is why the 1e-4 margin below holds.
  const double last = tarn::count_to_radian(65535);
  EXPECT_LT(last, 2 * pi);
  EXPECT_GT(last, 2 * pi - 1e-4);
}

// A controller at the other end of a pseudo-terminal, answering as the
// controller's packet service does, with faults to order.
class FakeController {
 public:
  // The thread starts inside the constructor and uses the other members at once, so thread_ has to
  // stay the last member declared. The descriptor is borrowed: the fixture opens and closes it.
  explicit FakeController(int master) : master_(master), thread_([this] { run(); }) {}
  ~FakeController() {
    stop_ = true;
    thread_.join();
  }

  void setRegister(unsigned address, unsigned n, std::uint32_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    set_map_value(map_, address, n, value);
  }
  void answerReads(bool on) { answerReads_ = on; }
  // Sends each reply in two writes, this many milliseconds apart.
  void splitReplies(int msec) { splitMsec_ = msec; }

  // Returns a copy taken under the lock, since the thread may append to the list at any moment.
  std::vector<Bytes> packets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_;
  }
  // Polls for up to two seconds. Needed for packets the drive does not wait on, such as the stop
  // at the end of connect(), which the thread may not have read yet when connect() returns.
  bool waitForPackets(std::size_t count) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (packets().size() < count) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

 private:
  void run() {
    Bytes pending;
    while (!stop_) {
      pollfd p{master_, POLLIN, 0};
      // The 10 ms limit lets the loop notice stop_ soon after the destructor sets it, even when no
      // data arrives.
      if (poll(&p, 1, 10) <= 0) continue;
      std::uint8_t buffer[256];
      // With the terminal side closed, poll can return at once with a hang-up and no data. That is
      // treated as a failed read, and the short sleep below keeps the loop from spinning.
      const ssize_t n = (p.revents & POLLIN) ? read(master_, buffer, sizeof buffer) : -1;
      if (n <= 0) {
        // No terminal side open at the moment.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      pending.insert(pending.end(), buffer, buffer + n);
      // A read may end inside a packet or hold several, so bytes collect in pending until the
      // length byte is satisfied. If 17 and 26 bytes arrive together, both packets are answered in
      // turn; an incomplete tail waits for the next read.
      while (pending.size() >= 6 && pending.size() >= pending[3]) {
        const std::size_t length = pending[3];
        // A length this small cannot be a packet. A 0 would also erase nothing and keep the loop
        // running forever, so the collected bytes are dropped.
        if (length < 8) {
          pending.clear();
          break;
        }
        const Bytes packet(pending.begin(), pending.begin() + length);
        pending.erase(pending.begin(), pending.begin() + length);
        answer(packet);
      }
    }
  }

  void answer(const Bytes& packet) {
    Bytes reply;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Recorded before the silence check, so a read that gets no answer still counts in
      // packets(). Writes are served even while reads are ignored.
      packets_.push_back(packet);
      if (packet[4] == 'R' && !answerReads_) return;
      reply = serve(packet, map_);
    }
    // The lock is already released here, so the pause between the two halves does not hold up
    // setRegister() or packets() in the test thread.
    const int split = splitMsec_;
    if (split > 0) {
      const std::size_t half = reply.size() / 2;
      write_all(reply.data(), half);
      std::this_thread::sleep_for(std::chrono::milliseconds(split));
      write_all(reply.data() + half, reply.size() - half);
    } else {
      write_all(reply.data(), reply.size());
    }
  }

  // One write may accept just part of the data, so it goes on from where the last one stopped and
  // gives up on an error.
  void write_all(const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = write(master_, data, size);
      if (n <= 0) return;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
  }

  const int master_;
  // Guards map_ and packets_, which the test and the controller thread both use; the switches
  // below are atomics instead.
  mutable std::mutex mutex_;
  RegisterMap map_{};
  std::vector<Bytes> packets_;
  std::atomic<bool> answerReads_{true};
  std::atomic<int> splitMsec_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class DrivePtyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int slave = -1;
    char name[128] = {};
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    // Only the drive holds the terminal side, so it can open it again.
    close(slave);
    path = name;
    controller = std::make_unique<FakeController>(master);
    controller->setRegister(0x07, 1, 1);
  }
  void TearDown() override {
    // Destroying the controller joins its thread, which must happen before the descriptor closes,
    // or the thread would go on polling a closed one. If openpty failed, the pointer is null and
    // master is still -1, so both steps do nothing.
    controller.reset();
    if (master >= 0) close(master);
  }

  int master = -1;
  std::string path;
  std::unique_ptr<FakeController> controller;
};

TEST_F(DrivePtyTest, AcceptsVersionZeroZeroAndSendsStop) {
  controller->setRegister(0x07, 1, 0xFF);
  DifferentialDrive drive;
  ASSERT_TRUE(drive.connect(path.c_str(), 115200)) << drive.what();
  EXPECT_TRUE(drive.isConnected());
  EXPECT_STREQ(drive.what(), "no error.");
  ASSERT_TRUE(controller->waitForPackets(2));
  const std::vector<Bytes> packets = controller->packets();
  EXPECT_EQ(packets[0], version_packet);
  EXPECT_EQ(packets[1], stop_packet);
}

struct VersionCase {
  const char* name;
  std::uint8_t major;
  std::uint8_t minor;
};

void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }

// Each case changes just one of registers 0x05 and 0x06, showing that either one alone is enough
// for a refusal.
class DriveVersionTest : public DrivePtyTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(DriveVersionTest, RefusesAnotherVersion) {
  controller->setRegister(0x05, 1, GetParam().major);
  controller->setRegister(0x06, 1, GetParam().minor);
  controller->setRegister(0x07, 1, 0);
  DifferentialDrive drive;
  EXPECT_FALSE(drive.connect(path.c_str(), 115200));
  EXPECT_STREQ(drive.what(), "please update controller version.");
  EXPECT_FALSE(drive.isConnected());
  EXPECT_EQ(controller->packets().size(), 1u);  // no stop
}

INSTANTIATE_TEST_SUITE_P(Versions, DriveVersionTest,
                         ::testing::Values(VersionCase{"Major", 1, 0}, VersionCase{"Minor", 0, 1}),
                         [](const ::testing::TestParamInfo<VersionCase>& info) { return info.param.name; });

TEST_F(DrivePtyTest, SilentControllerIsRefused) {
  controller->answerReads(false);
  DifferentialDrive drive;
  EXPECT_FALSE(drive.connect(path.c_str(), 115200));
  EXPECT_STREQ(drive.what(), "no response from controller.");
  EXPECT_FALSE(drive.isConnected());
}

// A successful connect() does not clear the text of an earlier failure, so callers must judge by
// the return value and not by what().
TEST_F(DrivePtyTest, LaterConnectKeepsTheEarlierFailureText) {
  controller->setRegister(0x05, 1, 1);
  DifferentialDrive drive;
  ASSERT_FALSE(drive.connect(path.c_str(), 115200));
  controller->setRegister(0x05, 1, 0);
  ASSERT_TRUE(drive.connect(path.c_str(), 115200));
  EXPECT_STREQ(drive.what(), "please update controller version.");
}

TEST_F(DrivePtyTest, UnansweredPoseReadClosesThePort) {
  DifferentialDrive drive;
  ASSERT_TRUE(drive.connect(path.c_str(), 115200)) << drive.what();
  // A nonzero x in the controller makes the zero pose below distinguishable from a real reading.
  controller->setRegister(0x54, 4, 1234);
  // Switched off after connect(), which needs its version read answered.
  controller->answerReads(false);

  const auto start = std::chrono::steady_clock::now();
  const Position<long> pose = drive.position();
  const auto waited = std::chrono::steady_clock::now() - start;
  // Just a lower bound, so a slow machine cannot fail it: the drive has to wait for a reply before
  // giving up.
  EXPECT_GE(waited, std::chrono::milliseconds(90));
  EXPECT_EQ(pose.x, 0);
  EXPECT_EQ(pose.y, 0);
  EXPECT_EQ(pose.angle.toRad(), 0.0);
  EXPECT_STREQ(drive.what(), "no response from controller.");
  EXPECT_FALSE(drive.isConnected());
}

TEST_F(DrivePtyTest, ReplySplitAcrossTwoWritesIsGathered) {
  DifferentialDrive drive;
  ASSERT_TRUE(drive.connect(path.c_str(), 115200)) << drive.what();
  controller->setRegister(0x54, 4, static_cast<std::uint32_t>(-1000));
  controller->setRegister(0x58, 4, 200);
  controller->setRegister(0x5C, 2, 65535);
  // Set after connect(), so the pose reply is the one under test. The drive must keep waiting
  // through the 60 ms gap with half a reply in hand.
  controller->splitReplies(60);

  const Position<long> pose = drive.position();
  EXPECT_EQ(pose.x, -1000);
  EXPECT_EQ(pose.y, 200);
  EXPECT_NEAR(pose.angle.toRad(), 2 * pi, 1e-4);
  EXPECT_LT(pose.angle.toRad(), 2 * pi);
  EXPECT_TRUE(drive.isConnected());
  EXPECT_STREQ(drive.what(), "no error.");
}

TEST(DriveSerialPort, UnopenablePortGivesThePortsText) {
  const char* name = "/nonexistent/tarn-drive-port";
  DifferentialDrive drive;
  EXPECT_FALSE(drive.connect(name, 115200));
  // A separate port fails on the same name to supply the expected text, so the test does not
  // depend on its wording.
  tarn::SerialDevice port;
  ASSERT_FALSE(port.connect(name, 115200));
  EXPECT_STREQ(drive.what(), port.what());
  EXPECT_FALSE(drive.isConnected());
}

}  // namespace
