/*
 * Drives the serial driver and the packet service together over loopback TCP, from the bytes a
 * client sends to the register map and the reply bytes that come back. The fixture opens the
 * listener on a free port, fills the odometry registers and hands its map to the service before a
 * test body runs. Client and service take turns on the test's own thread, so nothing is served
 * unless a test calls service_packets. Most cases end with a known odometry read whose exact reply
 * shows that no byte was lost, left over or answered twice. The last two tests call the driver's
 * functions directly, without the fixture.
 */
#include "serial_driver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../library/drive_fake.h"
#include "ControllerState.h"
#include "packet_service.h"
#include "process_state.h"
#include "raw_client.h"

namespace tarn {
namespace {

using drive_fake::Bytes;
using drive_fake::hex;
using RawClient = tarn_test::RawClientOf<Bytes>;

// 26 bytes (0x1A): a 7-byte head, three write entries of 6 bytes that store 0 at 0x10, 0xB0 and
// 0xC0, and the sum. Byte 5 is the sum of bytes 0 to 4: 454 modulo 256 is 198, or 0xC6.
const Bytes kStop = hex("72 75 6E 1A 57 C6 03 10 04 00 00 00 00 B0 04 00 00 00 00 C0 04 00 00 00 00 1B");
const Bytes kStopReply = hex("72 75 6E 1A 57 C6 00 8C");
const Bytes kOdometry = hex("72 75 6E 18 52 BF 03 54 04 00 00 00 00 58 04 00 00 00 00 5C 02 00 00 93");
// The request with its value bytes filled in from SetUp's map: 1000 is 00 00 03 E8, -200 is FF FF
// FF 38 and 16384 is 40 00. Only these and the trailing sum differ from the request.
const Bytes kOdometryReply = hex("72 75 6E 18 52 BF 03 54 04 00 00 03 E8 58 04 FF FF FF 38 5C 02 40 00 F3");

// The condition does the work as well as the test: callers serve packets or read the socket inside
// it. It runs before the clock is looked at, so it is tried at least once, and a success on a late
// pass still counts.
bool poll_until(const std::function<bool()>& condition, int timeout_msec = 3000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_msec);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// The listener is process-wide and keeps the first port it listens on.
void claim_listener() { tarn_test::claim_once("The serial driver's listener (it keeps its first port)"); }

// A loopback port that nothing listens on at the moment.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed sin_port asks the kernel to choose a free port at bind; getsockname then reads back
  // which one it was.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t size = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The serial driver on a port of its own and the packet service on a map;
// the test plays the physics thread by calling service_packets.
class SerialServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    claim_listener();
    // Another process can take the port between free_port closing its socket and serial_open
    // binding it, so a failed open is retried with a new candidate.
    for (int i = 0; i < 10 && port == 0; ++i) {
      const int candidate = free_port();
      if (serial_open(candidate)) port = candidate;
    }
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with port 0.
    ASSERT_NE(port, 0);
    map->odometry_x = 1000;
    map->odometry_y = -200;
    map->odometry_heading = 16384;
    set_register_map(map.get());
  }

  // Serves until the client holds n bytes; false after the bound.
  bool serveUntil(RawClient& client, size_t n) {
    // Accepts more than n bytes, so callers that must rule out extra output compare the whole of
    // received afterwards.
    return poll_until([&] {
      service_packets();
      client.collect(1);
      return client.received.size() >= n;
    });
  }

  // Serves a while without a reply being due; nothing may arrive.
  void serveQuietly(RawClient& client, int rounds = 20) {
    for (int i = 0; i < rounds; ++i) {
      service_packets();
      client.collect(1);
    }
  }

  // The client's next packet is answered exactly: so nothing else was sent
  // before it and the framing is on a packet boundary.
  void expectInStep(RawClient& client) {
    // Needs the odometry values from SetUp still in the map. A stray byte from an earlier packet
    // would land after this mark and shift the comparison.
    const size_t before = client.received.size();
    ASSERT_TRUE(client.send(kOdometry));
    ASSERT_TRUE(serveUntil(client, before + kOdometryReply.size()));
    EXPECT_EQ(Bytes(client.received.begin() + static_cast<long>(before), client.received.end()),
              kOdometryReply);
  }

  int port = 0;
  std::unique_ptr<ControllerState> map = std::make_unique<ControllerState>();
};

TEST_F(SerialServiceTest, StopPacketIsAnsweredOnceAndApplied) {
  // Nonzero beforehand, so that the zeros checked below can only come from the packet.
  map->run_mode = 1;
  map->velocity_target = 99;
  RawClient client(port);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send(kStop));
  ASSERT_TRUE(serveUntil(client, kStopReply.size()));
  EXPECT_EQ(client.received, kStopReply);
  EXPECT_EQ(map->run_mode, 0u);
  EXPECT_EQ(map->velocity_target, 0);
  expectInStep(client);
}

