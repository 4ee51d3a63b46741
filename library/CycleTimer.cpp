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
  unsigned int cycle_ = convert(60);
  int next_ = kNotStarted;  // tick at which the cycle in progress began
  bool strict_ = false;
  // Apart from next: on a clock that wraps, -1 is also a tick like any other.
  bool started_ = false;
};

CycleTimer::CycleTimer() : pImpl(std::make_unique<Impl>()) {}

CycleTimer::~CycleTimer() = default;

unsigned int CycleTimer::waitMsec() {
  Impl& d = *pImpl;
  const int now = now_msec();
  if (!d.started_) {
    d.started_ = true;
    d.next_ = now;
    return 0;
  }
  const int left = wrapped(d.next_, d.cycle_, now);
  if (left > 0) {
    d.next_ = wrapped(d.next_, d.cycle_, 0);
    return static_cast<unsigned int>(left);
  }
  if (d.strict_ || left == 0)
    d.next_ = wrapped(d.next_, d.cycle_, 0);
  else
    // The pass after an overrun ends two cycles after the late call.
    d.next_ = wrapped(now, d.cycle_, 0);
  return 0;
}

int CycleTimer::toNextCycleMsec() {
  Impl& d = *pImpl;
  const int now = now_msec();
  const int left = wrapped(d.next_, d.cycle_, now);
  if (left < 0 && !d.strict_) {
    d.next_ = now;
    d.started_ = true;
  }
  return left;
}

void CycleTimer::reset() {
  pImpl->next_ = now_msec();
  pImpl->started_ = true;
}

void CycleTimer::setStrictCycle(bool strict) { pImpl->strict_ = strict; }

void CycleTimer::setCycleFps(unsigned int fps) { pImpl->cycle_ = convert(fps); }

unsigned int CycleTimer::cycleFps() const { return convert(pImpl->cycle_); }

void CycleTimer::setCycleMsec(unsigned int msec) { pImpl->cycle_ = msec; }

unsigned int CycleTimer::cycleMsec() const { return pImpl->cycle_; }

}  // namespace tarn
