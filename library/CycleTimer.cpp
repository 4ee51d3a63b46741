#include "CycleTimer.h"

#include <climits>
#include <cstdint>

#include "ticks.h"

namespace tarn {

namespace {

constexpr int kNotStarted = -1;

// a + b - c in 32-bit two's complement, read as signed: the schedule lives on
// a millisecond counter that may wrap.
int wrapped(int a, unsigned int b, int c) {
  const std::uint32_t r =
      static_cast<std::uint32_t>(a) + b - static_cast<std::uint32_t>(c);
  return r <= INT_MAX ? static_cast<int>(r) : static_cast<int>(static_cast<std::int64_t>(r) - 4294967296LL);
}

// Used both ways, cycles per second to milliseconds and back.
unsigned int convert(unsigned int v) {
  if (v == 0) return UINT_MAX;
  const unsigned int r = 1000u / v;
  return r < 1u ? 1u : r;
}

// A clock that wraps rather than stand still after 24.8 days: the timer only
// takes differences of it.
int now_msec() { return wrapping_ticks(); }

}  // namespace

struct CycleTimer::Impl {
  unsigned int cycle = convert(60);
  int next = kNotStarted;  // tick at which the cycle in progress began
  bool strict = false;
  // Apart from next: on a clock that wraps, -1 is also a tick like any other.
  bool started = false;
};

CycleTimer::CycleTimer() : pImpl(std::make_unique<Impl>()) {}

CycleTimer::~CycleTimer() = default;

unsigned int CycleTimer::waitMsec() {
  Impl& d = *pImpl;
  const int now = now_msec();
  if (!d.started) {
    d.started = true;
    d.next = now;
    return 0;
  }
  const int left = wrapped(d.next, d.cycle, now);
  if (left > 0) {
    d.next = wrapped(d.next, d.cycle, 0);
    return static_cast<unsigned int>(left);
  }
  if (d.strict || left == 0)
    d.next = wrapped(d.next, d.cycle, 0);
  else
    // The pass after an overrun ends two cycles after the late call.
    d.next = wrapped(now, d.cycle, 0);
  return 0;
}

int CycleTimer::toNextCycleMsec() {
  Impl& d = *pImpl;
  const int now = now_msec();
  const int left = wrapped(d.next, d.cycle, now);
  if (left < 0 && !d.strict) {
    d.next = now;
    d.started = true;
  }
  return left;
}

void CycleTimer::reset() {
  pImpl->next = now_msec();
  pImpl->started = true;
}

void CycleTimer::setStrictCycle(bool strict) { pImpl->strict = strict; }

void CycleTimer::setCycleFps(unsigned int fps) { pImpl->cycle = convert(fps); }

unsigned int CycleTimer::cycleFps() const { return convert(pImpl->cycle); }

void CycleTimer::setCycleMsec(unsigned int msec) { pImpl->cycle = msec; }

unsigned int CycleTimer::cycleMsec() const { return pImpl->cycle; }

}  // namespace tarn
