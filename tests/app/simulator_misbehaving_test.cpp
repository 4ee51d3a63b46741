// The simulator from outside under scripts that misbehave: each run is the
// real program on a display of its own, closed by a key press or a signal.
// No case here makes a device, so none takes a device port.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "misbehaving_support.h"

namespace {

using tarn_test::kRateReport;
using tarn_test::kSimulatedClock;
using tarn_test::kWaitForGo;
using tarn_test::scaled;
using tarn_test::Spawned;
using Clock = std::chrono::steady_clock;

// Printed by the simulator when a close gives up waiting for the script. Cases that must end the
// ordinary way expect it to be absent, so it has to match the program's wording.
const char kFallback[] = "the simulation thread did not stop";

// Whole milliseconds on the steady clock, the fraction cut off, so the measured times do not
// depend on changes of the system time.
long long msec_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// --- closing while a script holds the engine lock or sleeps in real time ---

struct HoldCase {
  const char* name;
  // A std::string rather than a pointer, because some cases join shared Lua pieces such as
  // kBoxGrid with their own text.
  std::string settings;
  std::string program;
  // Differs between cases so that several ways of closing from the keyboard meet a held lock.
  const char* keys;
  // Serves twice, as the limit for the wait and as the bound on the measured time, both stretched
  // by scaled(). The real-time delays get 1500 instead of 5000, since a sleeping script should be
  // quick to wake.
  int bound_ms;
  // Only a thread stuck in C code (a read, a child process, a finalizer)
  // may end through the fallback; everything else takes the close path.
  bool may_fall_back;
  // When set, the run starts through startWithSilentInput, which takes no argument list, so args
  // has no effect for that case.
  bool silent_input = false;
  // Simulator mode by default; the playback case replaces the whole list with -p.
  std::vector<std::string> args = {"-s"};
  friend void PrintTo(const HoldCase& c, std::ostream* os) { *os << c.name; }
};

// Puts the wait for the test's go() in front of the body, so that the script does not start to
// hold before the window has been found.
std::string program_after_go(const std::string& body) {
  return std::string(kWaitForGo) + body;
}

// Makes boxes in the settings script (the world's steps become slow) or from
// an event function, spread on a grid so that they do not touch.
const char kBoxGrid[] =
    "kept = {}\n"
    "function grid_box(i)\n"
    "  local b = Box(100, 100, 100, 1.0)\n"
    "  b:setPosition(Position((i % 100) * 400, math.floor(i / 100) * 400, deg(0)), nil, false)\n"
    "  kept[#kept + 1] = b\n"
    "end\n";

// Each case must write 'holding' once its hold begins or is about to, because the test presses no
// key before that. In the finalizer case the table is unreachable at once, so collectgarbage runs
// its __gc. The box event passes #kept as the index, so each box takes the next free cell: index
// 250 lands at x = 50 * 400 = 20000, y = 2 * 400 = 800. The kept table also stops the collector
// from removing the boxes.
const HoldCase kHoldCases[] = {
    {"ProgramReadsStandardInput", "", program_after_go("io.stderr:write('holding\\n') io.read()\n"), "ctrl+q", 5000,
     true, true},
    {"ProgramRunsAChildProcess", "", program_after_go("io.stderr:write('holding\\n') os.execute('sleep 10')\n"),
     "ctrl+w", 5000, true},
    {"FinalizerRunsLong", "",
     program_after_go("setmetatable({}, {__gc = function() io.stderr:write('holding\\n')\n"
                      "  local t = ticks() while ticks() - t < 30000 do end end})\n"
                      "collectgarbage() collectgarbage()\n"),
     "ctrl+q", 5000, true},
    {"EventLoopsForever",
     "DeviceManager():createEvent(function() if go then io.stderr:write('holding\\n') while true do end end end, "
     "'loop')\n",
     program_after_go("go = true while true do delay(10) end\n"), "alt+F4", 5000, false},
    {"EventMakesABoxEveryMillisecond",
     std::string(kBoxGrid) +
         "DeviceManager():createEvent(function()\n"
         "  if go then grid_box(#kept) if #kept == 1000 then io.stderr:write('holding\\n') end end\n"
         "end, 'boxes')\n",
     program_after_go("go = true while true do delay(10) end\n"), "ctrl+q", 5000, false},
    {"TenThousandBoxes", std::string(kBoxGrid) + "for i = 0, 9999 do grid_box(i) end\n",
     program_after_go("io.stderr:write('holding\\n') while true do delay(10) end\n"), "ctrl+q", 5000, false},
    {"RealTimeDelayInTheSettings", "io.stderr:write('holding\\n') delay(20000)\n", "", "ctrl+q", 1500, false},
    {"RealTimeDelayInAPlaybackRun", "", "io.stderr:write('holding\\n') delay(100000)\n", "ctrl+w", 1500, false,
     false, {"-p"}},
};

class CloseWhileHeld : public tarn_test::MisbehavingRun, public ::testing::WithParamInterface<HoldCase> {};

// The steps are the same for each case: find the window, let the script go, wait for its marker,
// press the key, then judge exit status, time and output.
TEST_P(CloseWhileHeld, TheWindowClosesInTime) {
  const HoldCase& c = GetParam();
  auto tarn = c.silent_input ? startWithSilentInput(c.settings.c_str(), c.program.c_str())
                             : start(c.settings.c_str(), c.program.c_str(), c.args);
  const std::string window = findWindow(*tarn);
  ASSERT_FALSE(window.empty()) << describe(*tarn) << "\n" << tarn->err();
  // Called for each case; scripts without the leading wait, such as the two real-time delays, are
  // not held up by it.
  go();
  ASSERT_TRUE(tarn->waitForError("holding\n", scaled(20000))) << tarn->err();
  // Held for a while, as a user would find it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Taken before the key press, so the time covers the delivery of the key as well as the close.
  const auto pressed = Clock::now();
  press(window, c.keys);
  const int status = tarn->waitExit(scaled(c.bound_ms));
  const long long took = msec_since(pressed);
  const std::string err = tarn->err();
  EXPECT_EQ(status, 0) << took << " ms after the key, " << describe(*tarn) << "\n" << err;
  EXPECT_LE(took, scaled(c.bound_ms));
  // Qt prints this when a QThread object is destroyed while its thread still runs. It is checked
  // even where the fallback is allowed, as the fallback must not tear down a running thread
  // either.
  EXPECT_EQ(err.find("QThread: Destroyed"), std::string::npos) << err;
  // With the fallback allowed, both endings are accepted and neither text is checked. Otherwise
  // the end line must be present and the fallback message absent.
  if (!c.may_fall_back) {
    EXPECT_NE(err.find("simulation end.\n"), std::string::npos) << err;
    EXPECT_EQ(err.find(kFallback), std::string::npos) << "closed after " << took << " ms\n" << err;
  }
  // Holds for the fallback too: the settings have to be written before the process is ended that
  // way.
  EXPECT_TRUE(std::filesystem::exists(tarn_test::settings_file(home))) << "settings not saved";
  std::printf("closed %ld ms after the key\n", static_cast<long>(took));
}

INSTANTIATE_TEST_SUITE_P(Misbehaving, CloseWhileHeld, ::testing::ValuesIn(kHoldCases),
                         [](const ::testing::TestParamInfo<HoldCase>& info) { return info.param.name; });

// --- simulated time while the robot program runs expensive library calls ---

struct CostlyCase {
  const char* name;
  // Runs once, ahead of the measured loop, so the cost of building 300000 tables does not count
  // against the rate.
  const char* prepare;
  // Runs once per pass of the loop. REP_BYTES or LONG_BYTES in it is replaced by a number before
  // the script is started.
  const char* call;
  friend void PrintTo(const CostlyCase& c, std::ostream* os) { *os << c.name; }
};

class CostlyLibraryCalls : public tarn_test::MisbehavingRun, public ::testing::WithParamInterface<CostlyCase> {};

// The physics thread needs the engine lock that a running library call keeps, so simulated time
// can fall behind. The script repeats the call for 4500 ticks and samples the rate between calls;
// the test takes the worst window.
TEST_P(CostlyLibraryCalls, SimulatedTimeKeepsItsRate) {
  const CostlyCase& c = GetParam();
  // 20 MB; a sanitized build takes about eight times as long for each call,
  // and the lock cannot change hands inside one.
  std::string call = c.call;
  const size_t at = call.find("REP_BYTES");
  if (at != std::string::npos) {
    // The 9 is the length of REP_BYTES. The text becomes 20971520 in a normal build and 2621440
    // when slowdown() is not 1.
    call.replace(at, 9, std::to_string(20 * 1024 * 1024 / (tarn_test::slowdown() == 1 ? 1 : 8)));
  }
  // Calls that each hold the lock for longer than a pass of the physics
  // thread lasts (100 steps): several hundred milliseconds each.
  const size_t longAt = call.find("LONG_BYTES");
  if (longAt != std::string::npos) {
    // The same replacement for the 10 letters of LONG_BYTES, giving 83886080 or 10485760. A case
    // without either placeholder passes through unchanged.
    call.replace(longAt, 10, std::to_string(80 * 1024 * 1024 / (tarn_test::slowdown() == 1 ? 1 : 8)));
  }
  // The forced reports before and after the loop fix the ends of the measurement; those inside can
  // come no more often than the calls return.
  const std::string program = std::string(kRateReport) + c.prepare +
                              "local calls, t0 = 0, ticks()\n"
                              "report_rate(true)\n"
                              "while ticks() - t0 < 4500 do\n  " +
                              call +
                              "\n  calls = calls + 1\n  report_rate()\n"
                              "end\n"
                              "report_rate(true)\n"
                              "io.stderr:write('calls ' .. calls .. '\\n')\n";
  auto tarn = start(kSimulatedClock, program.c_str());
  const std::string window = findWindow(*tarn);
  ASSERT_FALSE(window.empty()) << describe(*tarn) << "\n" << tarn->err();
  ASSERT_TRUE(tarn->waitForError("simulation end.\n", scaled(30000))) << tarn->err();
  const std::string err = tarn->err();
  int windows = 0;
  const double worst = tarn_test::worst_rate(tarn_test::rate_samples(err), 2000, &windows);
  // Without this a run with too few samples could pass the rate check on next to no evidence.
  EXPECT_GE(windows, 5) << err;
  EXPECT_GE(worst, tarn_test::least_rate()) << tarn_test::lines_with(err, "rate ") << tarn_test::lines_with(err, "calls ");
  std::printf("worst rate %.3f over %d windows of 2 s, %s", worst, windows,
              tarn_test::lines_with(err, "calls ").c_str());
  press(window, "ctrl+q");
  EXPECT_EQ(tarn->waitExit(scaled(5000)), 0) << tarn->err();
}

// In the collection case the tables stay reachable through the global live, so each full
// collection has to go through all of them and none gets cheaper than the first.
INSTANTIATE_TEST_SUITE_P(
    Misbehaving, CostlyLibraryCalls,
    ::testing::Values(CostlyCase{"StringRepOfTwentyMegabytes", "", "local s = string.rep('x', REP_BYTES)"},
                      // The delay lets the physics thread start its clock first: one of
                      // these calls before would delay that start by its whole length.
                      CostlyCase{"CallsLongerThanAPassOfSteps", "delay(50)\n",
                                 "local s = string.rep('x', LONG_BYTES)"},
                      CostlyCase{"FullCollectionOverManyObjects",
                                 "live = {} for i = 1, 300000 do live[i] = {} end\n", "collectgarbage()"}),
    [](const ::testing::TestParamInfo<CostlyCase>& info) { return info.param.name; });

// --- os.exit from a script ---

struct ExitCase {
  const char* name;
  std::string settings;
  std::string program;
  int status;
  // Cases whose exit depends on a drawn moment gain most from repetition, as each run may catch
  // the threads in another state.
  int runs;
  friend void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }
};

