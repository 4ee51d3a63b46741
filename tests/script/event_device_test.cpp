#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <lua.hpp>
#include <luabind/luabind.hpp>
#include <string>
#include <thread>

#include "Device.h"
#include "DeviceManager.h"
#include "LuaHandler.h"
#include "SimulationEngine.h"
#include "engine_state.h"
#include "log.h"
#include "run_support.h"

namespace tarn {
namespace {

// One unit is one simulated millisecond: runEngine adds msec to it and expects as many ticks.
// Atomic, as the test writes it while the physics thread reads it.
std::atomic<int> fake_now{0};
std::atomic<int> source_reads{0};
int fake_source() {
  ++source_reads;
  return fake_now.load();
}

// done is a plain function pointer, so a lambda passed here cannot capture. False means the
// deadline passed with done still false.
bool poll_until(bool (*done)(), int seconds = 10) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Counts matches that do not overlap, as each search resumes behind the last match. part must not
// be empty, or the search would never move on.
int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
    ++n;
  }
  return n;
}

// The Lua state, the engine and the manager are process-wide: every case
// runs in a process of its own.
class EventDeviceTest : public testing::Test {
 protected:
  void SetUp() override {
    set_log_file(dir_.file("error_log.txt").c_str());
    L_ = init_luabind();
    // Each event records the Lua thread it runs on.
    ASSERT_EQ(
        luaL_dostring(L_,
                      "count = 0\n"
                      "function tick() count = count + 1; where = coroutine.running() end\n"
                      "function fail() count = count + 1; where = coroutine.running(); error('boom') end\n"),
        LUA_OK);
    top_ = lua_gettop(L_);
  }

  luabind::object global(const char* name) { return luabind::globals(L_)[name]; }

  int count() {
    lua_getglobal(L_, "count");
    const int n = static_cast<int>(lua_tointeger(L_, -1));
    lua_pop(L_, 1);
    return n;
  }

  // The stack of the thread the last event ran on.
  lua_State* eventThread() {
    // The pointer stays valid after the pop because the global where still refers to the thread.
    // Null if where holds something other than a thread.
    lua_getglobal(L_, "where");
    lua_State* thread = lua_tothread(L_, -1);
    lua_pop(L_, 1);
    return thread;
  }

  // Runs the physics thread on the fake clock for msec simulated milliseconds.
  void runEngine(int msec) {
    tarn_test::claim_engine();
    SimulationEngine::setClockSource(fake_source);
    engine_.start();
    // The clock counts from where the source stands when the thread takes it.
    ASSERT_TRUE(poll_until([] { return source_reads.load() > 0; }));
    fake_now += msec;
    static int target;
    target = msec;
    ASSERT_TRUE(poll_until([] { return SimulationEngine().ticks() >= target; }));
    engine_.terminate();
  }

  void executeLocked(const char* id, int times) {
    Device* device = manager_.device(id);
    ASSERT_NE(device, nullptr);
    engine_.lock();
    for (int i = 0; i < times; ++i) {
      device->execute();
    }
    engine_.unlock();
  }

  tarn_test::TempDir dir_;
  lua_State* L_ = nullptr;
  int top_ = 0;
  SimulationEngine engine_;
  DeviceManager manager_;
};

TEST_F(EventDeviceTest, RunsOnceEverySimulatedMillisecondOnAThreadOfItsOwn) {
  manager_.createEvent(global("tick"), "e");
  runEngine(50);
  EXPECT_EQ(engine_.ticks(), 50);
  EXPECT_EQ(count(), 50);
  lua_State* thread = eventThread();
  ASSERT_NE(thread, nullptr);
  EXPECT_NE(thread, L_);
  EXPECT_EQ(lua_gettop(thread), 0);
  EXPECT_EQ(lua_gettop(L_), top_);
}

TEST_F(EventDeviceTest, FailingEventIsReportedOncePerMillisecondAndTheSimulationGoesOn) {
  // Before the capture: a case that throws inside it leaves it open, and the
  // next case's capture aborts the process.
  tarn_test::claim_engine();
  manager_.createEvent(global("fail"), "e");
  testing::internal::CaptureStderr();
  runEngine(40);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(engine_.ticks(), 40);
  EXPECT_EQ(count(), 40);
  EXPECT_EQ(count_of(err, "boom\n"), 40) << err.substr(0, 300);
  lua_State* thread = eventThread();
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(lua_gettop(thread), 0);
}

