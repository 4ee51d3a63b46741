#include "packet_service.h"

#include <cstring>

#include "serial_driver.h"

namespace tarn {

namespace {

constexpr int kLengthOffset = 3;
constexpr int kTypeOffset = 4;
constexpr int kCountOffset = 6;
constexpr int kFirstEntry = 7;
constexpr int kWriteReplyLength = 8;
constexpr int kMapSize = static_cast<int>(sizeof(ControllerState));

std::uint8_t sum_of(const std::uint8_t* bytes, int n) {
  unsigned sum = 0;
  for (int i = 0; i < n; ++i) {
    sum += bytes[i];
  }
  return static_cast<std::uint8_t>(sum);
}

// One register entry of a packet, known to lie inside the packet and the map.
struct Entry {
  int address;
  int size;
  int value;  // offset of the value bytes in the packet
};

// Walks the entries of a packet, refusing the first one that reaches into the
// trailing sum or past the end of the map.
class EntryWalk {
 public:
  EntryWalk(const std::uint8_t* packet, int length)
      : packet_(packet),
        end_(length - 1),
        // 128 and above read as a negative count: no entries.
        left_(static_cast<std::int8_t>(packet[kCountOffset])),
        next_(kFirstEntry) {}

  bool next(Entry& entry) {
    if (left_ <= 0 || next_ + 2 > end_) {
      return false;
    }
    const int address = packet_[next_];
    const int size = packet_[next_ + 1];
    const int value = next_ + 2;
    if (value + size > end_ || address + size > kMapSize) {
      return false;
    }
    entry = Entry{address, size, value};
    next_ = value + size;
    --left_;
    return true;
  }

 private:
  const std::uint8_t* packet_;
  int end_;
  int left_;
  int next_;
};

bool is_register_size(int size) { return size == 1 || size == 2 || size == 4; }

// The map is least significant byte first (ControllerState checks the host
// for it), the wire most significant first.
std::uint32_t map_value(const ControllerState& map, int address, int size) {
  if (!is_register_size(size)) {
    return 0;
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&map) + address;
  std::uint32_t value = 0;
  for (int i = size - 1; i >= 0; --i) {
    value = (value << 8) | bytes[i];
  }
  return value;
}

void store_value(ControllerState& map, int address, int size, std::uint32_t value) {
  if (!is_register_size(size)) {
    return;
  }
  auto* bytes = reinterpret_cast<std::uint8_t*>(&map) + address;
  for (int i = 0; i < size; ++i) {
    bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

bool is_answerable(int length) { return length >= kPacketMinLength && length < kPacketBufferSize; }

// The packet being received: bytes 0..received_-1 of buffer_, expecting
// expected_ in all before the next step.
struct PacketService {
  ControllerState* map_ = nullptr;
  std::uint8_t buffer_[kPacketBufferSize] = {};
  std::uint8_t reply_[kPacketBufferSize] = {};
  int received_ = 0;
  int expected_ = kPacketHeaderSize;
  bool headerReceived_ = false;

  void restart() {
    received_ = 0;
    expected_ = kPacketHeaderSize;
    headerReceived_ = false;
  }
};

PacketService& service() {
  static PacketService s;
  return s;
}

void send_answer(const std::uint8_t* packet, int length, char type) {
  PacketService& s = service();
  if (s.map_ == nullptr || packet[kTypeOffset] != type) {
    return;
  }
  const int n = answer_packet(packet, length, *s.map_, s.reply_);
  if (n > 0) {
    serial_send(reinterpret_cast<const char*>(s.reply_), n);
  }
}

}  // namespace

int answer_read_packet(const std::uint8_t* packet, int length, const ControllerState& map,
                       std::uint8_t* reply) {
  if (!is_answerable(length)) {
    return 0;
  }
  // Whatever the walk does not reach goes back as it came.
  std::memcpy(reply, packet, static_cast<size_t>(length));
  EntryWalk walk(packet, length);
  Entry entry;
  while (walk.next(entry)) {
    const std::uint32_t value = map_value(map, entry.address, entry.size);
    for (int i = 0; i < entry.size; ++i) {
      const int shift = 8 * (entry.size - 1 - i);
      reply[entry.value + i] = shift < 32 ? static_cast<std::uint8_t>(value >> shift) : 0;
    }
  }
  append_checksum(reply, length - 1);
  return length;
}

int answer_write_packet(const std::uint8_t* packet, int length, ControllerState& map, std::uint8_t* reply) {
  if (!is_answerable(length)) {
    return 0;
  }
  EntryWalk walk(packet, length);
  Entry entry;
  while (walk.next(entry)) {
    std::uint32_t value = 0;
    for (int i = 0; i < entry.size; ++i) {
      value = (value << 8) | packet[entry.value + i];
    }
    store_value(map, entry.address, entry.size, value);
  }
  // The request's own head, so byte 3 still holds its length and byte 5 its
  // header sum.
  std::memcpy(reply, packet, kCountOffset);
  reply[kCountOffset] = 0;
  append_checksum(reply, kWriteReplyLength - 1);
  return kWriteReplyLength;
}

int answer_packet(const std::uint8_t* packet, int length, ControllerState& map, std::uint8_t* reply) {
  if (!is_answerable(length)) {
    return 0;
  }
  switch (packet[kTypeOffset]) {
    case 'R':
      return answer_read_packet(packet, length, map, reply);
    case 'W':
      return answer_write_packet(packet, length, map, reply);
    default:
      return 0;
  }
}

void append_checksum(std::uint8_t* buffer, int n) { buffer[n] = sum_of(buffer, n); }

void set_register_map(ControllerState* map) { service().map_ = map; }

void handle_read_packet(const std::uint8_t* packet, int length) { send_answer(packet, length, 'R'); }

void handle_write_packet(const std::uint8_t* packet, int length) { send_answer(packet, length, 'W'); }

void service_packets() {
  PacketService& s = service();
  // A packet never spans two clients: whatever a client left unfinished goes
  // with it, so the next one starts on a packet boundary.
  if (!serial_has_client()) {
    s.restart();
  }
  // Two passes at most: the header, then at once the rest of the packet.
  for (int pass = 0; pass < 2; ++pass) {
    const int n = serial_receive(reinterpret_cast<char*>(s.buffer_ + s.received_), s.expected_ - s.received_);
    if (n < 0) {
      s.restart();
      return;
    }
    s.received_ += n;
    if (s.received_ != s.expected_) {
      return;
    }
    if (!s.headerReceived_) {
      const int length = s.buffer_[kLengthOffset];
      if (length < kPacketMinLength) {
        // Too short to hold a packet: drop the header and look for the next
        // one in the bytes that follow.
        s.restart();
        return;
      }
      s.expected_ = length;
      s.headerReceived_ = true;
      continue;
    }
    const int length = s.expected_;
    s.restart();
    if (s.buffer_[kTypeOffset] == 'R') {
      handle_read_packet(s.buffer_, length);
    } else if (s.buffer_[kTypeOffset] == 'W') {
      handle_write_packet(s.buffer_, length);
    }
    return;
  }
}

void reset_packet_service_for_test() {
  PacketService& s = service();
  s.map_ = nullptr;
  s.restart();
}

}  // namespace tarn
