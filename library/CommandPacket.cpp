/*
 * Turns drive commands into register-access packets for the controller and reads its answers. Each
 * command starts a fresh request in the shared Impl, appends one address, size and value entry per
 * register, and then runs one exchange, which completes the packet, sends it and waits for the
 * reply. Write commands end with the outcome of that exchange. Read commands then decode the
 * reply's entries in the order they were requested, so the encode and decode calls of a command
 * must stay in step.
 */
#include "CommandPacket.h"

#include <cstdio>
#include <cstdlib>

#include "Connection.h"

namespace tarn {

namespace {

constexpr int head_size = 7;
constexpr int entry_count_offset = 6;
// The largest size the one-byte length field can state, so a buffer of this size holds any reply
// that exchange asks for.
constexpr int max_packet_size = 255;
// As long as a head plus the trailing sum, with no entries between.
constexpr int write_reply_size = 8;
constexpr int reply_timeout_msec = 100;

// 300 mm/s in the controller's 24.8 fixed point.
constexpr std::int32_t path_velocity = 300 * 256;

enum RunMode : std::int32_t { trajectory_mode = 0, wheel_mode = 1 };
enum RunType : std::int32_t { line_run = 2, circle_run = 4, spin_run = 6, rotate_run = 7 };

// Checked in every build: past this point the packet's length byte would lie.
void require(bool condition, const char* text, int line, const char* function) {
  if (!condition) {
    std::fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", __FILE__, line, function, text);
    std::abort();
  }
}

// Adds the first count bytes modulo 256. For the 24-byte request of position, the first five bytes
// give 114 + 117 + 110 + 24 + 82 = 447, stored as 191.
std::uint8_t sum_of(const PacketBytes& bytes, std::size_t count) {
  unsigned sum = 0;
  for (std::size_t i = 0; i < count; ++i) sum += bytes[i];
  return static_cast<std::uint8_t>(sum);
}

// Two's complement in 32 bits, so that negating INT32_MIN is defined.
std::int32_t negate32(std::int32_t value) {
  return static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(value));
}

// 24.8 fixed point: the bits of value above the 24th are lost.
std::int32_t times256(std::int32_t value) {
  // Masking before the shift keeps the sign for values from -8388608 to 8388607: -1 becomes
  // 0xFFFFFF, then 0xFFFFFF00, which is -256.
  return static_cast<std::int32_t>((static_cast<std::uint32_t>(value) & 0xFFFFFFu) << 8);
}

void append_entry_head(PacketBytes& request, std::uint8_t address, int size) {
  request.push_back(address);
  request.push_back(static_cast<std::uint8_t>(size));
}

// Reads one entry; the reply's own size byte says how many value bytes follow.
std::uint32_t read_entry(ReplyCursor& cursor) {
  // Values are matched to registers by position alone. On an exhausted cursor the size stays 0 and
  // the entry decodes as 0.
  if (cursor.next < cursor.end) ++cursor.next;  // the address is not compared
  int size = 0;
  if (cursor.next < cursor.end) size = *cursor.next++;
  return read_big_endian(cursor, size);
}

}  // namespace

void append_big_endian(PacketBytes& request, std::uint32_t value, int n) {
  require(request.size() >= head_size, "request.size() >= 7", __LINE__, __func__);
  for (int shift = 8 * (n - 1); shift >= 0; shift -= 8) {
    // Shifting a 32-bit value by 32 or more is undefined, so bytes above the fourth are written as
    // zero.
    request.push_back(static_cast<std::uint8_t>(shift < 32 ? value >> shift : 0));
  }
  ++request[entry_count_offset];
}

std::uint32_t read_big_endian(ReplyCursor& cursor, int n) {
  std::uint32_t value = 0;
  for (int i = 0; i < n; ++i) {
    std::uint32_t byte = 0;
    // Missing bytes still shift the value: with 01 02 left of a four-byte entry the result is
    // 0x01020000. Beyond four bytes, only the last four remain.
    if (cursor.next < cursor.end) byte = *cursor.next++;
    value = (value << 8) + byte;
  }
  return value;
}

