#ifndef TARN_SCOPED_LOCK_H
#define TARN_SCOPED_LOCK_H

#include "Mutex.h"

namespace tarn {

// Holds a Mutex from construction to the end of the scope, however the scope
// is left.
class ScopedLock {
 public:
  explicit ScopedLock(Mutex& mutex) : mutex_(&mutex) { mutex_->lock(); }
  ~ScopedLock() { mutex_->unlock(); }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

 private:
  Mutex* mutex_;
};

}  // namespace tarn

#endif
