#include "system_delay.h"

#include <atomic>
#include <cstdio>

#include "Condition.h"
#include "DelayWaiterHook.h"
#include "MonitorModeHolder.h"
#include "ticks.h"

namespace tarn {

namespace {

std::atomic<DelayWaiterHook> waiter_hook{nullptr};

}  // namespace

void set_delay_waiter_hook(DelayWaiterHook hook) { waiter_hook.store(hook); }

void delay(int msec) {
  // Read once: a mode set after the first call does not change how delay pauses.
  static const MonitorMode mode = MonitorModeHolder::object()->mode();

  DelayWaiterHook hook = waiter_hook.load();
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
      real_delay(msec);
      return;
    case DelayWaitResult::Stopped:
      std::fputs("delay: thread stopped.\n", stderr);
      real_delay(1000);
      return;
  }
}

}  // namespace tarn