TEST_F(SerialServiceTest, ReadPacketIsAnsweredFromTheMap) {
  RawClient client(port);
  ASSERT_TRUE(client.send(kOdometry));
  ASSERT_TRUE(serveUntil(client, kOdometryReply.size()));
  EXPECT_EQ(client.received, kOdometryReply);
}

// A length above 127 would turn negative if read as a signed char: 200 would become -56.
TEST_F(SerialServiceTest, PacketOfLength200IsAnsweredOnlyWhenWhole) {
  // 7 bytes of head, 32 entries of 6 bytes, the sum.
  Bytes p = {'r', 'u', 'n', 200, 'R', 0, 32};
  for (int i = 0; i < 32; ++i) {
    const Bytes e = {0x54, 4, 0, 0, 0, 0};
    p.insert(p.end(), e.begin(), e.end());
  }
  p.push_back(0);
  ASSERT_EQ(p.size(), 200u);
  // The head's sum must be in place first, because the trailing sum covers bytes 0 to 198 and so
  // includes it.
  p[5] = static_cast<std::uint8_t>('r' + 'u' + 'n' + 200 + 'R');
  append_checksum(p.data(), 199);

  RawClient client(port);
  ASSERT_TRUE(client.send(p, 0, 199));
  serveQuietly(client);
  EXPECT_TRUE(client.received.empty());
  ASSERT_TRUE(client.send(p, 199, 200));
  ASSERT_TRUE(serveUntil(client, 200));
  ASSERT_EQ(client.received.size(), 200u);
  // The last entry starts at 7 + 31 * 6 = 193, so its value fills bytes 195 to 198 and these two
  // hold the low half of 1000, 0x03E8. The reply was therefore filled in to its end.
  EXPECT_EQ(client.received[7 + 31 * 6 + 4], 0x03);
  EXPECT_EQ(client.received[7 + 31 * 6 + 5], 0xE8);
  expectInStep(client);
}

TEST_F(SerialServiceTest, PacketSplitOverSegmentsIsAnsweredOnce) {
  RawClient client(port);
  // Inside the header, at its end, inside an entry, and before the sum.
  const size_t cuts[] = {0, 2, 6, 10, 25, 26};
  for (size_t i = 0; i + 1 < std::size(cuts); ++i) {
    ASSERT_TRUE(client.send(kStop, cuts[i], cuts[i + 1]));
    // The last piece, byte 25 alone, completes the packet, so the quiet check is made only after
    // the first four pieces.
    if (i + 2 < std::size(cuts)) {
      serveQuietly(client, 5);
      EXPECT_TRUE(client.received.empty()) << "answered after byte " << cuts[i + 1];
    }
  }
  ASSERT_TRUE(serveUntil(client, kStopReply.size()));
  EXPECT_EQ(client.received, kStopReply);
  expectInStep(client);
}

TEST_F(SerialServiceTest, PacketsInOneSegmentAreAnsweredInOrder) {
  RawClient client(port);
  Bytes both = kStop;
  both.insert(both.end(), kOdometry.begin(), kOdometry.end());
  ASSERT_TRUE(client.send(both));
  Bytes expected = kStopReply;
  expected.insert(expected.end(), kOdometryReply.begin(), kOdometryReply.end());
  ASSERT_TRUE(serveUntil(client, expected.size()));
  EXPECT_EQ(client.received, expected);
}

TEST_F(SerialServiceTest, UnknownTypeIsConsumedWithoutReply) {
  Bytes other = kStop;
  // The length byte still says 26, so the framing has to swallow all 26 bytes for the next packet
  // to start in the right place.
  other[4] = 'X';
  RawClient client(port);
  ASSERT_TRUE(client.send(other));
  serveQuietly(client);
  EXPECT_TRUE(client.received.empty());
  EXPECT_EQ(map->odometry_x, 1000);
  expectInStep(client);
}

TEST_F(SerialServiceTest, EntryCountOf128AppliesNothingButIsAnswered) {
  Bytes p = kStop;
  p[6] = 0x80;
  // Only the trailing sum is redone: the head's sum stops at byte 4, before the count. The reply
  // carries the first six bytes and a zero, so it equals the ordinary stop reply.
  append_checksum(p.data(), 25);
  map->run_mode = 1;
  RawClient client(port);
  ASSERT_TRUE(client.send(p));
  ASSERT_TRUE(serveUntil(client, 8));
  EXPECT_EQ(client.received, kStopReply);
  EXPECT_EQ(map->run_mode, 1u);
}

