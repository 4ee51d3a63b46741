/*
 * Checks the timing functions offered to scripts and the repeated registration of the binding
 * groups. The timing checks are Lua assertions, so an empty error text means success; wrong
 * arguments must give a non-empty one.
 */
#include <gtest/gtest.h>

#include <string>

#include "script_fixture.h"

namespace {

using SystemBinding = tarn_test::ScriptTest;

TEST_F(SystemBinding, CycleTimerTicksAndDelayAreReachable) {
  // A rate of 30 gives 1000 / 30, cut to 33 ms. With a 5 ms cycle just reset, the wait lies
  // between 0 and 5. The delay is checked from below alone, since a loaded machine may sleep
  // longer.
  EXPECT_EQ(error_of("t = CycleTimer()\n"
                     "assert(t:cycleMsec() == 16)\n"
                     "t:setCycleFps(30)\n"
                     "assert(t:cycleMsec() == 33 and t:cycleFps() == 30)\n"
                     "t:setCycleMsec(5)\n"
                     "assert(t:cycleMsec() == 5)\n"
                     "t:setStrictCycle(true)\n"
                     "t:reset()\n"
                     "local w = t:waitMsec()\n"
                     "assert(w >= 0 and w <= 5)\n"
                     "assert(type(t:toNextCycleMsec()) == 'number')\n"
                     "local before = ticks()\n"
                     "delay(20)\n"
                     "assert(ticks() - before >= 20)\n"),
            "");
}

TEST_F(SystemBinding, WrongArgumentsRaise) {
  const char* cases[] = {"CycleTimer():setStrictCycle(1)",
                         "CycleTimer():setStrictCycle(nil)",
                         "CycleTimer():setCycleFps('30')",
                         "CycleTimer(16)",
                         "delay()",
                         "delay('5')",
                         "delay(1, 2)",
                         "ticks(1)"};
  for (const char* code : cases) EXPECT_NE(error_of(code), "") << code;
}

TEST_F(SystemBinding, GroupsAreRegisteredOncePerState) {
  // As the settings loader and then user_main would do, on another thread of
  // the same state: the classes stay those of the first registration.
  ASSERT_EQ(error_of("first = { CycleTimer, Position, mUrgDistance, delay }"), "");
  // A Lua thread shares the globals of its state. A registration that ran again in full would
  // replace the classes and the function, and the identity comparison with the saved values would
  // fail.
  lua_State* thread = tarn::LuaHandler::newThread(L);
  tarn::bind_system(thread);
  tarn::bind_geometry(thread);
  tarn::bind_urg_distance(thread);
  tarn::bind_differential_drive(thread);
  EXPECT_EQ(error_of("assert(first[1] == CycleTimer and first[2] == Position and first[3] == mUrgDistance "
                     "and first[4] == delay)"),
            "");
}

}  // namespace