TEST_F(EventDeviceTest, TenThousandFailuresLeaveTheStackWhereItWas) {
  manager_.createEvent(global("fail"), "e");
  testing::internal::CaptureStderr();
  executeLocked("e", 10000);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(count(), 10000);
  EXPECT_EQ(count_of(err, "boom\n"), 10000);
  // Logged by the host's handler, with the script's position.
  EXPECT_NE(err.find("(global error) [string \"count = 0...\"]:3: boom\n"), std::string::npos)
      << err.substr(0, 200);
  ASSERT_NE(eventThread(), nullptr);
  EXPECT_EQ(lua_gettop(eventThread()), 0);
  EXPECT_EQ(lua_gettop(L_), top_);
}

TEST_F(EventDeviceTest, NilFalseAndUnboundEventsCallNothing) {
  lua_pushnil(L_);
  // The object takes its own reference to the nil, so the stack slot can go at once.
  luabind::object nil(luabind::from_stack(L_, -1));
  lua_pop(L_, 1);
  manager_.createEvent(nil, "nil");
  manager_.createEvent(luabind::object(L_, false), "false");
  // A default-constructed object belongs to no Lua state at all, unlike the nil and false above.
  manager_.createEvent(luabind::object(), "unbound");
  testing::internal::CaptureStderr();
  for (const char* id : {"nil", "false", "unbound"}) {
    executeLocked(id, 3);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(lua_gettop(L_), top_);
}

// A value that is true but cannot be called fails like a function that
// raises, and is reported on every run.
TEST_F(EventDeviceTest, ValueThatCannotBeCalledIsReported) {
  manager_.createEvent(luabind::object(L_, 42), "e");
  testing::internal::CaptureStderr();
  executeLocked("e", 2);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(count_of(err, "attempt to call"), 2) << err;
  EXPECT_EQ(lua_gettop(L_), top_);
}

TEST_F(EventDeviceTest, WithoutTheEngineLockTheFunctionIsNotEntered) {
  manager_.createEvent(global("tick"), "e");
  testing::internal::CaptureStderr();
  manager_.device("e")->execute();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Event_device::execute(): called without the engine lock"), std::string::npos) << err;
  EXPECT_EQ(count(), 0);
}

// The events' own thread is anchored: a full collection between runs must
// not take it.
TEST_F(EventDeviceTest, EventsSurviveGarbageCollection) {
  manager_.createEvent(global("tick"), "e");
  executeLocked("e", 1);
  for (int i = 0; i < 3; ++i) {
    lua_gc(L_, LUA_GCCOLLECT, 0);
  }
  // With the global gone, the device's own reference is what keeps the function callable: one run
  // before and two after make 3.
  lua_pushnil(L_);
  lua_setglobal(L_, "tick");
  lua_gc(L_, LUA_GCCOLLECT, 0);
  executeLocked("e", 2);
  EXPECT_EQ(count(), 3);
}

TEST_F(EventDeviceTest, DeletingEventsReleasesTheirFunctions) {
  lua_gc(L_, LUA_GCCOLLECT, 0);
  // guard is an upvalue of event, so its finalizer can run only when nothing refers to the
  // function any more.
  ASSERT_EQ(luaL_dostring(L_,
                          "collected = false\n"
                          "local guard = setmetatable({}, {__gc = function() collected = true end})\n"
                          "event = function() return guard end\n"),
            LUA_OK);
  manager_.createEvent(global("event"), "e");
  manager_.createEvent(global("tick"), "f");
  lua_pushnil(L_);
  lua_setglobal(L_, "event");
  manager_.deleteAllDevices();
  EXPECT_EQ(manager_.device("e"), nullptr);
  lua_gc(L_, LUA_GCCOLLECT, 0);
  lua_gc(L_, LUA_GCCOLLECT, 0);
  lua_getglobal(L_, "collected");
  EXPECT_TRUE(lua_toboolean(L_, -1));
  lua_pop(L_, 1);
}

}  // namespace
}  // namespace tarn
