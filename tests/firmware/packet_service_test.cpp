#include "packet_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../library/drive_fake.h"
#include "CommandPacket.h"
#include "ControllerState.h"

namespace tarn {
namespace {

using drive_fake::Bytes;
using drive_fake::hex;

std::uint8_t sum(const Bytes& bytes, size_t n) {
  unsigned s = 0;
  for (size_t i = 0; i < n; ++i) s += bytes[i];
  return static_cast<std::uint8_t>(s);
}

// A packet with its length byte and both sums filled in; the entry count is
// given as it stands, so a test can make it disagree with the entries.
Bytes packet(char type, std::uint8_t count, const Bytes& entries) {
  // Sized first: an insert after a 7-byte list trips a false array-bounds
  // warning of gcc 12 at -O3.
  Bytes p(7 + entries.size() + 1, 0);
  p[0] = 'r';
  p[1] = 'u';
  p[2] = 'n';
  p[4] = static_cast<std::uint8_t>(type);
  p[6] = count;
  std::copy(entries.begin(), entries.end(), p.begin() + 7);
  p[3] = static_cast<std::uint8_t>(p.size());
  p[5] = sum(p, 5);
  p.back() = sum(p, p.size() - 1);
  return p;
}

// Answers from copies on the heap of exactly the packet's and the map's size,
// so that the sanitizer sees any byte read or written beyond either.
class PacketServiceTest : public ::testing::Test {
 protected:
  std::unique_ptr<ControllerState> map = std::make_unique<ControllerState>();

  Bytes answer(const Bytes& request) {
    std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[request.size()]);
    std::memcpy(exact.get(), request.data(), request.size());
    std::uint8_t reply[kPacketBufferSize];
    const int n = answer_packet(exact.get(), static_cast<int>(request.size()), *map, reply);
    return Bytes(reply, reply + n);
  }

  Bytes mapBytes() const {
    const auto* b = reinterpret_cast<const std::uint8_t*>(map.get());
    return Bytes(b, b + sizeof(ControllerState));
  }
};

TEST_F(PacketServiceTest, StopPacketClearsTheMotionRegistersAndIsAnsweredWithEightBytes) {
  map->run_mode = 1;
  map->velocity_target = 76800;
  map->turn_target = -5;
  const Bytes stop = hex("72 75 6E 1A 57 C6 03 10 04 00 00 00 00 B0 04 00 00 00 00 C0 04 00 00 00 00 1B");
  EXPECT_EQ(answer(stop), hex("72 75 6E 1A 57 C6 00 8C"));
  EXPECT_EQ(map->run_mode, 0u);
  EXPECT_EQ(map->velocity_target, 0);
  EXPECT_EQ(map->turn_target, 0);
}

TEST_F(PacketServiceTest, WriteReplyKeepsTheRequestsLengthAndHeaderSum) {
  const Bytes request = packet('W', 1, {0x10, 4, 0, 0, 0, 1});
  const Bytes reply = answer(request);
  ASSERT_EQ(reply.size(), 8u);
  EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 6), Bytes(request.begin(), request.begin() + 6));
  EXPECT_EQ(reply[6], 0);
  EXPECT_EQ(reply[7], sum(reply, 7));
  EXPECT_EQ(map->run_mode, 1u);
}

TEST_F(PacketServiceTest, OdometryReadAnswersBigEndianValues) {
  map->odometry_x = 1000;
  map->odometry_y = -200;
  map->odometry_heading = 16384;
  const Bytes request = hex("72 75 6E 18 52 BF 03 54 04 00 00 00 00 58 04 00 00 00 00 5C 02 00 00 93");
  EXPECT_EQ(answer(request), hex("72 75 6E 18 52 BF 03 54 04 00 00 03 E8 58 04 FF FF FF 38 5C 02 40 00 F3"));
}

TEST_F(PacketServiceTest, WritesStoreLeastSignificantByteFirstAndTouchNothingElse) {
  const Bytes before = mapBytes();
  answer(packet('W', 3, {0x54, 4, 0x12, 0x34, 0x56, 0x78, 0x5C, 2, 0xAB, 0xCD, 0x05, 1, 0x7F}));
  Bytes expected = before;
  const Bytes x = {0x78, 0x56, 0x34, 0x12};
  std::copy(x.begin(), x.end(), expected.begin() + 0x54);
  expected[0x5C] = 0xCD;
  expected[0x5D] = 0xAB;
  expected[0x05] = 0x7F;
  EXPECT_EQ(mapBytes(), expected);
}

