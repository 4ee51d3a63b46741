#ifndef TARN_LIBRARY_DELAY_WAITER_HOOK_H
#define TARN_LIBRARY_DELAY_WAITER_HOOK_H

// Internal: the seam through which the simulation engine, which the device
// library must not depend on, lends delay its simulated wait.

namespace tarn {

class Condition;

enum class DelayWaitResult {
  // Woken in the step that reached the wake time, or by terminate.
  Woken,
  // The engine has been told to stop; nothing was registered.
  Stopped,
  // The physics thread has not been started; nothing was registered.
  NotStarted,
};

// Registers waiter with the engine for msec simulated milliseconds and blocks
// until it is woken. Throws std::runtime_error when the wait can never end
// (called from inside a physics step, or while another waiter is registered).
using DelayWaiterHook = DelayWaitResult (*)(Condition& waiter, int msec);

// Called once, by the engine when its process-wide object is made. Until then
// delay sleeps in real time in every run mode.
void set_delay_waiter_hook(DelayWaiterHook hook);

}  // namespace tarn

#endif  // TARN_LIBRARY_DELAY_WAITER_HOOK_H