// In Lua, os.exit(true) gives status 0 and os.exit(false) gives 1, hence those two rows. Where the
// settings script or the event exits, the robot program loops forever, so the process cannot end
// by the program finishing first. SettingsScriptExits contains no DELAY, so its runs all use the
// same text.
const ExitCase kExitCases[] = {
    // DELAY is replaced by a moment drawn for each run, so that the exit
    // meets the other threads in different states.
    {"ProgramExitsWithThree", kSimulatedClock, "delay(DELAY) os.exit(3)\n", 3, 10},
    {"ProgramExitsWhileBusy", kSimulatedClock,
     "local t = ticks() while ticks() - t < DELAY do end os.exit(3)\n", 3, 5},
    {"ProgramExitsWithTrue", kSimulatedClock, "delay(DELAY) os.exit(true)\n", 0, 3},
    {"ProgramExitsWithFalse", kSimulatedClock, "delay(DELAY) os.exit(false)\n", 1, 3},
    {"SettingsScriptExits", "os.exit(4)\n", "while true do delay(10) end\n", 4, 3},
    {"EventFunctionExits",
     std::string(kSimulatedClock) +
         "DeviceManager():createEvent(function() if simulated_msec > DELAY then os.exit(5) end end, 'exit')\n",
     "while true do delay(10) end\n", 5, 5},
};

