#ifndef TARN_SCRIPT_SCRIPT_LOCK_H
#define TARN_SCRIPT_SCRIPT_LOCK_H

#include <type_traits>

struct lua_State;

namespace tarn {

// The points where the script thread lets go of the engine lock, so that a
// script that waits on a device or computes for long never freezes simulated
// time or the redraw. In a plain run no thread holds the lock and they cost a
// thread-local test.

// RAII: releases the engine lock when the calling thread holds it, retakes it
// on destruction. Only the script thread (the one that called
// install_script_hook) ever lets go: the physics thread runs event functions
// under the lock and must keep it for the whole step.
class EngineLockRelease {
 public:
  EngineLockRelease();
  ~EngineLockRelease();
  EngineLockRelease(const EngineLockRelease&) = delete;
  EngineLockRelease& operator=(const EngineLockRelease&) = delete;

 private:
  bool released_;
};

// One device exchange of a script, made through device_exchange below.
// Refused in the physics thread (an event function, or a finalizer that runs
// there): the device answers from that thread, so the exchange could only
// wait out its time-out with the world frozen. Refused too once a stop was
// requested, and raised afterwards when the stop came while it ran; the
// engine lock is let go meanwhile.
class ExchangeGuard {
 public:
  explicit ExchangeGuard(const char* function);
  ~ExchangeGuard();
  ExchangeGuard(const ExchangeGuard&) = delete;
  ExchangeGuard& operator=(const ExchangeGuard&) = delete;
  // After the exchange: retakes the lock, then throws when a stop came.
  void finish();

 private:
  const char* function_;
  bool released_;
};

// Runs exchange() (a call on a device) as described above; function names
// the script method in the error texts.
template <class F>
auto device_exchange(const char* function, F&& exchange) {
  ExchangeGuard guard(function);
  if constexpr (std::is_void_v<decltype(exchange())>) {
    exchange();
    guard.finish();
  } else {
    auto result = exchange();
    guard.finish();
    return result;
  }
}

// Installs the count hook on L and on the main thread of its state (where
// user_main runs) for the calling OS thread, which becomes the script thread.
// Every 1000 instructions the hook hands the engine lock to a waiting thread
// when this thread holds it; it does nothing when it fires in another OS
// thread (Lua threads inherit hooks, and event functions run in the physics
// thread). It also raises the stop below. Call it before the physics thread
// starts or with the engine lock held, like any entry into the Lua state.
void install_script_hook(lua_State* L);

// Safe from any thread: sets an atomic flag only. The script thread's hook,
// at its next firing, re-hooks the Lua thread it runs on to raise an error on
// every instruction (which also ends loops inside coroutines and loops that
// catch errors with pcall) and raises. Every later delay called from a script
// returns at once.
void request_script_stop();
bool script_stop_requested();
// Test seam only: clears the flag; a Lua thread hooked for the stop returns
// to the count hook at its next instruction.
void reset_script_stop();

}  // namespace tarn

#endif  // TARN_SCRIPT_SCRIPT_LOCK_H
