#include "ScipEncoding.h"

namespace tarn {

namespace {
constexpr int kBitsPerCharacter = 6;
constexpr unsigned kCharacterMask = 0x3F;
constexpr char kOffset = 0x30;
}  // namespace

char scip_check_character(const char* data, int count) {
  int sum = 0;
  for (int i = 0; i < count; ++i) sum += data[i];
  return static_cast<char>((sum & kCharacterMask) + kOffset);
}

void scip_encode(long value, int count, std::string& out) {
  // Unsigned: a negative distance goes out as its two's complement low bits.
  const unsigned long bits = static_cast<unsigned long>(value);
  for (int i = count - 1; i >= 0; --i) {
    out += static_cast<char>(((bits >> (i * kBitsPerCharacter)) & kCharacterMask) + kOffset);
  }
}

int scip_decode(const char* data, int count) {
  // Unsigned, so that a stray character below 0x30 cannot make a shift undefined.
  unsigned value = 0;
  for (int i = 0; i < count; ++i) {
    value = (value << kBitsPerCharacter) | static_cast<unsigned>(data[i] - kOffset);
  }
  return static_cast<int>(value);
}

}  // namespace tarn
