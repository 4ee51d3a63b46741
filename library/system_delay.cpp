#include "system_delay.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "Condition.h"
#include "DelayWaiterHook.h"
#include "MonitorModeHolder.h"
#include "ticks.h"

namespace tarn {

namespace {

std::atomic<DelayWaiterHook> waiter_hook{nullptr};

struct RealTimeDelays {
  std::mutex mutex;
  std::condition_variable ended;
  bool over = false;
};

// Never destroyed: a pause may still be ending while the process exits.
RealTimeDelays& real_time_delays() {
  static RealTimeDelays* d = new RealTimeDelays;
  return *d;
}

void stoppable_delay(int msec) {
  if (msec <= 0) {
    real_delay(msec);
    return;
  }
  RealTimeDelays& d = real_time_delays();
  std::unique_lock<std::mutex> lock(d.mutex);
  d.ended.wait_for(lock, std::chrono::milliseconds(msec), [&d] { return d.over; });
}

}  // namespace

void end_real_time_delays() {
  RealTimeDelays& d = real_time_delays();
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    d.over = true;
  }
  d.ended.notify_all();
}

void set_delay_waiter_hook(DelayWaiterHook hook) { waiter_hook.store(hook); }

void delay(int msec) {
  // Read once: a mode set after the first call does not change how delay pauses.
  static const MonitorMode mode = MonitorModeHolder::object()->mode();

  DelayWaiterHook hook = waiter_hook.load();
  if (mode == Playback) {
    stoppable_delay(msec);
    return;
  }
  if (mode != Simulation || hook == nullptr) {
    real_delay(msec);
    return;
  }

  Condition waiter;
  switch (hook(waiter, msec)) {
    case DelayWaitResult::Woken:
      return;
    case DelayWaitResult::NotStarted:
      // The settings script runs before the physics thread: no step could end
      // this wait, so it follows real time.
      stoppable_delay(msec);
      return;
    case DelayWaitResult::Stopped:
      std::fputs("delay: thread stopped.\n", stderr);
      real_delay(1000);
      return;
  }
}

}  // namespace tarn
