#include "ticks.h"

#include <QThread>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>

namespace tarn {

namespace {

using Clock = std::chrono::steady_clock;

// Added to every reading; moved only by the test seam.
std::atomic<long long> clock_shift_msec{0};

Clock::time_point now() { return Clock::now() + std::chrono::milliseconds(clock_shift_msec.load()); }

long long msec_between(Clock::time_point epoch, Clock::time_point now) {
  const long long msec = std::chrono::duration_cast<std::chrono::milliseconds>(now - epoch).count();
  // Below 0 only for a caller that read the clock just before another thread
  // set the epoch; 0 keeps the clock from going back.
  return msec < 0 ? 0 : msec;
}

int saturated(long long msec) { return msec > INT_MAX ? INT_MAX : static_cast<int>(msec); }

// The low 32 bits read as signed, so differences of two readings stay right
// across the wrap.
int wrapped(long long msec) {
  const std::uint32_t low = static_cast<std::uint32_t>(msec);
  return low <= INT_MAX ? static_cast<int>(low)
                        : static_cast<int>(static_cast<std::int64_t>(low) - 4294967296LL);
}

// One epoch for ticks and wrapping_ticks, set by the first call of either.
long long msec_since_ticks_epoch() {
  const Clock::time_point t = now();
  static const Clock::time_point epoch = t;
  return msec_between(epoch, t);
}

// A sleep run directly in the calling thread; no thread is ever started.
class DelayThread : public QThread {
 public:
  explicit DelayThread(int msec) : msec_(msec) {}
  void run() override { QThread::msleep(static_cast<unsigned long>(msec_)); }

 private:
  const int msec_;
};

}  // namespace

int ticks() { return saturated(msec_since_ticks_epoch()); }

int wrapping_ticks() { return wrapped(msec_since_ticks_epoch()); }

int engine_clock() {
  const Clock::time_point t = now();
  static const Clock::time_point epoch = t;
  return wrapped(msec_between(epoch, t));
}

void real_delay(int msec) {
  if (msec <= 0) return;
  DelayThread(msec).run();
}

void shift_clocks_for_test(long long msec) {
  if (msec > 0) clock_shift_msec.fetch_add(msec);
}

}  // namespace tarn