// The shortest packet is 8 bytes, a 7-byte head and the sum. Just the six header bytes are sent,
// and the good packet right after them shows that no more than those were dropped.
TEST_F(SerialServiceTest, HeaderWithLengthBelow8IsDroppedAndFramingGoesOn) {
  RawClient client(port);
  for (std::uint8_t length : {0, 5, 6, 7}) {
    ASSERT_TRUE(client.send(Bytes{'r', 'u', 'n', length, 'R', 0}));
    serveQuietly(client, 5);
    EXPECT_TRUE(client.received.empty()) << int(length);
    expectInStep(client);
    client.received.clear();
  }
}

TEST_F(SerialServiceTest, HalfPacketOfAGoneClientDoesNotReachTheNext) {
  {
    RawClient first(port);
    // Half of the 26 bytes. If they were kept, the next client's first 13 bytes would be taken as
    // the rest of this packet.
    ASSERT_TRUE(first.send(kStop, 0, 13));
    serveQuietly(first, 5);
  }
  // Waits until the driver has noticed the departure, so the second client connects to an idle
  // service.
  ASSERT_TRUE(poll_until([] {
    service_packets();
    return !serial_has_client();
  }));
  RawClient second(port);
  ASSERT_TRUE(second.send(kStop));
  ASSERT_TRUE(serveUntil(second, kStopReply.size()));
  EXPECT_EQ(second.received, kStopReply);
  expectInStep(second);
}

// Unlike the case above, there is no idle moment between the clients: the second one's connection
// and packet already wait in the kernel. Nine bytes kept from the first would swallow 15 of the
// second's 24.
TEST_F(SerialServiceTest, NewClientWaitingWhileTheOldOneLeavesStartsAFreshPacket) {
  RawClient first(port);
  ASSERT_TRUE(first.send(kOdometry, 0, 9));
  serveQuietly(first, 5);
  // The next client is already queued when the first goes.
  RawClient second(port);
  ASSERT_TRUE(second.send(kOdometry));
  first.close();
  ASSERT_TRUE(serveUntil(second, kOdometryReply.size()));
  EXPECT_EQ(second.received, kOdometryReply);
}

TEST_F(SerialServiceTest, ReplyToAClientThatLeftIsDropped) {
  {
    // The client is gone before the service runs even once, so the request is read when nobody is
    // left to take the answer.
    RawClient client(port);
    ASSERT_TRUE(client.send(kStop));
  }
  ASSERT_TRUE(poll_until([] {
    service_packets();
    return !serial_has_client();
  }));
  RawClient next(port);
  expectInStep(next);
}

// Packets sent just before the client's close: all of them reach the map,
// in order, and a client that has only stopped sending gets every reply.
struct LastPackets {
  const char* name;
  int how;  // shutdown's argument; -1 for a full close
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const LastPackets& c, std::ostream* os) { *os << c.name; }

class LastPacketsTest : public SerialServiceTest, public ::testing::WithParamInterface<LastPackets> {};

