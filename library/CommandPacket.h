#ifndef TARN_COMMAND_PACKET_H
#define TARN_COMMAND_PACKET_H

#include <cstdint>
#include <memory>
#include <vector>

#include "ControllerRegisters.h"

namespace tarn {

class Connection;

// The bytes of one "run" packet, from the letters "run" to the trailing sum.
using PacketBytes = std::vector<std::uint8_t>;

// A reading position in received bytes. Reads never pass end: a reply that is
// shorter than its sizes claim yields zero bytes for what is missing.
struct ReplyCursor {
  const std::uint8_t* next;
  const std::uint8_t* end;
};

// Appends the low n bytes of value, most significant first, and counts one
// more entry in byte 6; the request must already hold its 7-byte head.
void append_big_endian(PacketBytes& request, std::uint32_t value, int n);

// Reads n bytes, most significant first (n = 0 gives 0).
std::uint32_t read_big_endian(ReplyCursor& cursor, int n);

// One encoder and one decoder per register: encode_register_XX appends the
// entry (address, size, value) to a request; decode_register_XX reads one
// entry of a reply, taking the value's size from the reply's own size byte,
// and narrows the value to the register's type.
#define TARN_DECLARE_REGISTER_ACCESSORS(hex, name, size, type)  \
  void encode_register_##hex(PacketBytes& request, type value); \
  type decode_register_##hex(ReplyCursor& cursor);
TARN_CONTROLLER_REGISTERS(TARN_DECLARE_REGISTER_ACCESSORS)
#undef TARN_DECLARE_REGISTER_ACCESSORS

// Starts a packet of the given type ('W' or 'R'): "run", length, type, header
// sum and entry count, the last three still to be filled in.
void begin_packet(PacketBytes& request, char type);

// Appends the trailing sum and fills in the length and both sums. A packet
// longer than 255 bytes cannot state its length and stops the program.
void finish_packet(PacketBytes& request);

// True when reply answers the read request in full: the request's length, the
// letters "run", the type 'R' and a correct trailing sum.
bool is_whole_read_reply(const PacketBytes& request, const PacketBytes& reply);

// Builds one packet per drive command, sends it and waits for the reply.
// Every command returns whether its exchange succeeded. Without a connection a
// command still builds its packet but sends nothing and fails.
class CommandPacket {
 public:
  CommandPacket();
  ~CommandPacket();
  CommandPacket(const CommandPacket&) = delete;
  CommandPacket& operator=(const CommandPacket&) = delete;

  // The connection for later exchanges; neither opened nor closed here.
  void setConnection(Connection* connection);

  // The line through (x, y) with direction angle (65536 per turn).
  bool followLine(std::int32_t x, std::int32_t y, std::uint16_t angle);
  bool followCircle(std::int32_t x, std::int32_t y, std::int32_t radius);
  // velocity in 65536ths of a turn per second.
  bool spin(std::int32_t velocity);
  // Rotates to the heading angle (65536 per turn, not reduced to one turn).
  bool rotate(std::int32_t angle);
  bool stop();
  // wheel 0 or 1, velocity in mm/s; any other wheel fails and sends nothing.
  bool setWheelVelocity(unsigned wheel, std::int32_t velocity);

  // On success stores the robot's odometry; otherwise leaves all three alone.
  bool position(std::int32_t& x, std::int32_t& y, std::uint16_t& heading);
  // On success stores the version bytes; when the request went out but no
  // whole reply came, stores 0 in all three; when the send failed leaves them.
  bool version(std::uint8_t& major, std::uint8_t& minor, std::uint8_t& revision);

  // The packet last built and the bytes of the last reply received.
  const PacketBytes& request() const;
  const PacketBytes& reply() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> pImpl;
};

}  // namespace tarn

#endif
