// The simulated drive controller fed whatever a client sends: the packet
// framing and service over the register map, with the firmware's control
// cycle running on whatever the packets wrote. Byte 0 says how many bytes
// arrive per millisecond (0: all that the framing asks for); the rest is the
// client's byte stream.
//
// The serial driver is replaced here by a stream in memory, so this target
// links the packet service without the firmware's TCP side. Every reply is
// checked against the protocol's rules, written out below and not taken from
// the service (Parts 1.109 and 2.107), for the packet that a plain reading of
// the stream finds at that point.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "ControllerState.h"
#include "DriveBody.h"
#include "controller.h"
#include "packet_service.h"
#include "serial_driver.h"

using namespace tarn;

namespace {

struct Stream {
  std::string bytes;
  size_t at = 0;
  size_t chunk = 0;
  // The packets that must be answered, in order, as the stream holds them.
  std::deque<std::string> expected;
  ControllerState* map = nullptr;
  int replies = 0;
};

Stream g_stream;

// The frame: "run", the length of the whole packet, the type, the header
// sum, the entry count, the entries, the trailing sum. Eight bytes hold the
// shortest packet; the service drops a shorter head.
constexpr size_t kHead = 6;
constexpr size_t kShortest = 8;
constexpr size_t kWriteReply = 8;
constexpr int kMapSize = 240;
static_assert(sizeof(ControllerState) == kMapSize, "the register map is 240 bytes");

// Splits the stream as the framing does: a 6-byte head, then the rest of a
// packet of the head's length; a head too short for a packet is dropped.
void find_packets(const std::string& bytes, std::deque<std::string>& packets) {
  size_t at = 0;
  while (bytes.size() - at >= kHead) {
    const size_t length = static_cast<std::uint8_t>(bytes[at + 3]);
    if (length < kShortest) {
      at += kHead;
      continue;
    }
    if (bytes.size() - at < length) return;
    const char type = bytes[at + 4];
    if (type == 'R' || type == 'W') packets.push_back(bytes.substr(at, length));
    at += length;
  }
}

// The 8-bit sum that ends a reply: its bytes before it added modulo 256.
std::uint8_t sum_of(const std::uint8_t* bytes, size_t n) {
  unsigned sum = 0;
  for (size_t i = 0; i < n; ++i) sum += bytes[i];
  return static_cast<std::uint8_t>(sum);
}

// One entry: address, size n, then n value bytes, most significant first.
// The rules fix the entries up to the first that reaches into the trailing
// sum or past the 240 bytes of the map; what follows it is the service's
// choice. A count of 128 or more is negative: no entries.
struct Entry {
  int address;
  int size;
  size_t value;  // offset of the value bytes
};

// The entries that fit, and whether all counted entries did (then every
// byte after them goes back as it came).
bool entries_of(const std::uint8_t* p, size_t length, std::vector<Entry>& entries, size_t& end) {
  const size_t sum_at = length - 1;
  end = 7;
  for (int left = static_cast<std::int8_t>(p[6]); left > 0; --left) {
    if (end + 2 > sum_at) return false;
    const Entry e{p[end], p[end + 1], end + 2};
    if (e.value + e.size > sum_at || e.address + e.size > kMapSize) return false;
    entries.push_back(e);
    end = e.value + e.size;
  }
  return true;
}

bool is_register_size(int n) { return n == 1 || n == 2 || n == 4; }

// A write is answered with 8 bytes: the request's first 6, 0, and their sum;
// before that its entries of 1, 2 or 4 bytes are stored into the map, least
// significant byte first (a later entry over an earlier one wins).
bool write_answered(const std::uint8_t* p, size_t length, const std::uint8_t* reply, size_t count,
                    const std::uint8_t* map) {
  if (count != kWriteReply || std::memcmp(reply, p, 6) != 0 || reply[6] != 0 ||
      reply[7] != sum_of(reply, 7)) {
    return false;
  }
  std::vector<Entry> entries;
  size_t end = 0;
  entries_of(p, length, entries, end);
  int expected[kMapSize];
  std::fill(expected, expected + kMapSize, -1);
  for (const Entry& e : entries) {
    if (!is_register_size(e.size)) continue;
    for (int i = 0; i < e.size; ++i) expected[e.address + i] = p[e.value + e.size - 1 - i];
  }
  for (int a = 0; a < kMapSize; ++a) {
    if (expected[a] >= 0 && map[a] != expected[a]) return false;
  }
  return true;
}

// A read is answered with the request itself, each entry's value bytes
// replaced by the register's, most significant first (zeros for a size other
// than 1, 2 and 4), and the trailing sum made again.
bool read_answered(const std::uint8_t* p, size_t length, const std::uint8_t* reply, size_t count,
                   const std::uint8_t* map) {
  if (count != length || std::memcmp(reply, p, 7) != 0 || reply[length - 1] != sum_of(reply, length - 1)) {
    return false;
  }
  std::vector<Entry> entries;
  size_t end = 0;
  const bool all_fit = entries_of(p, length, entries, end);
  for (const Entry& e : entries) {
    if (reply[e.value - 2] != e.address || reply[e.value - 1] != e.size) return false;
    for (int i = 0; i < e.size; ++i) {
      const int expected = is_register_size(e.size) ? map[e.address + e.size - 1 - i] : 0;
      if (reply[e.value + i] != expected) return false;
    }
  }
  return !all_fit || std::memcmp(reply + end, p + end, length - 1 - end) == 0;
}

// Turns with its output, so that the control code sees moving wheels.
class FuzzBody : public DriveBody {
 public:
  void setMotorOutput(int wheel, int output) override { output_[wheel & 1] = output; }
  int encoderCount(int wheel) override { return output_[wheel & 1] / 64; }

