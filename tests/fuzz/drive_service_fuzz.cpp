// The simulated drive controller fed whatever a client sends: the packet
// framing and service over the register map, with the firmware's control
// cycle running on whatever the packets wrote. Byte 0 says how many bytes
// arrive per millisecond (0: all that the framing asks for); the rest is the
// client's byte stream.
//
// The serial driver is replaced here by a stream in memory, so this target
// links the packet service without the firmware's TCP side. Every reply is
// checked against the pure packet function applied to the packet that a
// plain reading of the stream finds at that point.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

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

// Splits the stream as the framing does: a 6-byte head, then the rest of a
// packet of the head's length; a head too short for a packet is dropped.
void find_packets(const std::string& bytes, std::deque<std::string>& packets) {
  size_t at = 0;
  while (bytes.size() - at >= static_cast<size_t>(kPacketHeaderSize)) {
    const int length = static_cast<std::uint8_t>(bytes[at + 3]);
    if (length < kPacketMinLength) {
      at += kPacketHeaderSize;
      continue;
    }
    if (bytes.size() - at < static_cast<size_t>(length)) return;
    const char type = bytes[at + 4];
    if (type == 'R' || type == 'W') packets.push_back(bytes.substr(at, length));
    at += length;
  }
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
  if (g_stream.expected.empty() || count <= 0 || count > kPacketBufferSize) std::abort();
  const std::string packet = g_stream.expected.front();
  g_stream.expected.pop_front();
  // A read does not change the map and a write's reply does not depend on
  // it, so a copy of the map as it stands now gives the same answer.
  ControllerState copy = *g_stream.map;
  std::uint8_t reply[kPacketBufferSize];
  const int n = answer_packet(reinterpret_cast<const std::uint8_t*>(packet.data()),
                              static_cast<int>(packet.size()), copy, reply);
  if (n != count || std::memcmp(reply, buffer, n) != 0) std::abort();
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
