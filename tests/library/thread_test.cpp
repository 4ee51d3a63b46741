/*
 * Drives Thread through one counting callback and checks how often it ran, what wait returned and
 * whether the thread still runs. Test and callback share a Calls object made of atomics: the gate
 * holds a call in progress while the test acts, and the counters show how many calls began and
 * ended. Calls is declared before the Thread in each case, so it outlives the thread that uses it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "Thread.h"

namespace {

using tarn::Thread;
using Clock = std::chrono::steady_clock;

bool poll_until(const std::function<bool()>& done, int limit_msec = 5000) {
  const auto t0 = Clock::now();
  while (!done()) {
    if (Clock::now() - t0 > std::chrono::milliseconds(limit_msec)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// What the thread's function shares with the test.
struct Calls {
  // While a call is held at the gate, entered is one ahead of finished.
  std::atomic<int> entered{0};
  std::atomic<int> finished{0};
  std::atomic<bool> open{true};  // a closed gate holds the call inside fn
};

// Returns 10 times the number of the call, so the last result names its call.
int count_call(void* args) {
  Calls& calls = *static_cast<Calls*>(args);
  const int n = ++calls.entered;
  // The limit lets the call end even if a test leaves the gate closed.
  poll_until([&] { return calls.open.load(); }, 10000);
  ++calls.finished;
  return 10 * n;
}

// Holds the argument for run, the number of finished calls expected and the result expected from
// wait.
struct RunCase {
  const char* name;
  int times;
  int calls;
  int result;
};

// Names the case in test listings.
std::ostream& operator<<(std::ostream& out, const RunCase& c) { return out << c.name; }

class ThreadRun : public ::testing::TestWithParam<RunCase> {};

TEST_P(ThreadRun, CallsTheFunctionTimesAndKeepsTheLastResult) {
  Calls calls;
  Thread thread(count_call, &calls);
  thread.run(GetParam().times);
  EXPECT_EQ(thread.wait(), GetParam().result);
  EXPECT_EQ(calls.finished, GetParam().calls);
  EXPECT_FALSE(thread.isRunning());
}

// Zero and -2 lead to no call, and wait then gives -1. Only -1 as the count means no end, as the
// unbounded case below uses it.
INSTANTIATE_TEST_SUITE_P(Counts, ThreadRun,
                         ::testing::Values(RunCase{"Once", 1, 1, 10}, RunCase{"ThreeTimes", 3, 3, 30},
                                           RunCase{"Zero", 0, 0, -1}, RunCase{"Negative", -2, 0, -1}),
                         [](const ::testing::TestParamInfo<RunCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(ThreadTest, NeverRunReturnsAtOnce) {
  Calls calls;
  const auto t0 = Clock::now();
  {
    // The inner scope puts the destructor inside the measured time too.
    Thread thread(count_call, &calls);
    EXPECT_FALSE(thread.isRunning());
    EXPECT_EQ(thread.wait(), -1);
  }
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(1000));
  EXPECT_EQ(calls.entered, 0);
}

TEST(ThreadTest, SecondRunWhileRunningChangesNothing) {
  Calls calls;
  calls.open = false;
  Thread thread(count_call, &calls);
  thread.run(1);
  ASSERT_TRUE(poll_until([&] { return calls.entered == 1; }));
  EXPECT_TRUE(thread.isRunning());
  // Were this run accepted or queued, more calls would follow and wait would give more than 10.
  thread.run(5);
  calls.open = true;
  EXPECT_EQ(thread.wait(), 10);
  EXPECT_EQ(calls.entered, 1);
}

TEST(ThreadTest, RunAfterTheEndRunsAgain) {
  Calls calls;
  Thread thread(count_call, &calls);
  thread.run(2);
  EXPECT_EQ(thread.wait(), 20);
  thread.run(1);
  // The counter goes on across runs: two calls came before, so this one is the third and returns
  // 30.
  EXPECT_EQ(thread.wait(), 30);
  EXPECT_EQ(calls.finished, 3);
}

TEST(ThreadTest, UnboundedRunGoesOnUntilStopped) {
#if defined(__SANITIZE_THREAD__)
  // stop cancels the thread inside a blocking call; the unwinding skips the
  // thread checker's own exit from that call, and it then misses the
  // thread's last synchronisation and reports the join as a race.
  GTEST_SKIP() << "ThreadSanitizer cannot follow a cancelled thread";
#endif
  Calls calls;
  Thread thread(count_call, &calls);
  thread.run(-1);
  ASSERT_TRUE(poll_until([&] { return calls.finished >= 100; }));
  EXPECT_TRUE(thread.isRunning());
  thread.stop();
  EXPECT_FALSE(thread.isRunning());
  // Read after stop has returned; a call that began later would raise the count during the sleep.
  const int stopped_at = calls.entered;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(calls.entered, stopped_at);
  EXPECT_GE(thread.wait(), 10 * 100);
}

TEST(ThreadTest, DestructionWaitsForTheLastCall) {
  Calls calls;
  calls.open = false;
  auto thread = std::make_unique<Thread>(count_call, &calls);
  thread->run(1);
  ASSERT_TRUE(poll_until([&] { return calls.entered == 1; }));
  // Opens the gate while the main thread is blocked in the destructor below.
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    calls.open = true;
  });
  thread.reset();
  // The call had not finished before the reset, so a count of 1 right after it shows that the
  // destructor waited.
  EXPECT_EQ(calls.finished, 1);
  opener.join();
}

}  // namespace
