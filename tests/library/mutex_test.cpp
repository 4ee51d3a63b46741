/*
 * Checks that Mutex knows which thread holds it, keeps threads apart and is released when a
 * ScopedLock goes out of scope by return or by exception. What another thread sees is asked from a
 * short-lived std::thread that is joined at once, so the plain variables it writes can be read
 * afterwards without a lock.
 */
#include <gtest/gtest.h>

#include <QString>
#include <QtGlobal>

#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Mutex.h"
#include "ScopedLock.h"

namespace {

using tarn::Mutex;
using tarn::ScopedLock;

bool held_by_another_thread_view(const Mutex& mutex) {
  // Starts as true, so the caller's expectation of false is met only by an answer written in the
  // other thread.
  bool held = true;
  std::thread([&] { held = mutex.isHeldByCurrentThread(); }).join();
  return held;
}

TEST(MutexTest, KnowsWhetherTheCallingThreadHoldsIt) {
  Mutex mutex;
  EXPECT_FALSE(mutex.isHeldByCurrentThread());
  mutex.lock();
  EXPECT_TRUE(mutex.isHeldByCurrentThread());
  EXPECT_FALSE(held_by_another_thread_view(mutex));
  mutex.unlock();
  EXPECT_FALSE(mutex.isHeldByCurrentThread());

  // The holder has to follow the thread: this one takes the mutex after the main thread gave it
  // up, and its unlock must leave no holder behind.
  std::thread([&] {
    mutex.lock();
    EXPECT_TRUE(mutex.isHeldByCurrentThread());
    mutex.unlock();
  }).join();
  EXPECT_FALSE(mutex.isHeldByCurrentThread());
}

TEST(MutexTest, KeepsThreadsApart) {
  Mutex mutex;
  long counter = 0;  // plain on purpose: only the lock protects it
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        ScopedLock lock(mutex);
        ++counter;
      }
    });
  }
  for (auto& th : threads) th.join();
  // 4 threads times 20000 rounds; two increments that overlapped would lose one and leave the sum
  // short.
  EXPECT_EQ(counter, 80000);
}

// A Qt message handler is a plain function pointer and cannot capture, so the messages are
// collected in a global.
std::vector<std::string> g_qt_messages;

void record_qt_message(QtMsgType, const QMessageLogContext&, const QString& text) {
  g_qt_messages.push_back(text.toStdString());
}

TEST(MutexTest, DestroyingItWhileHeldReleasesItFirst) {
  g_qt_messages.clear();
  const QtMessageHandler previous = qInstallMessageHandler(record_qt_message);
  // Held by pointer so that reset destroys the mutex while the recording handler is still
  // installed.
  auto mutex = std::make_unique<Mutex>();
  mutex->lock();
  mutex.reset();
  qInstallMessageHandler(previous);
  // QMutex complains about being destroyed locked.
  EXPECT_TRUE(g_qt_messages.empty()) << g_qt_messages.front();
}

enum class Exit { Return, Throw };

void PrintTo(Exit exit, std::ostream* out) { *out << (exit == Exit::Return ? "return" : "exception"); }

class ScopedLockExit : public ::testing::TestWithParam<Exit> {};

// The result goes out through held_inside because the throwing path returns no value. The lock is
// a local, so unwinding runs its destructor as a normal return does.
void leave_early(Mutex& mutex, Exit exit, bool& held_inside) {
  ScopedLock lock(mutex);
  held_inside = mutex.isHeldByCurrentThread();
  if (exit == Exit::Throw) throw std::runtime_error("left early");
  return;
}

TEST_P(ScopedLockExit, ReleasesWhenTheScopeIsLeftEarly) {
  Mutex mutex;
  bool held_inside = false;
  try {
    leave_early(mutex, GetParam(), held_inside);
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(held_inside);
  EXPECT_FALSE(mutex.isHeldByCurrentThread());
  bool relocked = false;
  // A second thread proves the release: if the mutex were still held, this lock would wait and the
  // join would not return.
  std::thread([&] {
    ScopedLock lock(mutex);
    relocked = true;
  }).join();
  EXPECT_TRUE(relocked);
}

INSTANTIATE_TEST_SUITE_P(Exits, ScopedLockExit, ::testing::Values(Exit::Return, Exit::Throw),
                         [](const ::testing::TestParamInfo<Exit>& info) {
                           return info.param == Exit::Return ? "Return" : "Exception";
                         });

}  // namespace

namespace {

TEST(MutexTest, TryLockGivesUpWhileAnotherThreadHoldsItAndTakesAFreeOne) {
  tarn::Mutex mutex;
  mutex.lock();
  // Starts as true, so the expectation below needs a real refusal from tryLock.
  bool taken = true;
  std::thread([&] { taken = mutex.tryLock(20); }).join();
  EXPECT_FALSE(taken);
  mutex.unlock();
  // The thread that takes the mutex also unlocks it, before it ends.
  std::thread([&] {
    taken = mutex.tryLock(20);
    EXPECT_TRUE(mutex.isHeldByCurrentThread());
    mutex.unlock();
  }).join();
  EXPECT_TRUE(taken);
}

}  // namespace