class ScriptExits : public tarn_test::MisbehavingRun, public ::testing::WithParamInterface<ExitCase> {};

// Replaces every DELAY and leaves the lower-case delay function alone: with 120, 'delay(DELAY)
// os.exit(3)' becomes 'delay(120) os.exit(3)'. The search restarts at the front each time and ends
// because the digits put in never contain the word. The text is taken by value, so the shared case
// table stays as it is.
std::string with_delay(std::string text, int msec) {
  for (size_t at; (at = text.find("DELAY")) != std::string::npos;) text.replace(at, 5, std::to_string(msec));
  return text;
}

// No key is pressed and no window is looked for: the script's exit call alone has to end the
// process, with its own status.
TEST_P(ScriptExits, TheProcessEndsWithTheGivenStatus) {
  const ExitCase& c = GetParam();
  std::mt19937 random(std::random_device{}());
  const int runs = c.runs;
  int right = 0;
  for (int run = 0; run < runs; ++run) {
    // One moment for both scripts of a run, from 0 to 300 ms with both ends included. At 0 the
    // exit may come while the simulator is still starting.
    const int delay = std::uniform_int_distribution<int>(0, 300)(random);
    auto tarn = start(with_delay(c.settings, delay).c_str(), with_delay(c.program, delay).c_str());
    const int status = tarn->waitExit(scaled(15000));
    // What it wrote while it went on ending counts too.
    const std::string why = status == c.status ? std::string() : describe(*tarn, 20000);
    const std::string err = tarn->err();
    // A failed run does not stop the loop, so the closing line can tell a rare failure, such as 9
    // of 10, from a constant one.
    EXPECT_EQ(status, c.status) << "run " << run << ", DELAY " << delay << ": " << why << "\n" << err;
    EXPECT_EQ(err.find("QThread: Destroyed"), std::string::npos) << err;
    // The C++ runtime prints this when std::terminate is called, for example if a joinable
    // std::thread is destroyed during the exit. It is checked apart from the status, which alone
    // would not explain such an ending.
    EXPECT_EQ(err.find("terminate called"), std::string::npos) << err;
    if (status == c.status) ++right;
  }
  std::printf("%d of %d runs ended with status %d\n", right, runs, c.status);
}

