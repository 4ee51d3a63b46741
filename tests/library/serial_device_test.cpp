/*
 * Runs a serial port object against a real pseudo-terminal pair, so that bytes, line speed and
 * hang-ups pass through the kernel's terminal layer. The fixture opens a fresh pair for each test;
 * the device connects to the slave path while the test writes, reads and queries the master. The
 * parameterized fixtures build on it for rates that are accepted and rates that are refused. Tests
 * that need input to be waiting already write it after connecting and then poll the terminal's
 * queue before they call the device.
 */
#include "SerialDevice.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::steady_clock;
using tarn::SerialDevice;

long elapsed_ms(steady_clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<milliseconds>(steady_clock::now() - start).count());
}

std::string all_byte_values() {
  std::string bytes;
  // The counter is an int because an 8-bit type can never reach 256 and the loop would not end.
  for (int value = 0; value < 256; ++value) bytes.push_back(static_cast<char>(value));
  return bytes;
}

// A pseudo-terminal: the device opens the slave side by its path, the test
// plays the peer on the master side. The fixture keeps a slave descriptor of
// its own so that the terminal outlives the device's close.
class SerialDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[128] = {};
    // A fatal failure here skips the test body but still runs TearDown, which is why both
    // descriptors start at -1.
    ASSERT_EQ(::openpty(&master_, &slave_, name, nullptr, nullptr), 0);
    path_ = name;
  }
  void TearDown() override {
    // After hangUp the master is already closed; closing its number again could hit a descriptor
    // opened since.
    if (master_ >= 0) ::close(master_);
    ::close(slave_);
  }

  void hangUp() {
    ::close(master_);
    master_ = -1;
  }

  void writeToDevice(const std::string& bytes) {
    // A failed ASSERT leaves only this helper, not the calling test, which goes on with the
    // failure recorded.
    ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // What the device sent, up to count bytes, within a generous limit.
  std::string readFromDevice(size_t count) {
    std::string got;
    const auto end = steady_clock::now() + 3000ms;
    // Polls in slices of 20 ms so that the deadline is checked even when nothing arrives; on
    // expiry the caller gets the shorter string and its comparison fails.
    while (got.size() < count && steady_clock::now() < end) {
      pollfd peer{master_, POLLIN, 0};
      if (::poll(&peer, 1, 20) <= 0) continue;
      char buffer[512];
      // Never reads past count: surplus bytes must stay queued for nothingMoreFromDevice to find.
      const ssize_t n = ::read(master_, buffer, std::min(sizeof buffer, count - got.size()));
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
    }
    return got;
  }

  // Output processing happens as the device writes, so a translated line
  // end would already be waiting behind the bytes read.
  bool nothingMoreFromDevice() {
    pollfd peer{master_, POLLIN, 0};
    // Only a time-out counts as nothing more; readable data, a hang-up or a poll error all give
    // false.
    return ::poll(&peer, 1, 20) == 0;
  }

  // The bytes have reached the terminal's input queue.
  bool inputWaits(size_t count) {
    const auto end = steady_clock::now() + 3000ms;
    while (steady_clock::now() < end) {
      int queued = 0;
      // Asking for the count through the fixture's own slave descriptor consumes nothing, so the
      // device still finds the bytes.
      if (::ioctl(slave_, FIONREAD, &queued) == 0 && queued >= static_cast<int>(count)) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  // Collects count bytes over as many receives as it takes. The timeout applies to each call, not
  // to the whole, and the first 0 or -1 ends the loop with what has come so far.
  std::string receiveBytes(SerialDevice& device, int count, int timeout = 1000) {
    std::string got(static_cast<size_t>(count), '\0');
    int filled = 0;
    while (filled < count) {
      const int n = device.receive(&got[static_cast<size_t>(filled)], count - filled, timeout);
      if (n <= 0) break;
      filled += n;
    }
    got.resize(static_cast<size_t>(filled));
    return got;
  }

  speed_t masterSpeed() {
    termios line{};
    ::tcgetattr(master_, &line);
    // On Linux the attributes read through the master are those of the slave, so this is the speed
    // the device has set.
    return ::cfgetospeed(&line);
  }

  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

TEST_F(SerialDeviceTest, NeverConnectedPortReportsNoConnection) {
  SerialDevice device;
  EXPECT_STREQ(device.what(), "no error");
  EXPECT_FALSE(device.isConnected());
  EXPECT_EQ(device.baudrate(), 0);
  char buffer[4] = {'a', 'b', 'c', 'd'};

  EXPECT_EQ(device.send(buffer, 4), 0);
  EXPECT_STREQ(device.what(), "no connection.");
  // Each call gets a new object, because the message left by the send above would satisfy the
  // later checks by itself.
  SerialDevice fresh_receive;
  EXPECT_EQ(fresh_receive.receive(buffer, 4, 10), 0);
  EXPECT_STREQ(fresh_receive.what(), "no connection.");
  SerialDevice fresh_flush;
  fresh_flush.flush();
  EXPECT_STREQ(fresh_flush.what(), "no connection.");
  SerialDevice fresh_ungetc;
  fresh_ungetc.ungetc('x');
  EXPECT_STREQ(fresh_ungetc.what(), "no connection.");
  // A byte given back without a connection is dropped, not kept for a later one.
  EXPECT_EQ(fresh_ungetc.size(), 0);
  // The refused receive must not have touched the caller's buffer.
  EXPECT_EQ(std::string(buffer, 4), "abcd");
}

TEST_F(SerialDeviceTest, MissingPortIsAnOpenFailure) {
  for (const char* name : {"tarn-no-such-port", "/dev/tarn-no-such-port", ""}) {
    SerialDevice device;
    EXPECT_FALSE(device.connect(name, 115200));
    // The message carries the name as the caller gave it, without a /dev/ prefix added by the
    // lookup.
    EXPECT_EQ(device.what(), "open failed: " + std::string(name));
    EXPECT_FALSE(device.isConnected());
  }
}

// A mistyped name must never receive protocol bytes.
TEST_F(SerialDeviceTest, RegularFileIsRefusedAndStaysEmpty) {
  char path[] = "/tmp/tarn-serial-XXXXXX";
  // The file exists and can be opened, so the refusal has to come from its not being a terminal.
  const int file = ::mkstemp(path);
  ASSERT_GE(file, 0);
  SerialDevice device;
  EXPECT_FALSE(device.connect(path, 115200));
  EXPECT_EQ(device.what(), "open failed: " + std::string(path));
  EXPECT_EQ(device.send("QT\n", 3), 0);
  // The offset of the end is the file's size; 0 shows that neither connect nor send wrote to it.
  EXPECT_EQ(::lseek(file, 0, SEEK_END), 0);
  ::close(file);
  ::unlink(path);
}

TEST_F(SerialDeviceTest, NameWithoutSlashIsLookedUpUnderDev) {
  ASSERT_EQ(path_.compare(0, 5, "/dev/"), 0);
  SerialDevice device;
  // With a path such as /dev/pts/3 the name passed is pts/3: the missing leading slash selects the
  // lookup, and a slash further in does not prevent it.
  EXPECT_TRUE(device.connect(path_.substr(5).c_str(), 115200));
  EXPECT_TRUE(device.isConnected());
}

TEST_F(SerialDeviceTest, PortInUseIsRefusedUntilItsOwnerLetsGo) {
  SerialDevice owner;
  SerialDevice second;
  ASSERT_TRUE(owner.connect(path_.c_str(), 115200));
  // The fixture's own open slave descriptor does not count as use, since the owner could connect
  // despite it; the refusal comes from the owner's hold.
  EXPECT_FALSE(second.connect(path_.c_str(), 115200));
  EXPECT_EQ(second.what(), "open failed: " + path_);
  owner.disconnect();
  // A repeated disconnect has to be harmless and must still leave the port free for the second
  // device.
  owner.disconnect();
  EXPECT_FALSE(owner.isConnected());
  EXPECT_TRUE(second.connect(path_.c_str(), 115200));
}

// 0x0A, 0x0D, 0x11 and 0x13 are where a cooked line changes or holds data.
TEST_F(SerialDeviceTest, EveryByteValuePassesUnchangedBothWays) {
  SerialDevice device;
  ASSERT_TRUE(device.connect(path_.c_str(), 115200));
  const std::string bytes = all_byte_values();
  EXPECT_EQ(device.send(bytes.data(), 256), 256);
  EXPECT_EQ(readFromDevice(256), bytes);
  // An added carriage return before 0x0A would make 257 bytes, and the last of them would still be
  // waiting here.
  EXPECT_TRUE(nothingMoreFromDevice());
  writeToDevice(bytes);
  EXPECT_EQ(receiveBytes(device, 256), bytes);
  EXPECT_EQ(device.send("QT\n", 3), 3);
  EXPECT_EQ(readFromDevice(3), "QT\n");
  EXPECT_TRUE(nothingMoreFromDevice());
}

TEST_F(SerialDeviceTest, ConnectSetsTheSpeedButLeavesBaudrateUnset) {
  SerialDevice device;
  ASSERT_TRUE(device.connect(path_.c_str(), 19200));
  EXPECT_EQ(masterSpeed(), B19200);
  // Only setBaudrate records a rate; the one given to connect reaches the line, yet baudrate()
  // stays 0.
  EXPECT_EQ(device.baudrate(), 0);
  EXPECT_STREQ(device.what(), "no error");
}

struct StandardRate {
  long rate;
  speed_t speed;
};

// Names the case in test listings.
void PrintTo(const StandardRate& c, std::ostream* os) { *os << c.rate << " baud"; }

class SerialRateTest : public SerialDeviceTest,
                       public ::testing::WithParamInterface<StandardRate> {};

TEST_P(SerialRateTest, MasterSideSeesTheRateThatWasSet) {
  SerialDevice device;
  ASSERT_TRUE(device.connect(path_.c_str(), 115200));
  EXPECT_TRUE(device.setBaudrate(GetParam().rate));
  // In the 115200 case the line speed was already right after connect, so this check is the one
  // that shows setBaudrate took effect.
  EXPECT_EQ(device.baudrate(), GetParam().rate);
  EXPECT_EQ(masterSpeed(), GetParam().speed);
}

INSTANTIATE_TEST_SUITE_P(Standard, SerialRateTest,
                         ::testing::Values(StandardRate{9600, B9600}, StandardRate{19200, B19200},
                                           StandardRate{38400, B38400},
                                           StandardRate{57600, B57600},
                                           StandardRate{115200, B115200},
                                           StandardRate{230400, B230400}),
                         [](const auto& info) { return std::to_string(info.param.rate); });

class RefusedRateTest : public SerialDeviceTest, public ::testing::WithParamInterface<long> {};

// A rate without a matching speed is no reason for connect to fail, and it does not show in
// what(). Passed to setBaudrate, the same value is an error.
TEST_P(RefusedRateTest, ConnectStillSucceedsAndSetBaudrateFails) {
  SerialDevice device;
  ASSERT_TRUE(device.connect(path_.c_str(), GetParam()));
  EXPECT_TRUE(device.isConnected());
  EXPECT_STREQ(device.what(), "no error");
  EXPECT_EQ(device.baudrate(), 0);
  // The line is raw all the same.
  EXPECT_EQ(device.send("QT\n", 3), 3);
  EXPECT_EQ(readFromDevice(3), "QT\n");
  EXPECT_TRUE(nothingMoreFromDevice());

  // Starts from a known good rate so the failure's two effects can be told apart: baudrate() drops
  // to 0 while the line itself keeps running at 9600.
  ASSERT_TRUE(device.setBaudrate(9600));
  EXPECT_FALSE(device.setBaudrate(GetParam()));
  EXPECT_STREQ(device.what(), "fail SerialDevice::setBaudrate()");
  EXPECT_EQ(device.baudrate(), 0);
  EXPECT_EQ(masterSpeed(), B9600);
}

INSTANTIATE_TEST_SUITE_P(NoSuchSpeed, RefusedRateTest, ::testing::Values(0L, 1L, 12345L, -9600L),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so -9600 is
                           // listed as minus9600.
                           return info.param < 0 ? "minus" + std::to_string(-info.param)
                                                 : std::to_string(info.param);
                         });

TEST_F(SerialDeviceTest, SetBaudrateOnAClosedPortReportsTheDetailText) {
  SerialDevice device;
  EXPECT_FALSE(device.setBaudrate(9600));
  // The detail text ends in a full stop, unlike the initial "no error"; the two strings show which
  // of the texts what() is returning.
  EXPECT_STREQ(device.what(), "no error.");
  EXPECT_EQ(device.baudrate(), 0);
}

TEST_F(SerialDeviceTest, GivenBackBytesAreReadFirstLastGivenFirst) {
  SerialDevice device;
  ASSERT_TRUE(device.connect(path_.c_str(), 115200));
  writeToDevice("xyz");
  ASSERT_TRUE(inputWaits(3));
  device.ungetc('a');
  device.ungetc('b');
  // Three more bytes wait in the terminal, but size() counts only those the device already holds.
  EXPECT_EQ(device.size(), 2);

  char buffer[3] = {};
  EXPECT_EQ(device.receive(buffer, 2, 0), 2);  // served without reading the port
  EXPECT_EQ(std::string(buffer, 2), "ba");
  EXPECT_EQ(device.size(), 0);

  device.ungetc('c');
  // One receive joins both sources: the given-back 'c' first, then "xy" from the port, which
  // leaves 'z' for the next call.
  EXPECT_EQ(device.receive(buffer, 3, 1000), 3);
  EXPECT_EQ(std::string(buffer, 3), "cxy");
  EXPECT_EQ(receiveBytes(device, 1), "z");
}

TEST_F(SerialDeviceTest, GivenBackBytesSurviveReconnectionAndGoWithClear) {
  SerialDevice device;
  ASSERT_TRUE(device.connect(path_.c_str(), 115200));
  device.ungetc('q');
  device.disconnect();
  char byte = 0;
  EXPECT_EQ(device.receive(&byte, 1, 0), 0);
  EXPECT_STREQ(device.what(), "no connection.");
  // Given-back bytes belong to the object, not to the open port, so the failed receive leaves 'q'
  // in place for the next connection.
  EXPECT_EQ(device.size(), 1);

  ASSERT_TRUE(device.connect(path_.c_str(), 115200));
  EXPECT_EQ(device.receive(&byte, 1, 0), 1);
  EXPECT_EQ(byte, 'q');

  device.ungetc('r');
  writeToDevice("s");
  ASSERT_TRUE(inputWaits(1));
  // One byte is held by the device and one waits in the terminal; clear has to drop both for the
  // receive below to find nothing.
  device.clear();
  EXPECT_EQ(device.size(), 0);
  EXPECT_EQ(device.receive(&byte, 1, 0), 0);
}

TEST_F(SerialDeviceTest, FlushDiscardsWaitingInput) {
  SerialDevice device;
  ASSERT_TRUE(device.connect(path_.c_str(), 115200));
  writeToDevice("stale");
  ASSERT_TRUE(inputWaits(5));
  device.flush();
  char buffer[8];
  EXPECT_EQ(device.receive(buffer, 8, 0), 0);
  // Finding no data is an ordinary result of 0 and sets no error message.
  EXPECT_STREQ(device.what(), "no error");
}

TEST_F(SerialDeviceTest, ReceiveGivesWhatCameWithinTheTimeout) {
  SerialDevice device;
  ASSERT_TRUE(device.connect(path_.c_str(), 115200));
  char buffer[8] = {};
  auto start = steady_clock::now();
  EXPECT_EQ(device.receive(buffer, 8, 60), 0);
  // The 5 ms of slack below the 60 ms time-out keeps clock rounding from failing the test.
  EXPECT_GE(elapsed_ms(start), 55);

  writeToDevice("ab");
  ASSERT_TRUE(inputWaits(2));
  start = steady_clock::now();
  // Eight bytes are asked for and two are there: the call waits out the full time-out for the rest
  // and then returns the two.
  EXPECT_EQ(device.receive(buffer, 8, 60), 2);
  EXPECT_GE(elapsed_ms(start), 55);
  EXPECT_EQ(std::string(buffer, 2), "ab");

  EXPECT_EQ(device.receive(buffer, -1, 0), 0);
  EXPECT_EQ(device.receive(buffer, 0, 0), 0);
  EXPECT_EQ(device.send(buffer, 0), 0);
}

// A receive that timed out leaves nothing behind that could fill the
// caller's buffer later: bytes that come afterwards wait for the next call.
TEST_F(SerialDeviceTest, BytesAfterATimedOutReceiveWaitForTheNextOne) {
  SerialDevice device;
  ASSERT_TRUE(device.connect(path_.c_str(), 115200));
  // The dashes make a write into the buffer after the call has returned visible.
  char buffer[8] = {'-', '-', '-', '-', '-', '-', '-', '-'};
  EXPECT_EQ(device.receive(buffer, 8, 20), 0);
  writeToDevice("late");
  ASSERT_TRUE(inputWaits(4));
  EXPECT_EQ(std::string(buffer, 8), "--------");
  EXPECT_EQ(receiveBytes(device, 4), "late");
}

TEST_F(SerialDeviceTest, PeerHangingUpFailsReceiveAndSend) {
  SerialDevice device;
  ASSERT_TRUE(device.connect(path_.c_str(), 115200));
  device.ungetc('k');
  hangUp();
  char buffer[4];
  const auto start = steady_clock::now();
  EXPECT_EQ(device.receive(buffer, 4, 2000), -1);
  // A hang-up must end the wait early instead of using up the 2000 ms.
  EXPECT_LT(elapsed_ms(start), 1500);
  EXPECT_STREQ(device.what(), "no error.");
  EXPECT_EQ(device.send("QT\n", 3), -1);
  // The failed receive gave back what it had taken.
  EXPECT_EQ(device.size(), 1);
  // The first receive took 'k' before it failed on the port. It is served again here even though
  // the peer is gone, because one byte is enough and the port is not needed.
  EXPECT_EQ(device.receive(buffer, 1, 0), 1);
  EXPECT_EQ(buffer[0], 'k');
}

TEST_F(SerialDeviceTest, DetailTextOfARefusedRateIsReportedByLaterFailures) {
  SerialDevice device;
  // Rate 0 is refused inside connect, which still succeeds; the refusal stays behind as detail
  // text and surfaces only when the receive fails.
  ASSERT_TRUE(device.connect(path_.c_str(), 0));
  hangUp();
  char byte = 0;
  EXPECT_EQ(device.receive(&byte, 1, 1000), -1);
  EXPECT_STREQ(device.what(), "fail SerialDevice::setBaudrate()");
}

}  // namespace
