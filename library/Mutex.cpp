#include "Mutex.h"

#include <QMutex>

#include <atomic>
#include <thread>

namespace tarn {

struct Mutex::Impl {
  QMutex mutex_{QMutex::NonRecursive};
  // Empty while nobody holds the lock. Only the holder writes its own id, so
  // a thread reads its own id here exactly while it holds the lock. The
  // release/acquire pair also carries the lock's ordering in plain C++, which
  // thread checkers see even though QMutex works inside an uninstrumented
  // library.
  std::atomic<std::thread::id> owner_{};
};

Mutex::Mutex() : pImpl(std::make_unique<Impl>()) {}

Mutex::~Mutex() {
  // QMutex warns when it is destroyed locked.
  if (isHeldByCurrentThread()) unlock();
}

void Mutex::lock() {
  pImpl->mutex_.lock();
  pImpl->owner_.exchange(std::this_thread::get_id(), std::memory_order_acq_rel);
}

bool Mutex::tryLock(int msec) {
  if (!pImpl->mutex_.tryLock(msec < 0 ? 0 : msec)) return false;
  pImpl->owner_.exchange(std::this_thread::get_id(), std::memory_order_acq_rel);
  return true;
}

void Mutex::unlock() {
  pImpl->owner_.store(std::thread::id(), std::memory_order_release);
  pImpl->mutex_.unlock();
}

bool Mutex::isHeldByCurrentThread() const {
  return pImpl->owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

}  // namespace tarn