INSTANTIATE_TEST_SUITE_P(Misbehaving, ScriptExits, ::testing::ValuesIn(kExitCases),
                         [](const ::testing::TestParamInfo<ExitCase>& info) { return info.param.name; });

// --- signals ---

struct SignalCase {
  const char* name;
  int signal;
  const char* program;
  friend void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }
};

class Signalled : public tarn_test::MisbehavingRun, public ::testing::WithParamInterface<SignalCase> {};

// A signal has to lead to the same ending as a key press: script stopped, settings saved, no
// fallback. The status then follows the shell's convention.
TEST_P(Signalled, TheCloseRunsAndTheStatusNamesTheSignal) {
  const SignalCase& c = GetParam();
  const std::string program = std::string("io.stderr:write('script started\\n')\n") + c.program;
  auto tarn = start(kSimulatedClock, program.c_str());
  ASSERT_FALSE(findWindow(*tarn).empty()) << describe(*tarn) << "\n" << tarn->err();
  ASSERT_TRUE(tarn->waitForError("script started\n", scaled(10000))) << tarn->err();
  // The marker comes before the body, so this pause lets the script get well into its loop or
  // delay before the signal arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto sent = Clock::now();
  ASSERT_EQ(kill(tarn->pid(), c.signal), 0);
  const int status = tarn->waitExit(scaled(2000));
  const long long took = msec_since(sent);
  const std::string err = tarn->err();
  // 128 plus the signal number: 143 for SIGTERM, 130 for SIGINT and 129 for SIGHUP.
  EXPECT_EQ(status, 128 + c.signal) << took << " ms after the signal, " << describe(*tarn) << "\n" << err;
  EXPECT_NE(err.find("simulation end.\n"), std::string::npos) << err;
  EXPECT_EQ(err.find(kFallback), std::string::npos) << err;
  EXPECT_TRUE(std::filesystem::exists(tarn_test::settings_file(home))) << "settings not saved";
  std::printf("ended %ld ms after the signal\n", static_cast<long>(took));
}

