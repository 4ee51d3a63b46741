#include "fixed_point.h"

#include <cstdint>

namespace tarn {

namespace {

#include "fixed_point_tables.inc"

// A value or an angle narrowed to 32 bits, as the controller holds it.
int narrow(std::int64_t value) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(value)); }

// The largest i in 0..255 with kTangentTable[i] <= t, by the controller's
// bisection, as an angle of 32 units per step.
int octant_search(int p, int q, int c) {
  int d = 0;
  if (q != 0) {
    // The numerator wraps like the controller's 32-bit shift; the quotient is
    // taken in 64 bits so that INT_MIN / -1 cannot trap.
    const std::int64_t quotient = static_cast<std::int64_t>(narrow(static_cast<std::int64_t>(p) * 8192)) / q;
    const std::int64_t t = quotient < 0 ? -quotient : quotient;
    int lo = 0;
    int hi = 256;
    int i = 0;
    int previous;
    do {
      previous = i;
      i = (lo + hi) / 2;
      if (kTangentTable[i] <= t) {
        lo = i;
      } else {
        hi = i;
      }
    } while (i != previous);
    d = 32 * i;
  }
  return c < 0 ? -c - d : c + d;
}

}  // namespace

int isin(int angle) {
  const unsigned b = static_cast<unsigned>(angle) & 0xFFFFu;
  if (b <= 16384) return kSineTable[b];
  if (b <= 32768) return kSineTable[32768 - b];
  if (b <= 49152) return -kSineTable[b - 32768];
  return -kSineTable[65536 - b];
}

int icos(int angle) { return -isin(narrow(static_cast<std::int64_t>(angle) - 16384)); }

int iatan2(int y, int x) {
  // Negations in 64 bits: INT_MIN has no 32-bit opposite.
  const std::int64_t ny = -static_cast<std::int64_t>(y);
  const std::int64_t nx = -static_cast<std::int64_t>(x);
  if (y >= 0) {
    if (x >= 0) return x >= y ? octant_search(y, x, 0) : octant_search(x, y, -16384);
    return nx <= y ? octant_search(x, y, 16384) : octant_search(y, x, -32768);
  }
  if (x < 0) return nx >= ny ? octant_search(y, x, 32768) : octant_search(x, y, -49152);
  return ny >= x ? octant_search(x, y, 49152) : octant_search(y, x, -65536);
}

int isqrt(int n) {
  std::uint32_t u = static_cast<std::uint32_t>(n);
  if (u <= 1) return static_cast<int>(u);
  int k = 0;
  while ((u & 0x80000000u) == 0) {
    u <<= 1;
    ++k;
  }
  // Series of the square root of the normalised value about 1, every
  // intermediate value 16 bits wide.
  const std::uint32_t c = 65535 - (u >> 16);
  std::uint32_t t = c >> 1;
  std::uint32_t s = t;
  t = ((t * c) >> 16) >> 2;
  s += t;
  t = ((t * c) >> 16) >> 1;
  s += t;
  t = ((((t * c) >> 16) * 5) >> 3) & 0xFFFFu;
  s += t;
  t = ((((t * c) >> 16) * 45875) >> 16) & 0xFFFFu;
  s += t;
  std::uint32_t r = (65535 - s) & 0xFFFFu;
  // One Newton correction, from the difference's upper half.
  const std::int16_t e = static_cast<std::int16_t>(static_cast<std::uint16_t>((u - r * r) >> 16));
  r = (r + static_cast<std::uint32_t>(static_cast<std::int32_t>(e >> 1))) & 0xFFFFu;
  if (k & 1) {
    // 46341 / 65536 is 1 / sqrt(2), for the odd shift.
    r = ((r >> (k >> 1)) * 46341u + 32768u) >> 16;
  } else {
    r = r >> (k >> 1);
  }
  return static_cast<int>(r);
}

int angle_diff(int a, int b) {
  // Adding or taking 65536 until the difference lies in -32768..32767 keeps
  // its low 16 bits, which read as signed are the result.
  const std::uint32_t n = static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b);
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(n & 0xFFFFu));
}

}  // namespace tarn
