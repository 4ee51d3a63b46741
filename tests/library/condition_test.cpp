/*
 * Tests Condition, a wait and wake primitive used with a Mutex that admits one waiter at a time
 * and shows it through isWaiting. Waiter runs a single wait on its own thread and records the
 * outcome; the fixture polls until that wait is armed, and the test then wakes it, lets it time
 * out or disturbs it. The time bounds are wide, so they tell a wait that ended early from one that
 * ran its full limit without depending on exact scheduling.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <thread>

#include "Condition.h"
#include "Mutex.h"
#include "ScopedLock.h"

namespace tarn {
// Acts out what the platform may do by itself: return from the wait although
// nobody woke the condition.
class ConditionTestPeer {
 public:
  // Leaves the waiting flag as it is, which is how a waiter can tell this from a real wake.
  static void spuriousWakeUp(Condition& condition) { condition.wakePlatformOnly(); }
};
}  // namespace tarn

namespace {

using tarn::Condition;
using tarn::ConditionTestPeer;
using tarn::Mutex;
using tarn::ScopedLock;
using Clock = std::chrono::steady_clock;

long msec_since(Clock::time_point t0) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

// Gives up after limit_msec and returns false, so a broken wake fails the test instead of hanging
// it. The predicate is tried at least once.
bool poll_until(const std::function<bool()>& done, int limit_msec = 5000) {
  const auto t0 = Clock::now();
  while (!done()) {
    if (msec_since(t0) > limit_msec) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A thread that takes the mutex and waits on the condition once.
class Waiter {
 public:
  Waiter(Mutex& mutex, Condition& condition, int timeout_msec)
      : thread_([this, &mutex, &condition, timeout_msec] {
          ScopedLock lock(mutex);
          const auto t0 = Clock::now();
          result_ = condition.wait(mutex, timeout_msec);
          msec_ = msec_since(t0);
          held_after_ = mutex.isHeldByCurrentThread();
          // Set last, after the results are stored. The mutex is still held at this point, until
          // the lock goes out of scope.
          done_ = true;
        }) {}
  // Blocks until the wait has ended, so a waiter with no limit must be woken before it goes out of
  // scope.
  ~Waiter() { join(); }

  void join() {
    if (thread_.joinable()) thread_.join();
  }
  bool done() const { return done_; }
  // Read after join.
  bool result() const { return result_; }
  long msec() const { return msec_; }
  bool heldAfter() const { return held_after_; }

 private:
  bool result_ = false;
  long msec_ = -1;
  bool held_after_ = false;
  // Atomic because the test polls it while the thread runs; the plain fields above are read only
  // after join.
  std::atomic<bool> done_{false};
  // Must stay the last member: members are initialized in this order, and the thread writes to the
  // others as soon as it starts.
  std::thread thread_;
};

class ConditionTest : public ::testing::Test {
 protected:
  // Seeing the flag under the mutex also shows the waiter let go of it.
  bool waiterArmed() {
    return poll_until([this] {
      ScopedLock lock(mutex);
      return condition.isWaiting();
    });
  }

  Mutex mutex;
  Condition condition;
};

enum class Wake { One, All };

void PrintTo(Wake wake, std::ostream* out) { *out << (wake == Wake::One ? "wakeOne" : "wakeAll"); }

class ConditionWake : public ConditionTest, public ::testing::WithParamInterface<Wake> {};

TEST_P(ConditionWake, EndsTheWaitAndClearsTheFlag) {
  // -1 means no limit, so only a wake can end this wait.
  Waiter waiter(mutex, condition, -1);
  ASSERT_TRUE(waiterArmed());
  EXPECT_FALSE(waiter.done());
  {
    ScopedLock lock(mutex);
    if (GetParam() == Wake::One)
      condition.wakeOne();
    else
      condition.wakeAll();
    // The waiter can't have run yet, as this thread holds the mutex: the wake itself clears the
    // flag.
    EXPECT_FALSE(condition.isWaiting());
  }
  ASSERT_TRUE(poll_until([&] { return waiter.done(); }));
  waiter.join();
  EXPECT_TRUE(waiter.result());
  EXPECT_TRUE(waiter.heldAfter());
  EXPECT_FALSE(condition.isWaiting());
}

INSTANTIATE_TEST_SUITE_P(Wakes, ConditionWake,
                         ::testing::Values(Wake::One, Wake::All),
                         [](const ::testing::TestParamInfo<Wake>& info) {
                           return info.param == Wake::One ? "WakeOne" : "WakeAll";
                         });

TEST_F(ConditionTest, SecondWaiterIsRefusedAtOnce) {
  Waiter first(mutex, condition, -1);
  ASSERT_TRUE(waiterArmed());
  {
    ScopedLock lock(mutex);
    const auto t0 = Clock::now();
    // Refusal returns false long before the 3000 ms limit, and leaves the flag to the first
    // waiter, whom the wake below still reaches.
    EXPECT_FALSE(condition.wait(mutex, 3000));
    EXPECT_LT(msec_since(t0), 1500);
    EXPECT_TRUE(mutex.isHeldByCurrentThread());
    EXPECT_TRUE(condition.isWaiting());
    condition.wakeOne();
  }
  first.join();
  EXPECT_TRUE(first.result());
}

TEST_F(ConditionTest, TimeoutLeavesTheFlagSetUntilAWake) {
  ScopedLock lock(mutex);
  auto t0 = Clock::now();
  EXPECT_FALSE(condition.wait(mutex, 10));
  EXPECT_GE(msec_since(t0), 10);
  EXPECT_LT(msec_since(t0), 1010);
  EXPECT_TRUE(mutex.isHeldByCurrentThread());
  EXPECT_TRUE(condition.isWaiting());

  t0 = Clock::now();
  EXPECT_FALSE(condition.wait(mutex, 3000));
  EXPECT_LT(msec_since(t0), 1500);

  // Nobody is waiting now; the wake only clears the flag left by the timeout. It is not remembered
  // either, so the next wait runs its full 10 ms.
  condition.wakeOne();
  EXPECT_FALSE(condition.isWaiting());
  t0 = Clock::now();
  EXPECT_FALSE(condition.wait(mutex, 10));
  EXPECT_GE(msec_since(t0), 10);
}

class ConditionPassedLimit : public ConditionTest, public ::testing::WithParamInterface<int> {};

TEST_P(ConditionPassedLimit, EndsAtOnceAndArmsTheFlag) {
  ScopedLock lock(mutex);
  const auto t0 = Clock::now();
  EXPECT_FALSE(condition.wait(mutex, GetParam()));
  EXPECT_LT(msec_since(t0), 1000);
  EXPECT_TRUE(condition.isWaiting());
  EXPECT_TRUE(mutex.isHeldByCurrentThread());
}

// Only -1 stands for no limit; -2 is treated as a limit that has already passed.
INSTANTIATE_TEST_SUITE_P(Limits, ConditionPassedLimit, ::testing::Values(0, -2),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == 0 ? std::string("Zero") : std::string("MinusTwo");
                         });

TEST_F(ConditionTest, SpuriousWakeUpsNeitherEndNorStretchATimedWait) {
  Waiter waiter(mutex, condition, 300);
  ASSERT_TRUE(waiterArmed());
  // Restarting the full limit on every return would never end under these.
  EXPECT_TRUE(poll_until([&] {
    // Repeats about every millisecond. Ending at one of these would fall below 300 ms, so the
    // waiter must go back to wait for just the time that remains.
    ConditionTestPeer::spuriousWakeUp(condition);
    return waiter.done();
  }));
  waiter.join();
  EXPECT_FALSE(waiter.result());
  EXPECT_GE(waiter.msec(), 300);
  EXPECT_LT(waiter.msec(), 1300);
  EXPECT_TRUE(waiter.heldAfter());
  EXPECT_TRUE(condition.isWaiting());
}

TEST_F(ConditionTest, SpuriousWakeUpsDoNotEndAnUnlimitedWait) {
  Waiter waiter(mutex, condition, -1);
  ASSERT_TRUE(waiterArmed());
  for (int i = 0; i < 20; ++i) {
    ConditionTestPeer::spuriousWakeUp(condition);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_FALSE(waiter.done());
  {
    ScopedLock lock(mutex);
    EXPECT_TRUE(condition.isWaiting());
    condition.wakeOne();
  }
  waiter.join();
  EXPECT_TRUE(waiter.result());
}

// After a wake the flag is clear, so a new waiter may arm it before the woken
// one has run: the woken one must still end.
TEST_F(ConditionTest, WokenWaiterEndsThoughANewWaiterArmedTheFlag) {
  Waiter woken(mutex, condition, 5000);
  ASSERT_TRUE(waiterArmed());
  {
    ScopedLock lock(mutex);
    condition.wakeOne();
    // Still under the lock, this arms the flag again and then releases the mutex, so the woken
    // thread finds the flag set when it runs. One wake serves one waiter, so this wait times out.
    EXPECT_FALSE(condition.wait(mutex, 300));
  }
  woken.join();
  EXPECT_TRUE(woken.result());
  // Going by the flag alone, the woken thread would wait on to its 5000 ms limit and return false.
  EXPECT_LT(woken.msec(), 2500);
}

}  // namespace
