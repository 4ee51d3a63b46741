// The whole program from outside: a simulator run on a display of its own,
// its window found and closed by a key press as a user would. The example
// world takes device ports from 9608 on, so these run under the ports lock.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "run_support.h"
#include "gui_support.h"
#include "misbehaving_support.h"
#include "spawn_support.h"

namespace {

using tarn_test::run_program;
using tarn_test::Spawned;
using tarn_test::TempDir;
using Clock = std::chrono::steady_clock;

// A real simulator run on a display of the test's own.
class SimulatorRun : public tarn_test::MisbehavingRun {};

TEST_F(SimulatorRun, ExampleScriptsDriveTheRobotAndAKeyClosesTheWindow) {
  // The simulator is started in the work directory, so both scripts must be there under these
  // names before it starts.
  for (const char* name : {"driveDemo.lua", "simulation_settings.lua"}) {
    std::filesystem::copy_file(std::string(TARN_EXAMPLES_DIR) + "/" + name, work.file(name));
  }
  Spawned tarn(TARN_EXECUTABLE, {"-s"}, work.path());
  const std::string window = findWindow(tarn);
  ASSERT_FALSE(window.empty()) << tarn.err();
  // The key goes out only after the script has reported its end, so this covers closing an idle
  // window; the cases below close one whose script still runs.
  ASSERT_TRUE(tarn.waitForError("simulation end.\n", 60000)) << tarn.err();
  press(window, "ctrl+q");
  EXPECT_EQ(tarn.waitExit(5000), 0) << tarn.err();

  const std::string out = tarn.out();
  EXPECT_NE(out.find("line "), std::string::npos) << out;
  EXPECT_NE(out.find("stopped "), std::string::npos) << out;
  EXPECT_EQ(out.find("scan failed"), std::string::npos) << out;
  EXPECT_EQ(tarn.err().find("error"), std::string::npos) << tarn.err();
}

struct HangCase {
  const char* name;
  const char* script;
  const char* keys;
  // GoogleTest finds this by its name and prints the case name instead of the struct's raw bytes.
  friend void PrintTo(const HangCase& c, std::ostream* os) { *os << c.name; }
};

class CloseWhileRunning : public SimulatorRun, public ::testing::WithParamInterface<HangCase> {};

TEST_P(CloseWhileRunning, EndsTheProcessCleanlyWithinFiveSeconds) {
  work.write("simulation_settings.lua", "-- an empty world\n");
  // The marker is written ahead of the case's script. Without waiting for it, the key could arrive
  // before the loop or delay had begun, and the case would pass without testing it.
  work.write("driveDemo.lua", std::string("io.stderr:write('script started\\n')\n") + GetParam().script);
  Spawned tarn(TARN_EXECUTABLE, {"-s"}, work.path());
  const std::string window = findWindow(tarn);
  ASSERT_FALSE(window.empty()) << tarn.err();
  ASSERT_TRUE(tarn.waitForError("script started\n", 10000)) << tarn.err();
  // Taken before the press, so that sending the key counts towards the five seconds; waitExit
  // counts only from its own call.
  const auto pressed = Clock::now();
  press(window, GetParam().keys);
  EXPECT_EQ(tarn.waitExit(5000), 0) << tarn.err();
  EXPECT_LT(Clock::now() - pressed, std::chrono::seconds(5));
  // Qt prints this when a QThread object is destroyed while its thread still runs, which an exit
  // status of 0 alone would not show.
  EXPECT_EQ(tarn.err().find("QThread: Destroyed"), std::string::npos) << tarn.err();
  EXPECT_NE(tarn.err().find("simulation end.\n"), std::string::npos) << tarn.err();
}

// One script never calls out of its loop, one sits in a single long call, and one keeps entering
// and leaving short calls.
INSTANTIATE_TEST_SUITE_P(Scripts, CloseWhileRunning,
                         ::testing::Values(HangCase{"EndlessLoop", "while true do end\n", "ctrl+w"},
                                           HangCase{"LongDelay", "delay(100000000)\n", "alt+F4"},
                                           HangCase{"DelayInALoop", "while true do delay(10) end\n", "ctrl+q"}),
                         [](const ::testing::TestParamInfo<HangCase>& info) { return info.param.name; });

}  // namespace
