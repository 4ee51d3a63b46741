#include "Condition.h"

#include <QDeadlineTimer>
#include <QMutex>
#include <QMutexLocker>
#include <QWaitCondition>

#include <atomic>
#include <cstdint>

#include "Mutex.h"

namespace tarn {

// The platform wait runs on a lock of the condition's own, taken before the
// caller's mutex is released and held by every wake: a wake can therefore
// not fall between arming and blocking, and Mutex keeps its recorded owner
// right because the caller's mutex is really unlocked and locked again.
struct Condition::Impl {
  QMutex lock_;
  QWaitCondition platform_;
  // Atomic as well as guarded by lock: thread checkers do not see QMutex, and
  // isWaiting reads the flag without any lock.
  std::atomic<bool> waiting_{false};
  // Counts wakes. A waiter ends when the count moved past the value it saw on
  // arming, not when the flag is clear: a new waiter may already have armed
  // the flag again before a woken one gets to run.
  std::atomic<std::uint64_t> wakes_{0};
};

Condition::Condition() : pImpl(std::make_unique<Impl>()) {}

Condition::~Condition() = default;

bool Condition::wait(Mutex& mutex, int timeout_msec) {
  Impl& d = *pImpl;
  QMutexLocker guard(&d.lock_);
  if (d.waiting_.load(std::memory_order_relaxed)) return false;
  d.waiting_.store(true, std::memory_order_relaxed);
  const std::uint64_t armed_at = d.wakes_.load(std::memory_order_relaxed);

  // One deadline for the whole wait, so spurious returns of the platform wait
  // neither end it nor stretch it.
  const QDeadlineTimer deadline =
      timeout_msec == -1 ? QDeadlineTimer(QDeadlineTimer::Forever)
                         : QDeadlineTimer(timeout_msec < 0 ? 0 : timeout_msec, Qt::PreciseTimer);
  mutex.unlock();
  while (d.wakes_.load(std::memory_order_acquire) == armed_at && !deadline.hasExpired())
    d.platform_.wait(&d.lock_, deadline);
  const bool woken = d.wakes_.load(std::memory_order_acquire) != armed_at;
  guard.unlock();
  mutex.lock();
  return woken;
}

void Condition::wakeOne() {
  QMutexLocker guard(&pImpl->lock_);
  pImpl->waiting_.store(false, std::memory_order_relaxed);
  pImpl->wakes_.fetch_add(1, std::memory_order_release);
  pImpl->platform_.wakeOne();
}

void Condition::wakeAll() {
  QMutexLocker guard(&pImpl->lock_);
  pImpl->waiting_.store(false, std::memory_order_relaxed);
  pImpl->wakes_.fetch_add(1, std::memory_order_release);
  pImpl->platform_.wakeAll();
}

bool Condition::isWaiting() const { return pImpl->waiting_.load(std::memory_order_relaxed); }

void Condition::wakePlatformOnly() {
  QMutexLocker guard(&pImpl->lock_);
  pImpl->platform_.wakeAll();
}

}  // namespace tarn