// Pasting the bare hex digits yields both the function name and the address. Signed values survive
// the trip through uint32: -1 in a one-byte register is sent as FF, read back as 255 and narrowed
// to -1 again.
#define TARN_DEFINE_REGISTER_ACCESSORS(hex, name, size, type)            \
  void encode_register_##hex(PacketBytes& request, type value) {         \
    append_entry_head(request, 0x##hex, size);                           \
    append_big_endian(request, static_cast<std::uint32_t>(value), size); \
  }                                                                      \
  type decode_register_##hex(ReplyCursor& cursor) { return static_cast<type>(read_entry(cursor)); }
TARN_CONTROLLER_REGISTERS(TARN_DEFINE_REGISTER_ACCESSORS)
#undef TARN_DEFINE_REGISTER_ACCESSORS

void begin_packet(PacketBytes& request, char type) {
  static constexpr std::uint8_t head[head_size] = {'r', 'u', 'n', 0, 0, 0, 0};
  request.assign(head, head + head_size);
  request[4] = static_cast<std::uint8_t>(type);
}

void finish_packet(PacketBytes& request) {
  // The trailing sum's place is reserved first so that the length counts it. The order below
  // matters too: the header sum covers the length, and the trailing sum covers the header sum.
  request.push_back(0);
  const std::size_t packet_size = request.size();
  require(packet_size < 256, "packet_size < 256", __LINE__, __func__);
  request[3] = static_cast<std::uint8_t>(packet_size);
  request[5] = sum_of(request, 5);
  request[packet_size - 1] = sum_of(request, packet_size - 1);
}

bool is_whole_read_reply(const PacketBytes& request, const PacketBytes& reply) {
  const std::size_t size = reply.size();
  // The size test comes first because it guards the indexing after it. Equal length is expected
  // since a read request already carries zero-filled values of each register's width.
  return size == request.size() && size > head_size && reply[0] == 'r' && reply[1] == 'u' &&
         reply[2] == 'n' && reply[4] == 'R' && reply[size - 1] == sum_of(reply, size - 1);
}

// State kept between commands. request_ is rebuilt by each begin, while reply_ keeps its old bytes
// until an exchange receives something.
struct CommandPacket::Impl {
  enum Outcome { send_failed, no_reply, replied };

  Connection* connection_ = nullptr;
  const int timeout_ = reply_timeout_msec;
  char type_ = 0;
  PacketBytes request_;
  PacketBytes reply_;

  void begin(char packet_type) {
    type_ = packet_type;
    begin_packet(request_, type_);
  }

  // Sends the request and gathers its reply. A read counts as answered only by
  // a whole reply, so that a late or stale one is never decoded as values.
  Outcome exchange() {
    // Done before the connection check, so request() shows a complete packet even when nothing can
    // be sent.
    finish_packet(request_);
    if (!connection_) return send_failed;
    const int length = static_cast<int>(request_.size());
    if (connection_->send(reinterpret_cast<const char*>(request_.data()), length) != length) {
      return send_failed;
    }
    // A write is answered by a short fixed-size reply, a read by one as long as its request. For a
    // write, any received byte counts as a reply; its content is not examined.
    const int wanted = type_ == 'W' ? write_reply_size : length;
    char buffer[max_packet_size];
    const int received = connection_->receive(buffer, wanted, timeout_);
    if (received <= 0) return no_reply;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(buffer);
    reply_.assign(bytes, bytes + (received < wanted ? received : wanted));
    if (type_ == 'R' && !is_whole_read_reply(request_, reply_)) return no_reply;
    return replied;
  }

  bool write() { return exchange() == replied; }

  // Valid only after a read has returned replied: that check guarantees more than seven bytes, so
  // the start lies inside the reply.
  ReplyCursor values() const { return ReplyCursor{reply_.data() + head_size, reply_.data() + reply_.size()}; }
};

CommandPacket::CommandPacket() : pImpl(std::make_unique<Impl>()) {}

CommandPacket::~CommandPacket() = default;

void CommandPacket::setConnection(Connection* connection) { pImpl->connection_ = connection; }

