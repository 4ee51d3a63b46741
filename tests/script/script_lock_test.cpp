#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <luabind/luabind.hpp>
#include <string>
#include <thread>

#include "ScriptLock.h"
#include "SimulationEngine.h"
#include "device_peers.h"
#include "process_state.h"
#include "script_fixture.h"

namespace {

using tarn::SimulationEngine;

std::atomic<bool> script_started{false};
std::atomic<bool> other_entered{false};

void mark_started() { script_started = true; }
bool entered() { return other_entered.load(); }

// Takes the engine lock once, as the physics thread does for a pass.
void take_lock_once() {
  SimulationEngine engine;
  engine.lock();
  other_entered = true;
  engine.unlock();
}

bool wait_for(const std::atomic<bool>& flag) {
  for (int i = 0; i < 500 && !flag; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return flag;
}

// The test's thread is the script thread: it installed the hook and holds
// the engine lock while it runs Lua, as the simulation thread does.
class ScriptLock : public tarn_test::ScriptTest {
 protected:
  void SetUp() override {
    // Each registration of started and entered adds another overload, and the
    // flags they read are never reset: one case per process.
    tarn_test::claim_once("The Lua state with started() and entered() registered");
    ScriptTest::SetUp();
    luabind::module(L)[luabind::def("started", &mark_started), luabind::def("entered", &entered)];
    tarn::install_script_hook(L);
  }
  void TearDown() override {
    if (SimulationEngine::isLockedByCurrentThread()) engine.unlock();
    tarn::reset_script_stop();
  }

  SimulationEngine engine;
};

TEST_F(ScriptLock, DriveExchangesLetTheDeviceSideTakeTheLock) {
  tarn_test::PtyLink pty;
  ASSERT_TRUE(pty.ok());
  tarn_test::ControllerPeer peer(pty);
  // Like the simulated controller, the peer answers only under the lock.
  peer.setBeforeReply(take_lock_once);
  set_global("PATH", pty.path());
  engine.lock();
  EXPECT_EQ(error_of("drive = mDifferentialDrive()\n"
                     "assert(drive:connect(PATH, 115200), drive:what())\n"
                     "assert(drive:position(nil).x == 0, drive:what())\n"
                     "drive:rotate(deg(1), nil)\n"
                     "drive:stop()\n"
                     "assert(drive:position(nil).x == 0, drive:what())\n"),
            "");
  EXPECT_TRUE(SimulationEngine::isLockedByCurrentThread());
  engine.unlock();
  EXPECT_TRUE(other_entered);
}

TEST_F(ScriptLock, SensorExchangesLetTheDeviceSideTakeTheLock) {
  tarn_test::PtyLink pty;
  ASSERT_TRUE(pty.ok());
  tarn_test::SensorPeer peer(pty);
  peer.setBeforeReply(take_lock_once);
  set_global("PATH", pty.path());
  engine.lock();
  EXPECT_EQ(error_of("urg = mUrgDistance()\n"
                     "assert(urg:connect(PATH, 115200), urg:what())\n"
                     "urg:requestData()\n"
                     "assert(urg:receiveData())\n"
                     "assert(urg:at(44) == 1044)\n"
                     "urg:disconnect()\n"),
            "");
  EXPECT_TRUE(SimulationEngine::isLockedByCurrentThread());
  engine.unlock();
  EXPECT_TRUE(other_entered);
}

TEST_F(ScriptLock, DelayLetsAnotherThreadTakeTheLock) {
  engine.lock();
  std::thread other(take_lock_once);
  // Few instructions, so that the count hook never fires: only delay lets go.
  EXPECT_EQ(error_of("for i = 1, 50 do\n"
                     "  delay(20)\n"
                     "  if entered() then return end\n"
                     "end\n"
                     "error('the other thread never got the lock')\n"),
            "");
  EXPECT_TRUE(SimulationEngine::isLockedByCurrentThread());
  engine.unlock();
  other.join();
}

TEST_F(ScriptLock, BusyScriptHandsTheLockToAWaitingThread) {
  engine.lock();
  std::thread other([] {
    if (wait_for(script_started)) take_lock_once();
  });
  // Should the hook never hand over, the stop ends the loop and the test fails.
  std::thread watchdog([] {
    if (!wait_for(other_entered)) tarn::request_script_stop();
  });
  EXPECT_EQ(error_of("started()\n"
                     "local x = 0\n"
                     "repeat\n"
                     "  for i = 1, 10000 do x = x + i end\n"
                     "until entered()\n"),
            "");
  EXPECT_TRUE(SimulationEngine::isLockedByCurrentThread());
  engine.unlock();
  other.join();
  watchdog.join();
}

// Each string.rep is one instruction of the loop, far fewer than the count
// between two firings of the hook: the lock must go over between the calls.
TEST_F(ScriptLock, LoopOfExpensiveCallsHandsTheLockOverBetweenThem) {
  std::atomic<int> takes{0};
  std::atomic<bool> done{false};
  engine.lock();
  std::thread other([&] {
    if (!wait_for(script_started)) return;
    SimulationEngine engine;
    while (!done) {
      engine.lock();
      ++takes;
      engine.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  EXPECT_EQ(error_of("started()\n"
                     "for i = 1, 40 do local s = string.rep('x', 4 * 1024 * 1024) end\n"),
            "");
  const int during = takes;
  done = true;
  EXPECT_TRUE(SimulationEngine::isLockedByCurrentThread());
  engine.unlock();
  other.join();
  EXPECT_GE(during, 10);
}

// In another OS thread (an event function in the physics thread) neither the
// inherited hook nor a binding may let the lock go: the script thread would
// then enter the Lua state while the event function is still inside it.
TEST_F(ScriptLock, OtherOsThreadsKeepTheLock) {
  lua_State* event_thread = tarn::LuaHandler::newThread(L);  // inherits the hook
  std::thread physics([event_thread] {
    SimulationEngine engine;
    engine.lock();
    std::thread waiter(take_lock_once);
    const char* code =
        "local x = 0\n"
        "for k = 1, 20 do\n"
        "  for i = 1, 20000 do x = x + i end\n"
        "  delay(1)\n"
        "end\n";
    EXPECT_EQ(luaL_dostring(event_thread, code), LUA_OK) << lua_tostring(event_thread, -1);
    EXPECT_FALSE(other_entered);
    engine.unlock();
    waiter.join();
  });
  physics.join();
  EXPECT_TRUE(other_entered);
}

struct StopCase {
  const char* name;
  const char* code;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class ScriptStop : public ScriptLock, public ::testing::WithParamInterface<StopCase> {};

TEST_P(ScriptStop, EndsTheScript) {
  std::thread stopper([] {
    if (wait_for(script_started)) tarn::request_script_stop();
  });
  const std::string error = error_of(std::string("started()\n") + GetParam().code);
  stopper.join();
  EXPECT_NE(error.find("script stopped."), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScriptStop,
    ::testing::Values(
        StopCase{"TightLoop", "while true do end"},
        StopCase{"LoopInACoroutine", "coroutine.wrap(function() while true do end end)()"},
        StopCase{"LoopThatCatches", "while true do pcall(function() while true do end end) end"},
        StopCase{"LoopThatCatchesWithAHandler",
                 "while true do xpcall(function() while true do end end, function(e) return e end) end"},
        StopCase{"CoroutinesInALoop",
                 "while true do\n"
                 "  local co = coroutine.create(function() for i = 1, 1e9 do end end)\n"
                 "  coroutine.resume(co)\n"
                 "end"},
        StopCase{"LoopOfDelays", "while true do delay(1) end"}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return info.param.name; });

TEST_F(ScriptLock, DelayReturnsAtOnceAfterAStop) {
  tarn::request_script_stop();
  EXPECT_TRUE(tarn::script_stop_requested());
  // Far longer than the test's time-out: it only ends if delay returns.
  EXPECT_EQ(error_of("delay(1000000000)"), "");
}

TEST_F(ScriptLock, ResetLetsTheHookedThreadRunAgain) {
  tarn::request_script_stop();
  EXPECT_NE(error_of("while true do end").find("script stopped."), std::string::npos);
  tarn::reset_script_stop();
  EXPECT_EQ(error_of("local x = 0 for i = 1, 100000 do x = x + i end"), "");
}

}  // namespace
