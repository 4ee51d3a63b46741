#ifndef TARN_TESTS_DRIVE_FAKE_H
#define TARN_TESTS_DRIVE_FAKE_H

// A drive controller's register map and packet service, written apart from
// the client so that the client's bytes are checked against an independent
// reading of the protocol.

#include <array>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace drive_fake {

using Bytes = std::vector<std::uint8_t>;

// "72 75 6E" to its bytes.
inline Bytes hex(const std::string& text) {
  std::istringstream in(text);
  Bytes bytes;
  unsigned value = 0;
  while (in >> std::hex >> value) bytes.push_back(static_cast<std::uint8_t>(value));
  return bytes;
}

inline std::uint8_t sum_of(const Bytes& bytes, std::size_t count) {
  unsigned sum = 0;
  for (std::size_t i = 0; i < count; ++i) sum += bytes[i];
  return static_cast<std::uint8_t>(sum);
}

// The controller's register map, least significant byte first.
using RegisterMap = std::array<std::uint8_t, 240>;

inline std::uint32_t map_value(const RegisterMap& map, unsigned address, unsigned n) {
  std::uint32_t value = 0;
  for (unsigned i = n; i-- > 0;) value = (value << 8) | map[address + i];
  return value;
}

inline void set_map_value(RegisterMap& map, unsigned address, unsigned n, std::uint32_t value) {
  for (unsigned k = 0; k < n; ++k) map[address + k] = value >> (8 * k) & 0xFF;
}

// Answers one packet as the controller's packet service does: applies a 'W'
// and answers its 8-byte head, fills in the values of an 'R'.
inline Bytes serve(const Bytes& packet, RegisterMap& map) {
  Bytes reply = packet;
  const int count = static_cast<std::int8_t>(packet[6]);
  std::size_t at = 7;
  for (int i = 0; i < count && at + 2 < packet.size(); ++i) {
    const unsigned address = packet[at];
    const unsigned n = packet[at + 1];
    at += 2;
    if (at + n >= packet.size()) break;
    const bool fits = (n == 1 || n == 2 || n == 4) && address + n <= map.size();
    if (packet[4] == 'W') {
      std::uint32_t value = 0;
      for (unsigned k = 0; k < n; ++k) value = (value << 8) | packet[at + k];
      if (fits) set_map_value(map, address, n, value);
    } else {
      const std::uint32_t value = fits ? map_value(map, address, n) : 0;
      for (unsigned k = 0; k < n; ++k) {
        reply[at + k] = 8 * (n - 1 - k) < 32 ? value >> (8 * (n - 1 - k)) & 0xFF : 0;
      }
    }
    at += n;
  }
  if (packet[4] == 'W') {
    reply.resize(8);
    reply[6] = 0;
    reply[7] = sum_of(reply, 7);
  } else {
    reply.back() = sum_of(reply, reply.size() - 1);
  }
  return reply;
}

}  // namespace drive_fake

#endif
