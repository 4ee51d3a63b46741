#include "ticks.h"

#include <QThread>

#include <chrono>
#include <climits>

namespace tarn {

namespace {

using Clock = std::chrono::steady_clock;

int msec_between(Clock::time_point epoch, Clock::time_point now) {
  const auto msec = std::chrono::duration_cast<std::chrono::milliseconds>(now - epoch).count();
  // Below 0 only for a caller that read the clock just before another thread
  // set the epoch; 0 keeps the clock from going back.
  if (msec < 0) return 0;
  return msec > INT_MAX ? INT_MAX : static_cast<int>(msec);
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

int ticks() {
  const Clock::time_point now = Clock::now();
  static const Clock::time_point epoch = now;
  return msec_between(epoch, now);
}

int engine_clock() {
  const Clock::time_point now = Clock::now();
  static const Clock::time_point epoch = now;
  return msec_between(epoch, now);
}

void real_delay(int msec) {
  if (msec <= 0) return;
  DelayThread(msec).run();
}

}  // namespace tarn