 private:
  int output_[2] = {0, 0};
};

}  // namespace

namespace tarn {

int serial_receive(char* buffer, int count) {
  if (count < 0) std::abort();
  size_t n = std::min<size_t>(count, g_stream.bytes.size() - g_stream.at);
  if (g_stream.chunk > 0) n = std::min(n, g_stream.chunk);
  std::memcpy(buffer, g_stream.bytes.data() + g_stream.at, n);
  g_stream.at += n;
  return static_cast<int>(n);
}

void serial_send(const char* buffer, int count) {
  if (g_stream.expected.empty() || count <= 0) std::abort();
  const std::string packet = g_stream.expected.front();
  g_stream.expected.pop_front();
  // The reply goes out in the millisecond that read the packet's last byte,
  // after the packet's writes and before the next control cycle: the map as
  // it stands now is the one the packet met.
  const auto* p = reinterpret_cast<const std::uint8_t*>(packet.data());
  const auto* reply = reinterpret_cast<const std::uint8_t*>(buffer);
  const auto* map = reinterpret_cast<const std::uint8_t*>(g_stream.map);
  const size_t n = static_cast<size_t>(count);
  const bool right = p[4] == 'W' ? write_answered(p, packet.size(), reply, n, map)
                                 : read_answered(p, packet.size(), reply, n, map);
  if (!right) std::abort();
  ++g_stream.replies;
}

bool serial_has_client() { return true; }

}  // namespace tarn

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static ControllerState map{};
  static FuzzBody body;
  map = ControllerState{};
  body = FuzzBody{};
  reset_packet_service_for_test();
  reset_controller_for_test();
  set_register_map(&map);
  set_motor_model(&body);
  set_encoder_model(&body);
  start_controller(map);

  g_stream.bytes.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  g_stream.at = 0;
  g_stream.chunk = data[0];
  g_stream.expected.clear();
  g_stream.map = &map;
  find_packets(g_stream.bytes, g_stream.expected);

  // The device's millisecond: the control cycle, then at most one packet.
  // Two spare milliseconds let the last whole packet be answered.
  for (int idle = 0; idle < 2;) {
    const size_t before = g_stream.at;
    control_cycle();
    service_packets();
    if (g_stream.at == before) ++idle;
  }
  if (!g_stream.expected.empty()) std::abort();
  return 0;
}