// The three scripts stand for a program that keeps yielding, one that never calls a library
// function, and one asleep. The delay of 100000000 ms is more than 27 hours, so it cannot run out
// during the test.
INSTANTIATE_TEST_SUITE_P(Misbehaving, Signalled,
                         ::testing::Values(SignalCase{"Terminate", SIGTERM, "while true do delay(10) end\n"},
                                           SignalCase{"InterruptABusyScript", SIGINT, "while true do end\n"},
                                           SignalCase{"HangUpDuringALongDelay", SIGHUP, "delay(100000000)\n"}),
                         [](const ::testing::TestParamInfo<SignalCase>& info) { return info.param.name; });

// --- the exit status of a simulator run ---

struct StatusCase {
  const char* name;
  const char* settings;  // null: no settings script
  const char* program;   // null: no robot program
  int status;
  friend void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }
};

class RunStatus : public tarn_test::MisbehavingRun, public ::testing::WithParamInterface<StatusCase> {};

// The end line is expected even after a script has failed, and the window stays open until the key
// is pressed. A failure must therefore be remembered until the close and show in the exit status.
TEST_P(RunStatus, TheStatusSaysWhetherAScriptFailed) {
  const StatusCase& c = GetParam();
  auto tarn = start(c.settings, c.program);
  const std::string window = findWindow(*tarn);
  ASSERT_FALSE(window.empty()) << describe(*tarn) << "\n" << tarn->err();
  ASSERT_TRUE(tarn->waitForError("simulation end.\n", scaled(10000))) << tarn->err();
  press(window, "ctrl+q");
  EXPECT_EQ(tarn->waitExit(scaled(5000)), c.status) << tarn->err();
}

// A missing settings script is no failure, but a missing robot program is. An error in the
// settings script gives 1 although the program after it is sound. The syntax errors fail while the
// text is being parsed, so they cover a script of which no line runs, unlike those that raise an
// error.
INSTANTIATE_TEST_SUITE_P(
    Misbehaving, RunStatus,
    ::testing::Values(StatusCase{"CleanScripts", kSimulatedClock, "delay(50)\n", 0},
                      StatusCase{"NoSettingsScript", nullptr, "local x = 1\n", 0},
                      StatusCase{"ProgramSyntaxError", kSimulatedClock, "if then\n", 1},
                      StatusCase{"ProgramRaisesAnError", kSimulatedClock, "delay(20) error('stop here')\n", 1},
                      StatusCase{"NoProgram", kSimulatedClock, nullptr, 1},
                      StatusCase{"SettingsScriptRaisesAnError", "error('bad world')\n", "delay(20)\n", 1},
                      StatusCase{"SettingsScriptSyntaxError", "local = 3\n", "delay(20)\n", 1}),
    [](const ::testing::TestParamInfo<StatusCase>& info) { return info.param.name; });

}  // namespace
