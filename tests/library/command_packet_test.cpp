/*
 * Tests CommandPacket, its packet framing and its register encoders and decoders against a
 * simulated controller. In the fixture a command builds a request and sends it through
 * ScriptedConnection, whose responder lets serve answer from a register map; the answer is queued
 * and handed out when the packet receives. Tests then compare the raw request and reply bytes, the
 * map contents or the decoded outputs. Others replace the responder or spoil its reply to see
 * which failures leave the outputs alone. The last tests call the framing and register functions
 * directly, with no connection.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "CommandPacket.h"
#include "Connection.h"
#include "drive_fake.h"

namespace {

using tarn::CommandPacket;
using tarn::PacketBytes;
using tarn::ReplyCursor;
using drive_fake::hex;
using drive_fake::map_value;
using drive_fake::RegisterMap;
using drive_fake::serve;
using drive_fake::set_map_value;
using drive_fake::sum_of;



// An in-memory connection: every request that is sent queues the responder's
// answer as input, which receive hands out without waiting.
class ScriptedConnection : public tarn::Connection {
 public:
  // May be empty: the request is then recorded but nothing is queued, which plays a silent
  // controller.
  std::function<PacketBytes(const PacketBytes&)> respond;
  bool failSend = false;
  std::vector<PacketBytes> sent;
  std::deque<std::uint8_t> input;
  // One entry for each receive call, so a test can check how many bytes were asked for, and also
  // that no receive took place.
  std::vector<int> receiveSizes;
  std::vector<int> receiveTimeouts;

  const char* what() override { return "scripted"; }
  bool connect(const char*, long) override { return true; }
  void disconnect() override {}
  bool setBaudrate(long) override { return true; }
  long baudrate() override { return 0; }
  bool isConnected() override { return true; }
  // A failed send returns before recording, so sent holds only requests that went out. The request
  // is stored first because the responder is given the stored copy.
  int send(const char* data, int size) override {
    if (failSend) return -1;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    sent.emplace_back(bytes, bytes + size);
    if (respond) {
      const PacketBytes reply = respond(sent.back());
      input.insert(input.end(), reply.begin(), reply.end());
    }
    return size;
  }
  // Hands out what is queued up to size and returns a short count, or 0, when the queue runs dry.
  // The timeout is only recorded, so tests of missing replies take no real time.
  int receive(char* buffer, int size, int timeout) override {
    receiveSizes.push_back(size);
    receiveTimeouts.push_back(timeout);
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

class CommandPacketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    map.fill(0);
    // Captures the fixture and not a copy of the map, so registers that a test sets later still
    // show up in the replies, and writes land where the test can read them.
    connection.respond = [this](const PacketBytes& request) { return serve(request, map); };
    packet.setConnection(&connection);
  }

  RegisterMap map;
  ScriptedConnection connection;
  CommandPacket packet;
};

struct CommandCase {
  const char* name;
  std::function<bool(CommandPacket&)> run;
  const char* request;
};

// Case names in test output, in place of raw bytes.
void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

// Combines the fixture with a parameter, so each case starts with a zeroed map and an empty queue.
class CommandBytesTest : public CommandPacketTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(CommandBytesTest, SendsExactBytesAndAcceptsTheControllersReply) {
  ASSERT_TRUE(GetParam().run(packet));
  ASSERT_EQ(connection.sent.size(), 1u);
  EXPECT_EQ(connection.sent[0], hex(GetParam().request));
  EXPECT_EQ(packet.request(), hex(GetParam().request));
  // Serving the same request a second time is harmless: a write stores the same values again and a
  // read changes nothing, so the expected reply comes out equal.
  EXPECT_EQ(packet.reply(), serve(hex(GetParam().request), map));
}

// Layout, taken from stop: 72 75 6E opens the packet, 1A is the whole length of 26, 57 is 'W' for
// a write (52, 'R', for a read), C6 is the low byte of the sum of those five bytes, and 03 counts
// the items. Each item is address, value size, then the value with its high byte first. The last
// byte is the low byte of the sum of all before it. followLine sends 1000 negated as FF FF FC 18,
// while spin and setWheelVelocity multiply by 256, so 100 becomes 00 00 64 00.
INSTANTIATE_TEST_SUITE_P(
    Commands, CommandBytesTest,
    ::testing::Values(
        CommandCase{"stop", [](CommandPacket& p) { return p.stop(); },
                    "72 75 6E 1A 57 C6 03 10 04 00 00 00 00 B0 04 00 00 00 00 C0 04 00 00 00 00 1B"},
        CommandCase{"followLine", [](CommandPacket& p) { return p.followLine(1000, 0, 16384); },
                    "72 75 6E 2D 57 D9 07 10 04 00 00 00 00 9C 04 00 00 00 02 99 01 01 78 04 FF FF "
                    "FC 18 7C 04 00 00 00 00 80 02 C0 00 B0 04 00 01 2C 00 3B"},
        CommandCase{"followCircle", [](CommandPacket& p) { return p.followCircle(100, -200, 500); },
                    "72 75 6E 2C 57 D8 06 10 04 00 00 00 00 9C 04 00 00 00 04 78 04 FF FF FF 9C 7C "
                    "04 00 00 00 C8 A8 04 00 00 01 F4 B0 04 00 01 2C 00 4D"},
        CommandCase{"spinMinusOne", [](CommandPacket& p) { return p.spin(-1); },
                    "72 75 6E 1A 57 C6 03 10 04 00 00 00 00 9C 04 00 00 00 06 C0 04 FF FF FF 00 0A"},
        CommandCase{"rotate", [](CommandPacket& p) { return p.rotate(-16384); },
                    "72 75 6E 1A 57 C6 03 10 04 00 00 00 00 9C 04 00 00 00 07 A4 04 FF FF C0 00 B0"},
        CommandCase{"wheel0", [](CommandPacket& p) { return p.setWheelVelocity(0, 100); },
                    "72 75 6E 14 57 C0 02 10 04 00 00 00 01 D4 04 00 00 64 00 D3"},
        CommandCase{"wheel1", [](CommandPacket& p) { return p.setWheelVelocity(1, -5); },
                    "72 75 6E 14 57 C0 02 10 04 00 00 00 01 E4 04 FF FF FB 00 78"},
        CommandCase{"position",
                    [](CommandPacket& p) {
                      std::int32_t x = 0, y = 0;
                      std::uint16_t heading = 0;
                      return p.position(x, y, heading);
                    },
                    "72 75 6E 18 52 BF 03 54 04 00 00 00 00 58 04 00 00 00 00 5C 02 00 00 93"},
        CommandCase{"version",
                    [](CommandPacket& p) {
                      // The outputs start at 9 but do not show up in the request, whose value
                      // bytes are zero in a read.
                      std::uint8_t major = 9, minor = 9, revision = 9;
                      return p.version(major, minor, revision);
                    },
                    "72 75 6E 11 52 B8 03 05 01 00 06 01 00 07 01 00 88"}),
    [](const ::testing::TestParamInfo<CommandCase>& info) { return info.param.name; });

// A write reply carries no items, so its count is 00. Its length byte still repeats the request's
// 1A although only 8 bytes arrive, so that byte can't be used to size the receive.
TEST_F(CommandPacketTest, StopIsAnsweredWithTheControllersEightByteHead) {
  ASSERT_TRUE(packet.stop());
  EXPECT_EQ(packet.reply(), hex("72 75 6E 1A 57 C6 00 8C"));
  EXPECT_EQ(connection.receiveSizes, std::vector<int>{8});
  EXPECT_EQ(connection.receiveTimeouts, std::vector<int>{100});
}

TEST_F(CommandPacketTest, WritesReachTheRegistersNegatedAndScaled) {
  ASSERT_TRUE(packet.followLine(std::numeric_limits<std::int32_t>::min(), -7, 0));
  // Negating the most negative value wraps instead of overflowing.
  EXPECT_EQ(map_value(map, 0x78, 4), 0x80000000u);
  // -7 is sent as 7: the second argument is negated just like the first.
  EXPECT_EQ(map_value(map, 0x7C, 4), 7u);
  EXPECT_EQ(map_value(map, 0x80, 2), 0u);
  EXPECT_EQ(map_value(map, 0x99, 1), 1u);
  // 76800 is 300 * 256, the 24.8 form of 300; followLine writes it whatever its arguments are.
  EXPECT_EQ(map_value(map, 0xB0, 4), 76800u);

  // Bits above the 24th are lost in the 24.8 fixed point.
  ASSERT_TRUE(packet.spin(0x01000001));
  // 0x01000001 * 256 is 0x100000100, and the 32-bit register keeps only 0x00000100.
  EXPECT_EQ(map_value(map, 0xC0, 4), 0x100u);
  EXPECT_EQ(map_value(map, 0x9C, 4), 6u);
}

// Position values come back as they stand in the registers, without the negation that followLine
// applies to what it writes.
TEST_F(CommandPacketTest, PositionDecodesTheControllersReply) {
  set_map_value(map, 0x54, 4, 1000);
  set_map_value(map, 0x58, 4, static_cast<std::uint32_t>(-200));
  set_map_value(map, 0x5C, 2, 16384);
  std::int32_t x = 0, y = 0;
  std::uint16_t heading = 0;
  ASSERT_TRUE(packet.position(x, y, heading));
  EXPECT_EQ(packet.reply(), hex("72 75 6E 18 52 BF 03 54 04 00 00 03 E8 58 04 FF FF FF 38 5C 02 "
                                "40 00 F3"));
  EXPECT_EQ(x, 1000);
  EXPECT_EQ(y, -200);
  EXPECT_EQ(heading, 16384);
  // A read reply is as long as its request, because the value bytes are already reserved there: 7
  // head bytes, items of 6, 6 and 4, and the sum make 24.
  EXPECT_EQ(connection.receiveSizes, std::vector<int>{24});
  EXPECT_EQ(connection.receiveTimeouts, std::vector<int>{100});
}

// The first two registers are signed 32-bit values, the heading is unsigned 16-bit: 0xFFFFFF9C
// reads as -100 but 0xFFFF as 65535, not -1.
TEST_F(CommandPacketTest, PositionDecodesNegativeAndUnsignedValues) {
  set_map_value(map, 0x54, 4, 0xFFFFFF9Cu);
  set_map_value(map, 0x58, 4, 0x80000000u);
  set_map_value(map, 0x5C, 2, 0xFFFF);
  std::int32_t x = 0, y = 0;
  std::uint16_t heading = 0;
  ASSERT_TRUE(packet.position(x, y, heading));
  EXPECT_EQ(x, -100);
  EXPECT_EQ(y, std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(heading, 65535);
}

TEST_F(CommandPacketTest, VersionReadsTheThreeVersionBytes) {
  set_map_value(map, 0x05, 1, 0);
  set_map_value(map, 0x06, 1, 0);
  set_map_value(map, 0x07, 1, 0xFF);
  // Starting at 9 makes the expected zeros count: an output that was never written would still
  // read 9.
  std::uint8_t major = 9, minor = 9, revision = 9;
  ASSERT_TRUE(packet.version(major, minor, revision));
  EXPECT_EQ(major, 0);
  EXPECT_EQ(minor, 0);
  EXPECT_EQ(revision, 255);
}

// Unlike a read, a write does not need its whole reply; 3 of the 8 bytes are enough here, and they
// are kept as the last reply.
TEST_F(CommandPacketTest, ShortWriteReplyCountsAsSuccess) {
  connection.respond = [](const PacketBytes&) { return hex("72 75 6E"); };
  EXPECT_TRUE(packet.stop());
  EXPECT_EQ(packet.reply(), hex("72 75 6E"));
}

// An empty receive does not overwrite reply(), so after a failure it still shows the answer to an
// earlier command.
TEST_F(CommandPacketTest, NoReplyFailsAndKeepsTheLastReply) {
  ASSERT_TRUE(packet.stop());
  const PacketBytes last = packet.reply();
  connection.respond = nullptr;

  EXPECT_FALSE(packet.rotate(5));
  EXPECT_EQ(packet.reply(), last);

  std::int32_t x = 11, y = 12;
  std::uint16_t heading = 13;
  EXPECT_FALSE(packet.position(x, y, heading));
  EXPECT_EQ(x, 11);
  EXPECT_EQ(y, 12);
  EXPECT_EQ(heading, 13);
  EXPECT_EQ(packet.reply(), last);

  // version differs from position: once the request has gone out, a missing reply sets its outputs
  // to zero, so callers must look at the return value and not take 0.0.0 as an answer.
  std::uint8_t major = 9, minor = 9, revision = 9;
  EXPECT_FALSE(packet.version(major, minor, revision));
  EXPECT_EQ(major, 0);
  EXPECT_EQ(minor, 0);
  EXPECT_EQ(revision, 0);
}

TEST_F(CommandPacketTest, FailedSendReceivesNothingAndLeavesOutputs) {
  connection.failSend = true;
  EXPECT_FALSE(packet.stop());

  std::int32_t x = 11, y = 12;
  std::uint16_t heading = 13;
  EXPECT_FALSE(packet.position(x, y, heading));
  EXPECT_EQ(x, 11);
  EXPECT_EQ(heading, 13);

  // When the send itself fails, version returns before clearing its outputs, so they keep 9 and
  // not 0.
  std::uint8_t major = 9, minor = 9, revision = 9;
  EXPECT_FALSE(packet.version(major, minor, revision));
  EXPECT_EQ(major, 9);
  EXPECT_EQ(minor, 9);
  EXPECT_EQ(revision, 9);
  EXPECT_TRUE(connection.receiveSizes.empty());
}

// The wheel number is checked before the packet is started, so request() stays empty as well.
TEST_F(CommandPacketTest, WheelAboveOneBuildsAndSendsNothing) {
  EXPECT_FALSE(packet.setWheelVelocity(2, 100));
  EXPECT_TRUE(connection.sent.empty());
  EXPECT_TRUE(packet.request().empty());
}

// The connection is looked at only after the request is complete, which lets the bytes be examined
// without any device.
TEST(CommandPacketWithoutConnection, BuildsThePacketButSendsNothing) {
  CommandPacket packet;
  std::uint8_t major = 9, minor = 9, revision = 9;
  EXPECT_FALSE(packet.version(major, minor, revision));
  EXPECT_EQ(major, 9);
  EXPECT_EQ(packet.request(), hex("72 75 6E 11 52 B8 03 05 01 00 06 01 00 07 01 00 88"));
  EXPECT_TRUE(packet.reply().empty());
}

// A read reply is decoded only when it is whole; anything else must not be
// reported as a pose.
struct BadReplyCase {
  const char* name;
  // Changes a correct reply in place, so each case departs from a good answer in a known way.
  std::function<void(PacketBytes&)> spoil;
};

void PrintTo(const BadReplyCase& c, std::ostream* os) { *os << c.name; }

class BadReadReplyTest : public CommandPacketTest, public ::testing::WithParamInterface<BadReplyCase> {};

// The register holds 1000, so a spoiled reply that was decoded after all would show in x, which
// must keep 11. The version call runs under the same spoiling and must end with zeros.
TEST_P(BadReadReplyTest, FailsAndLeavesThePose) {
  set_map_value(map, 0x54, 4, 1000);
  connection.respond = [this](const PacketBytes& request) {
    PacketBytes reply = serve(request, map);
    GetParam().spoil(reply);
    return reply;
  };
  std::int32_t x = 11, y = 12;
  std::uint16_t heading = 13;
  EXPECT_FALSE(packet.position(x, y, heading));
  EXPECT_EQ(x, 11);
  EXPECT_EQ(y, 12);
  EXPECT_EQ(heading, 13);

  std::uint8_t major = 9, minor = 9, revision = 9;
  EXPECT_FALSE(packet.version(major, minor, revision));
  EXPECT_EQ(major, 0);
  EXPECT_EQ(minor, 0);
  EXPECT_EQ(revision, 0);
}

// Short and HeadOnly break the length, and WrongSum flips one bit of the last byte. The other two
// recompute the last byte after their change, so that the reply can't be turned down merely for a
// wrong final sum.
INSTANTIATE_TEST_SUITE_P(Replies, BadReadReplyTest,
                         ::testing::Values(BadReplyCase{"Short",
                                                        [](PacketBytes& r) { r.resize(r.size() - 1); }},
                                           BadReplyCase{"HeadOnly", [](PacketBytes& r) { r.resize(7); }},
                                           BadReplyCase{"WrongSum", [](PacketBytes& r) { r.back() ^= 1; }},
                                           BadReplyCase{"WrongLetters",
                                                        [](PacketBytes& r) {
                                                          r[1] = 'x';
                                                          r.back() = sum_of(r, r.size() - 1);
                                                        }},
                                           BadReplyCase{"WriteType",
                                                        [](PacketBytes& r) {
                                                          r[4] = 'W';
                                                          r.back() = sum_of(r, r.size() - 1);
                                                        }}),
                         [](const ::testing::TestParamInfo<BadReplyCase>& info) { return info.param.name; });

TEST_F(CommandPacketTest, StaleWriteReplyIsNotReadAsAPose) {
  // A write reply that came after its window is still waiting as input.
  connection.input.insert(connection.input.end(), {0x72, 0x75, 0x6E, 0x1A, 0x57, 0xC6, 0x00, 0x8C});
  // The 24-byte receive then takes the 8 stale bytes and the first 16 of the real reply. The
  // length fits, but byte 4 is 57, a write, so it must be refused.
  set_map_value(map, 0x54, 4, 1000);
  std::int32_t x = 11, y = 12;
  std::uint16_t heading = 13;
  EXPECT_FALSE(packet.position(x, y, heading));
  EXPECT_EQ(x, 11);
}

// Each decoder steps over one item of address, size and value, so the calls must follow the order
// of the items in the reply. FF gives -1 in register 00 but 255 in register 05, as the first is
// signed and the second is not.
TEST(RegisterAccessors, DecodersNarrowToTheRegistersType) {
  const PacketBytes reply = hex("00 01 FF  05 01 FF  54 04 FF FF FF 9C  5C 02 FF FF  0C 02 80 00  A4 01 FF");
  ReplyCursor cursor{reply.data(), reply.data() + reply.size()};
  EXPECT_EQ(tarn::decode_register_00(cursor), -1);
  EXPECT_EQ(tarn::decode_register_05(cursor), 255);
  EXPECT_EQ(tarn::decode_register_54(cursor), -100);
  EXPECT_EQ(tarn::decode_register_5C(cursor), 65535);
  EXPECT_EQ(tarn::decode_register_0C(cursor), 32768);
  // The size comes from the reply: one byte into a 32-bit register.
  EXPECT_EQ(tarn::decode_register_A4(cursor), 255);
  EXPECT_EQ(cursor.next, cursor.end);
}

// A size byte that claims too much must leave the cursor at the end, and a further decode there
// returns 0 without reading.
TEST(RegisterAccessors, DecodingNeverPassesTheEndOfTheReply) {
  // Claims 255 value bytes but holds two.
  const PacketBytes reply = hex("54 FF 12 34");
  ReplyCursor cursor{reply.data(), reply.data() + reply.size()};
  tarn::decode_register_54(cursor);
  EXPECT_EQ(cursor.next, cursor.end);
  EXPECT_EQ(tarn::decode_register_58(cursor), 0);
  EXPECT_EQ(cursor.next, cursor.end);
}

// begin_packet leaves the length and head sum at 00 for finish_packet to fill in, while each
// encoder raises the item count in byte 6, here to 03.
TEST(RegisterAccessors, EncodersAppendAddressSizeAndBigEndianValue) {
  PacketBytes request;
  tarn::begin_packet(request, 'W');
  tarn::encode_register_00(request, -2);
  tarn::encode_register_0C(request, 0xABCD);
  tarn::encode_register_E4(request, -2);
  EXPECT_EQ(request, hex("72 75 6E 00 57 00 03  00 01 FE  0C 02 AB CD  E4 04 FF FF FF FE"));
}

// The length must fit in one byte. 7 head bytes, 40 items of 6, one of 4 and one of 3 make 254,
// and the sum brings it to 255; the count is 40 + 2 = 42.
TEST(PacketFrame, LengthUpTo255IsAccepted) {
  PacketBytes request;
  tarn::begin_packet(request, 'W');
  for (int i = 0; i < 40; ++i) tarn::encode_register_10(request, i);
  tarn::encode_register_0C(request, 1);
  tarn::encode_register_00(request, 1);
  tarn::finish_packet(request);
  ASSERT_EQ(request.size(), 255u);
  EXPECT_EQ(request[3], 255);
  EXPECT_EQ(request[6], 42);
  EXPECT_EQ(request.back(), sum_of(request, 254));
}

// One byte more than the case above: 7 + 240 + 4 + 4 is 255 before the sum, so the finished packet
// would need 256.
TEST(PacketFrameDeathTest, LongerPacketStopsTheProgram) {
  PacketBytes request;
  tarn::begin_packet(request, 'W');
  for (int i = 0; i < 40; ++i) tarn::encode_register_10(request, i);
  tarn::encode_register_0C(request, 1);
  tarn::encode_register_0C(request, 1);
  EXPECT_DEATH(tarn::finish_packet(request), "packet_size < 256");
}

// The reply differs from the request in its last version byte, 01, and so its sum rises from 88 to
// 89. One extra byte spoils the length, and two empty packets agree in length but still have no
// head to check.
TEST(PacketFrame, WholeReadReplyNeedsTheRequestsLengthLettersTypeAndSum) {
  const PacketBytes request = hex("72 75 6E 11 52 B8 03 05 01 00 06 01 00 07 01 00 88");
  PacketBytes reply = hex("72 75 6E 11 52 B8 03 05 01 00 06 01 00 07 01 01 89");
  EXPECT_TRUE(tarn::is_whole_read_reply(request, reply));
  reply.push_back(0);
  EXPECT_FALSE(tarn::is_whole_read_reply(request, reply));
  EXPECT_FALSE(tarn::is_whole_read_reply(PacketBytes(), PacketBytes()));
}

}  // namespace