// One read entry and the value bytes it is answered with.
struct ReadCase {
  const char* name;
  std::uint8_t address;
  std::uint8_t size;
  Bytes answered;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ReadEntryTest : public PacketServiceTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadEntryTest, AnswersTheMapBytesAtTheAddress) {
  map->odometry_x = 0x11223344;
  map->wheel1_step = 0x0A0B0C0D;
  const ReadCase& c = GetParam();
  Bytes entry = {c.address, c.size};
  entry.resize(2 + c.size, 0xEE);  // filler the reply must overwrite
  const Bytes reply = answer(packet('R', 1, entry));
  ASSERT_EQ(reply.size(), 7u + entry.size() + 1);
  EXPECT_EQ(Bytes(reply.begin() + 9, reply.end() - 1), c.answered);
  EXPECT_EQ(reply.back(), sum(reply, reply.size() - 1));
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, ReadEntryTest,
    ::testing::Values(
        ReadCase{"Four", 0x54, 4, {0x11, 0x22, 0x33, 0x44}},
        ReadCase{"TwoIsTheLow16Bits", 0x54, 2, {0x33, 0x44}}, ReadCase{"OneIsTheLowByte", 0x54, 1, {0x44}},
        ReadCase{"InnerAddress", 0x56, 2, {0x11, 0x22}}, ReadCase{"ThreeIsZeros", 0x54, 3, {0, 0, 0}},
        ReadCase{"EightIsZeros", 0x54, 8, {0, 0, 0, 0, 0, 0, 0, 0}}, ReadCase{"ZeroHasNoBytes", 0x54, 0, {}},
        ReadCase{"LastRegisterEndsTheMap", 0xEC, 4, {0x0A, 0x0B, 0x0C, 0x0D}},
        ReadCase{"LastByte", 0xEF, 1, {0x0A}}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

// Entries that do not fit the packet or the map. The map must not change,
// and a read goes back as received, with the trailing sum recomputed.
struct FaultCase {
  const char* name;
  std::uint8_t count;
  Bytes entries;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class FaultyEntryTest : public PacketServiceTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultyEntryTest, WriteChangesNothingAndIsStillAnswered) {
  const FaultCase& c = GetParam();
  const Bytes before = mapBytes();
  const Bytes request = packet('W', c.count, c.entries);
  const Bytes reply = answer(request);
  ASSERT_EQ(reply.size(), 8u);
  EXPECT_EQ(reply[7], sum(reply, 7));
  EXPECT_EQ(mapBytes(), before);
}

TEST_P(FaultyEntryTest, ReadReturnsWhatWasReceived) {
  const FaultCase& c = GetParam();
  std::memset(map.get(), 0x5A, sizeof(ControllerState));
  const Bytes request = packet('R', c.count, c.entries);
  EXPECT_EQ(answer(request), request);
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultyEntryTest,
                         ::testing::Values(FaultCase{"CountOf128", 0x80, {0x10, 4, 0, 0, 0, 1}},
                                           FaultCase{"CountOf255", 0xFF, {0x10, 4, 0, 0, 0, 1}},
                                           FaultCase{"NoEntryDespiteCount", 5, {}},
                                           FaultCase{"AddressWithoutSize", 1, {0x10}},
                                           FaultCase{"ValueRunsIntoTrailingSum", 1, {0x10, 4, 0, 1}},
                                           FaultCase{"SizeOf255", 1, {0x10, 255, 1, 2, 3}},
                                           FaultCase{"PastTheEndOfTheMap", 1, {0xEE, 4, 1, 2, 3, 4}},
                                           FaultCase{"AddressBeyondTheMap", 1, {0xF0, 1, 9}},
                                           FaultCase{"TopAddress", 1, {0xFF, 2, 9, 9}}),
                         [](const ::testing::TestParamInfo<FaultCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(PacketServiceTest, FirstEntryThatDoesNotFitEndsTheWalk) {
  // The second entry reaches past the map; the third would fit but is not
  // reached.
  const Bytes entries = {0x10, 4, 0, 0, 0, 2, 0xEE, 4, 1, 2, 3, 4, 0x9C, 4, 0, 0, 0, 7};
  answer(packet('W', 3, entries));
  EXPECT_EQ(map->run_mode, 2u);
  EXPECT_EQ(map->run_type, 0u);

  map->odometry_x = 1000;
  const Bytes read =
      packet('R', 3, {0x54, 4, 0, 0, 0, 0, 0xEE, 4, 0xEE, 0xEE, 0xEE, 0xEE, 0x54, 4, 0xEE, 0xEE, 0xEE, 0xEE});
  Bytes expected = read;
  expected[11] = 0x03;
  expected[12] = 0xE8;
  expected.back() = sum(expected, expected.size() - 1);
  EXPECT_EQ(answer(read), expected);
}

TEST_F(PacketServiceTest, EntryCountSmallerThanTheEntriesLeavesTheRestAlone) {
  answer(packet('W', 1, {0x10, 4, 0, 0, 0, 1, 0x9C, 4, 0, 0, 0, 7}));
  EXPECT_EQ(map->run_mode, 1u);
  EXPECT_EQ(map->run_type, 0u);
}

TEST_F(PacketServiceTest, WriteOfAnotherSizeStoresNothingButTheWalkGoesOn) {
  const Bytes before = mapBytes();
  answer(packet('W', 2, {0x54, 3, 1, 2, 3, 0x10, 1, 9}));
  Bytes expected = before;
  expected[0x10] = 9;
  EXPECT_EQ(mapBytes(), expected);
}

TEST_F(PacketServiceTest, OtherTypesAndImpossibleLengthsGetNoReply) {
  EXPECT_TRUE(answer(packet('X', 1, {0x10, 4, 0, 0, 0, 1})).empty());
  EXPECT_TRUE(answer(packet('r', 0, {})).empty());
  EXPECT_EQ(map->run_mode, 0u);
  // The framing never hands these over; the core refuses them all the same.
  EXPECT_TRUE(answer(hex("72 75 6E 07 57 00 00")).empty());
  Bytes tooLong = packet('R', 0, Bytes(250, 0));
  ASSERT_EQ(tooLong.size(), 258u);
  EXPECT_TRUE(answer(tooLong).empty());
}

TEST_F(PacketServiceTest, LongestPacketIsAnsweredWhole) {
  // 7 + 41 * 6 + 1 + 1 = 255 bytes: 41 whole entries, then an address byte
  // without its size, which ends the walk.
  Bytes entries;
  for (int i = 0; i < 41; ++i) {
    const Bytes e = {0x54, 4, 0, 0, 0, 0};
    entries.insert(entries.end(), e.begin(), e.end());
  }
  entries.push_back(0x54);
  const Bytes longest = packet('R', 42, entries);
  ASSERT_EQ(longest.size(), 255u);
  map->odometry_x = 7;
  const Bytes reply = answer(longest);
  ASSERT_EQ(reply.size(), 255u);
  EXPECT_EQ(reply[7 + 40 * 6 + 5], 7);
  EXPECT_EQ(reply[253], 0x54);
  EXPECT_EQ(reply.back(), sum(reply, 254));
}

TEST(AppendChecksum, StoresTheSumModulo256AtOffsetN) {
  Bytes b = {0xFF, 0xFF, 0x03, 0xAA};
  append_checksum(b.data(), 3);
  EXPECT_EQ(b, (Bytes{0xFF, 0xFF, 0x03, 0x01}));
  append_checksum(b.data(), 0);
  EXPECT_EQ(b[0], 0);
}

// Every register the client knows: a value written with the client's encoder
// reads back through the client's decoder, so both sides agree on address,
// size and byte order.
TEST_F(PacketServiceTest, EveryClientRegisterReadsBackWhatWasWritten) {
  std::mt19937 random(13);
#define TARN_ROUND_TRIP(hexAddress, name, bytes, type)                      \
  {                                                                         \
    const type value = static_cast<type>(random());                         \
    PacketBytes write;                                                      \
    begin_packet(write, 'W');                                               \
    encode_register_##hexAddress(write, value);                             \
    finish_packet(write);                                                   \
    ASSERT_EQ(answer(write).size(), 8u) << #name;                           \
    EXPECT_EQ(map->name, static_cast<decltype(map->name)>(value)) << #name; \
    PacketBytes read;                                                       \
    begin_packet(read, 'R');                                                \
    encode_register_##hexAddress(read, 0);                                  \
    finish_packet(read);                                                    \
    const PacketBytes reply = answer(read);                                 \
    ASSERT_TRUE(is_whole_read_reply(read, reply)) << #name;                 \
    ReplyCursor cursor{reply.data() + 7, reply.data() + reply.size()};      \
    EXPECT_EQ(decode_register_##hexAddress(cursor), value) << #name;        \
  }
  TARN_CONTROLLER_REGISTERS(TARN_ROUND_TRIP)
#undef TARN_ROUND_TRIP
}

// Random packets, well and badly formed, against the invariants of the
// answer: a read changes nothing and echoes the packet outside the value
// bytes; a write is answered with the request's head; nothing is touched
// beyond the packet or the map (the sanitizers watch the exact-size copies).
TEST_F(PacketServiceTest, RandomPacketsKeepTheAnswersInvariants) {
  std::mt19937 random(20261226);
  const char types[] = {'R', 'W', 'R', 'W', 'X'};
  for (int round = 0; round < 50000; ++round) {
    const int length = 8 + static_cast<int>(random() % 248);
    Bytes request(length);
    for (auto& b : request) b = static_cast<std::uint8_t>(random());
    request[4] = static_cast<std::uint8_t>(types[random() % 5]);
    // Small sizes and addresses near the end of the map make the walk go far.
    for (int i = 7; i + 1 < length; i += 2) {
      if (random() % 2) request[i + 1] = static_cast<std::uint8_t>(random() % 6);
      if (random() % 4 == 0) request[i] = static_cast<std::uint8_t>(0xE8 + random() % 24);
    }
    const Bytes before = mapBytes();
    const Bytes reply = answer(request);
    switch (request[4]) {
      case 'R':
        ASSERT_EQ(reply.size(), request.size());
        EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 7), Bytes(request.begin(), request.begin() + 7));
        EXPECT_EQ(reply.back(), sum(reply, reply.size() - 1));
        ASSERT_EQ(mapBytes(), before);
        break;
      case 'W':
        ASSERT_EQ(reply.size(), 8u);
        EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 6), Bytes(request.begin(), request.begin() + 6));
        break;
      default:
        ASSERT_TRUE(reply.empty());
        ASSERT_EQ(mapBytes(), before);
    }
  }
}

}  // namespace
}  // namespace tarn