TEST_P(LastPacketsTest, AreAppliedBeforeTheClientIsDropped) {
  map->run_mode = 1;
  map->velocity_target = 99;
  // The read comes first and the stop last, so the cleared registers show that the service worked
  // through to the final packet.
  Bytes both = kOdometry;
  both.insert(both.end(), kStop.begin(), kStop.end());
  RawClient client(port);
  ASSERT_TRUE(client.send(both));
  if (GetParam().how < 0) {
    client.close();
  } else {
    ASSERT_EQ(::shutdown(client.fd(), GetParam().how), 0);
  }
  ASSERT_TRUE(poll_until([&] {
    service_packets();
    return !serial_has_client();
  }));
  EXPECT_EQ(map->run_mode, 0u);
  EXPECT_EQ(map->velocity_target, 0);
  // After a full close the client can no longer read, so the map is the only evidence. After a
  // half close both replies must still arrive.
  if (GetParam().how < 0) return;
  Bytes expected = kOdometryReply;
  expected.insert(expected.end(), kStopReply.begin(), kStopReply.end());
  ASSERT_TRUE(poll_until([&] {
    client.collect(1);
    return client.received.size() >= expected.size();
  }));
  EXPECT_EQ(client.received, expected);
  char byte;
  EXPECT_TRUE(poll_until([&] { return client.readOne(&byte) == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Clients, LastPacketsTest,
                         ::testing::Values(LastPackets{"Close", -1}, LastPackets{"HalfClose", SHUT_WR}),
                         [](const ::testing::TestParamInfo<LastPackets>& info) { return info.param.name; });

TEST_F(SerialServiceTest, WithoutMapPacketsAreConsumedSilently) {
  set_register_map(nullptr);
  RawClient client(port);
  ASSERT_TRUE(client.send(kStop));
  serveQuietly(client);
  // The packet must be consumed, not held back: a stop kept until the map returns would put its
  // reply ahead of the odometry reply expected below.
  EXPECT_TRUE(client.received.empty());
  set_register_map(map.get());
  expectInStep(client);
}

// Random byte streams, with "run" headers of random lengths and types mixed
// in, then a clean client: the process, the map's neighbours and the framing
// all survive (the sanitizers watch the buffers).
TEST_F(SerialServiceTest, RandomStreamsLeaveTheServiceSound) {
  // The fixed seed repeats the same byte streams on each run, so a failure can be reproduced.
  std::mt19937 random(1226);
  for (int stream = 0; stream < 8; ++stream) {
    RawClient client(port);
    for (int chunk = 0; chunk < 40; ++chunk) {
      // 1 to 300 bytes, so one chunk can hold several short packets or be longer than the longest
      // packet, 255 bytes.
      Bytes bytes(1 + random() % 300);
      for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
      if (random() % 2) {
        const Bytes head = {'r', 'u', 'n', static_cast<std::uint8_t>(random()),
                            static_cast<std::uint8_t>("RWX"[random() % 3])};
        // A chunk of 1 to 4 bytes is too short for the five-byte head copied over its start.
        bytes.resize(std::max<size_t>(bytes.size(), head.size()));
        std::copy(head.begin(), head.end(), bytes.begin());
      }
      ASSERT_TRUE(client.send(bytes));
      for (int i = 0; i < 3; ++i) {
        service_packets();
        client.collect(0);
      }
    }
  }
  ASSERT_TRUE(poll_until([] {
    service_packets();
    return !serial_has_client();
  }));
  // Random write packets may have changed these registers, and expectInStep compares against their
  // values from SetUp.
  map->odometry_x = 1000;
  map->odometry_y = -200;
  map->odometry_heading = 16384;
  RawClient clean(port);
  expectInStep(clean);
}

TEST(SerialDriver, ListenerKeepsItsFirstPort) {
  claim_listener();
  int port = 0;
  for (int i = 0; i < 10 && port == 0; ++i) {
    const int candidate = free_port();
    if (serial_open(candidate)) port = candidate;
  }
  ASSERT_NE(port, 0);
  // Once a port is open, both another port and the same one are refused. A failed attempt in the
  // loop above does not count as the first port.
  EXPECT_FALSE(serial_open(free_port()));
  EXPECT_FALSE(serial_open(port));
}

TEST(SerialDriver, ReceiveReportsTheClientsComingAndGoing) {
  claim_listener();
  int port = 0;
  for (int i = 0; i < 10 && port == 0; ++i) {
    const int candidate = free_port();
    if (serial_open(candidate)) port = candidate;
  }
  ASSERT_NE(port, 0);
  char buffer[16];
  // Without a client the result is 0, the same as when a client has sent nothing;
  // serial_has_client tells the two apart.
  EXPECT_EQ(serial_receive(buffer, sizeof buffer), 0);
  EXPECT_FALSE(serial_has_client());

  RawClient client(port);
  ASSERT_TRUE(client.send(Bytes{'a', 'b', 'c'}));
  std::string got;
  // TCP may deliver the three bytes in pieces, so they are gathered over several calls.
  ASSERT_TRUE(poll_until([&] {
    const int n = serial_receive(buffer, sizeof buffer);
    if (n > 0) got.append(buffer, static_cast<size_t>(n));
    return got.size() >= 3;
  }));
  EXPECT_EQ(got, "abc");
  EXPECT_TRUE(serial_has_client());

  const char reply[] = "xyz";
  serial_send(reply, 3);
  ASSERT_TRUE(poll_until([&] {
    client.collect(1);
    return client.received.size() >= 3;
  }));
  EXPECT_EQ(client.received, (Bytes{'x', 'y', 'z'}));

  client.close();
  // A negative result reports that the client has gone. It is given once: the call at the end of
  // the test returns 0 again.
  ASSERT_TRUE(poll_until([&] { return serial_receive(buffer, sizeof buffer) < 0; }));
  EXPECT_FALSE(serial_has_client());
  serial_send(reply, 3);  // nobody to send to: dropped
  EXPECT_EQ(serial_receive(buffer, sizeof buffer), 0);
}

}  // namespace
}  // namespace tarn
