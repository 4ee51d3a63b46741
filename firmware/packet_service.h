#ifndef TARN_FIRMWARE_PACKET_SERVICE_H
#define TARN_FIRMWARE_PACKET_SERVICE_H

#include <cstdint>

#include "ControllerState.h"

namespace tarn {

// The controller's side of the "run" packet protocol. The answer to one whole
// packet is a pure function of the packet's bytes and the register map; the
// framing around it takes bytes from the serial driver one packet at a time.

// "run", length, type, header sum: what the framing reads before it knows
// the packet's length.
constexpr int kPacketHeaderSize = 6;
// The header, the entry count and the trailing sum.
constexpr int kPacketMinLength = 8;
// The length byte is 8 bits; a reply is never longer than its request.
constexpr int kPacketBufferSize = 256;

// The reply to a whole packet of length bytes (byte 3 is not consulted): an
// 'R' packet is answered with itself, each entry's value bytes replaced by the
// register's value; a 'W' packet is applied to the map and answered with 8
// bytes. Any other type, and a length outside 8..255, gets no reply (0).
// Entries are walked in order; the first whose address, size and value do not
// lie before the trailing sum, or whose address plus size passes the end of
// the map, ends the walk. The reply goes to reply, which holds
// kPacketBufferSize bytes; the result is its length.
int answer_packet(const std::uint8_t* packet, int length, ControllerState& map, std::uint8_t* reply);
int answer_read_packet(const std::uint8_t* packet, int length, const ControllerState& map,
                       std::uint8_t* reply);
int answer_write_packet(const std::uint8_t* packet, int length, ControllerState& map, std::uint8_t* reply);

// Writes the 8-bit sum of bytes 0..n-1 at offset n.
void append_checksum(std::uint8_t* buffer, int n);

// The map that the handlers below and service_packets answer from; null
// detaches it, and packets are then consumed without a reply.
void set_register_map(ControllerState* map);

// Answer a whole packet from the map set, through serial_send.
void handle_read_packet(const std::uint8_t* packet, int length);
void handle_write_packet(const std::uint8_t* packet, int length);

// Receives what the client has sent, without waiting, and answers at most one
// packet once its last byte is in. A new client starts a new packet.
void service_packets();

// Test seam, never used by the program: forgets the map and any half packet,
// as at program start.
void reset_packet_service_for_test();

}  // namespace tarn

#endif  // TARN_FIRMWARE_PACKET_SERVICE_H