bool CommandPacket::followLine(std::int32_t x, std::int32_t y, std::uint16_t angle) {
  PacketBytes& request = pImpl->request_;
  pImpl->begin('W');
  encode_register_10(request, trajectory_mode);
  encode_register_9C(request, line_run);
  encode_register_99(request, 1);
  encode_register_78(request, negate32(x));
  encode_register_7C(request, negate32(y));
  // The direction is negated modulo one turn: 16384 becomes 49152, and 0 gives 65536, which the
  // cast wraps back to 0.
  encode_register_80(request, static_cast<std::uint16_t>(0x10000u - angle));
  encode_register_B0(request, path_velocity);
  return pImpl->write();
}

bool CommandPacket::followCircle(std::int32_t x, std::int32_t y, std::int32_t radius) {
  PacketBytes& request = pImpl->request_;
  pImpl->begin('W');
  encode_register_10(request, trajectory_mode);
  encode_register_9C(request, circle_run);
  encode_register_78(request, negate32(x));
  encode_register_7C(request, negate32(y));
  // Unlike the centre coordinates, the radius is sent with its sign unchanged.
  encode_register_A8(request, radius);
  encode_register_B0(request, path_velocity);
  return pImpl->write();
}

bool CommandPacket::spin(std::int32_t velocity) {
  PacketBytes& request = pImpl->request_;
  pImpl->begin('W');
  encode_register_10(request, trajectory_mode);
  encode_register_9C(request, spin_run);
  encode_register_C0(request, times256(velocity));
  return pImpl->write();
}

bool CommandPacket::rotate(std::int32_t angle) {
  PacketBytes& request = pImpl->request_;
  pImpl->begin('W');
  encode_register_10(request, trajectory_mode);
  encode_register_9C(request, rotate_run);
  encode_register_A4(request, angle);
  return pImpl->write();
}

bool CommandPacket::stop() {
  PacketBytes& request = pImpl->request_;
  pImpl->begin('W');
  // Both the path velocity and the turn velocity are zeroed, so it covers line, circle and spin
  // runs alike; the run type is left as it was.
  encode_register_10(request, trajectory_mode);
  encode_register_B0(request, 0);
  encode_register_C0(request, 0);
  return pImpl->write();
}

bool CommandPacket::setWheelVelocity(unsigned wheel, std::int32_t velocity) {
  // Checked before begin, so a refused call leaves the previous request in place.
  if (wheel > 1) return false;
  PacketBytes& request = pImpl->request_;
  pImpl->begin('W');
  encode_register_10(request, wheel_mode);
  if (wheel == 1) {
    encode_register_E4(request, times256(velocity));
  } else {
    encode_register_D4(request, times256(velocity));
  }
  return pImpl->write();
}

bool CommandPacket::position(std::int32_t& x, std::int32_t& y, std::uint16_t& heading) {
  PacketBytes& request = pImpl->request_;
  pImpl->begin('R');
  // The zeros are placeholders that give each entry its width: 6 + 6 + 4 bytes of entries, plus
  // head and sum, make 24.
  encode_register_54(request, 0);
  encode_register_58(request, 0);
  encode_register_5C(request, 0);
  if (pImpl->exchange() != Impl::replied) return false;
  ReplyCursor cursor = pImpl->values();
  x = decode_register_54(cursor);
  y = decode_register_58(cursor);
  heading = decode_register_5C(cursor);
  return true;
}

bool CommandPacket::version(std::uint8_t& major, std::uint8_t& minor, std::uint8_t& revision) {
  PacketBytes& request = pImpl->request_;
  pImpl->begin('R');
  encode_register_05(request, 0);
  encode_register_06(request, 0);
  encode_register_07(request, 0);
  // The two failures are kept apart here because only a missing reply clears the outputs.
  switch (pImpl->exchange()) {
    case Impl::send_failed:
      return false;
    case Impl::no_reply:
      major = minor = revision = 0;
      return false;
    case Impl::replied:
      break;
  }
  ReplyCursor cursor = pImpl->values();
  major = decode_register_05(cursor);
  minor = decode_register_06(cursor);
  revision = decode_register_07(cursor);
  return true;
}

const PacketBytes& CommandPacket::request() const { return pImpl->request_; }

const PacketBytes& CommandPacket::reply() const { return pImpl->reply_; }

}  // namespace tarn
