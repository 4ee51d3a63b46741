#ifndef TARN_CONDITION_H
#define TARN_CONDITION_H

#include <memory>

namespace tarn {

class Mutex;

// A condition variable with a waiting flag: wait arms the flag, a wake clears
// it. A wait that timed out leaves the flag armed, so every later wait is
// refused at once until a wake has come.
class Condition {
 public:
  Condition();
  ~Condition();
  Condition(const Condition&) = delete;
  Condition& operator=(const Condition&) = delete;

  // The caller holds mutex; it is released while blocked and held again on
  // return. timeout_msec -1 waits without limit; a limit below 0 has already
  // passed. Returns false at once while the flag is armed, true when woken,
  // false when the limit passed.
  bool wait(Mutex& mutex, int timeout_msec);
  // Called while holding the mutex that the waiter passed to wait, so that a
  // wake cannot fall between arming the flag and blocking.
  void wakeOne();
  void wakeAll();
  bool isWaiting() const;

 private:
  // Tests act out a spurious wake-up of the platform wait through this.
  friend class ConditionTestPeer;
  void wakePlatformOnly();

  struct Impl;
  std::unique_ptr<Impl> pImpl;
};

}  // namespace tarn

#endif
