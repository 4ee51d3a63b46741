#ifndef TARN_TESTS_APP_MISBEHAVING_SUPPORT_H
#define TARN_TESTS_APP_MISBEHAVING_SUPPORT_H

// A simulator run from outside under scripts and clients that misbehave: the
// real program on a display of the test's own, its scripts in a temporary
// working directory, simulated time read from lines the scripts print.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "run_support.h"
#include "spawn_support.h"

namespace tarn_test {

// The sanitized builds run the program several times slower: time bounds
// are multiplied by this.
int slowdown();
inline int scaled(int msec) { return msec * slowdown(); }
// The least simulated ms per real ms that a run must keep: 0.9, and less in
// a sanitized build, where a step that raises a script error (a C++ throw
// through luabind) alone can take longer than the millisecond it simulates.
double least_rate();

// The program under test (next to the test binary's build folder when the
// build does not name it) and the shipped example scripts.
std::string tarn_executable();
std::string examples_dir();

// A count taken from the environment, for runs by hand with larger figures.
int env_count(const char* name, int fallback);

// Lua for the settings script: a global that counts simulated milliseconds,
// incremented by an event function in every step.
extern const char kSimulatedClock[];
// Lua for the robot program: report_rate() prints "rate <ticks> <simulated
// msec>" to stderr at most every 200 ms, report_rate(true) at once.
extern const char kRateReport[];

struct RateSample {
  int real;
  int simulated;
};
std::vector<RateSample> rate_samples(const std::string& err);

// The smallest simulated/real ratio over windows of at least window_ms of
// the script's own clock, each starting at a sample; windows counts them.
double worst_rate(const std::vector<RateSample>& samples, int window_ms, int* windows);

// Prints the lines of text that hold needle, for failure messages.
std::string lines_with(const std::string& text, const std::string& needle);

// Where the window's close path saves its settings.
std::string settings_file(const TempDir& home);

class MisbehavingRun : public ::testing::Test {
 protected:
  void SetUp() override;

  // Writes the scripts (null: no such file) and starts the program.
  std::unique_ptr<Spawned> start(const char* settings, const char* program,
                                 const std::vector<std::string>& args = {"-s"});
  // The same, the program's standard input read from a FIFO that this test
  // holds open and never writes: a read from it blocks.
  std::unique_ptr<Spawned> startWithSilentInput(const char* settings, const char* program);

  // The id of the program's visible main window, empty when none showed.
  std::string findWindow(const Spawned& program);
  // Why no window was found or the program did not end, and whether it ends
  // within wait_ms more: for failure messages.
  std::string describe(const Spawned& program, int wait_ms = 0);
  // Gives the window the keyboard focus and presses the keys there.
  void press(const std::string& window, const std::string& keys);
  // Lets scripts that wait for it go on (they poll for a file "go").
  void go() const { work.write("go", ""); }

  TempDir home;
  TempDir work;
  std::unique_ptr<OwnDisplay> display;

 private:
  int fifo_ = -1;

 public:
  ~MisbehavingRun() override;
};

// Lua that waits, in the robot program, for the test's go().
extern const char kWaitForGo[];

}  // namespace tarn_test

#endif
