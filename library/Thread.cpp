#include "Thread.h"

#include <QThread>

#include <atomic>
#include <climits>

namespace tarn {

namespace {

class ThreadWrapper : public QThread {
 public:
  ThreadWrapper(Thread::Function fn, void* args) : fn_(fn), args_(args) {}

  // Called only while the thread does not run, so the worker never sees the
  // count change under it.
  void setTimes(int times) { times_ = times; }

  // Read only after joined().
  int result() const { return result_; }

  // Called after QThread::wait: orders everything the worker did before the
  // caller's next step. QThread::wait does so too, but inside a library that
  // thread checkers cannot see into.
  void joined() const { ends_.load(std::memory_order_acquire); }

 protected:
  void run() override {
    // A destructor, so that a thread ended by stop (its cancellation unwinds
    // this frame) is counted too.
    struct CountEnd {
      std::atomic<unsigned>& ends;
      ~CountEnd() { ends.fetch_add(1, std::memory_order_release); }
    } count_end{ends_};
    if (!fn_) return;
    for (int i = 0; i < times_; ++i) {
      result_ = fn_(args_);
      QThread::usleep(1);
    }
  }

 private:
  const Thread::Function fn_;
  void* const args_;
  int times_ = 1;
  int result_ = -1;
  mutable std::atomic<unsigned> ends_{0};
};

}  // namespace

struct Thread::Impl {
  Impl(Function fn, void* args) : worker_(fn, args) {}
  ThreadWrapper worker_;
};

Thread::Thread(Function fn, void* args) : pImpl(std::make_unique<Impl>(fn, args)) {}

Thread::~Thread() {
  // Destroying a running QThread aborts the process.
  pImpl->worker_.wait();
  pImpl->worker_.joined();
}

void Thread::run(int times) {
  ThreadWrapper& worker = pImpl->worker_;
  if (worker.isRunning()) return;
  worker.joined();
  worker.setTimes(times == -1 ? INT_MAX : times);
  worker.start(QThread::InheritPriority);
}

void Thread::stop() {
  pImpl->worker_.terminate();
  pImpl->worker_.wait();
  pImpl->worker_.joined();
}

int Thread::wait() {
  pImpl->worker_.wait();
  pImpl->worker_.joined();
  return pImpl->worker_.result();
}

bool Thread::isRunning() const { return pImpl->worker_.isRunning(); }

}  // namespace tarn
