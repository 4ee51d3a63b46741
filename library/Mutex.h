#ifndef TARN_MUTEX_H
#define TARN_MUTEX_H

#include <memory>

namespace tarn {

// A non-recursive lock that knows which thread holds it, so that code which
// may be reached with the lock already held can test for that instead of
// taking it twice.
class Mutex {
 public:
  Mutex();
  // Releases the lock first when the destroying thread still holds it. No
  // other thread may hold or wait for it by then.
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Blocks until the lock is taken. The holder must not call it again.
  void lock();
  // Waits at most msec milliseconds for the lock; true when it was taken.
  bool tryLock(int msec);
  // Only the holder calls it.
  void unlock();

  // True while the calling thread holds the lock.
  bool isHeldByCurrentThread() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> pImpl;
};

}  // namespace tarn

#endif
