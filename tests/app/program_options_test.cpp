/*
 * Calls parse_arguments inside the test process and checks the simulation_ and monitor_ fields it
 * leaves. The table's cases go through parse, which enters a temporary folder first because the
 * marker simulation_only.txt is looked for in the working directory. The last two tests pass an
 * argv of their own and stay in the current directory.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ProgramOptions.h"
#include "run_support.h"

namespace {

// Runs parse_arguments in a directory of its own, with or without the marker.
tarn::ProgramOptions parse(std::vector<std::string> args, bool marker) {
  tarn_test::TempDir dir;
  if (marker) dir.write("simulation_only.txt", "anything");
  char old_cwd[4096];
  EXPECT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
  EXPECT_EQ(chdir(dir.path().c_str()), 0);
  // Inserted before the pointers are taken: a later insertion would move the strings and leave
  // argv dangling.
  args.insert(args.begin(), "program");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  // Ends the array as main's argv does; the count passed on leaves it out.
  argv.push_back(nullptr);
  tarn::ProgramOptions options;
  tarn::parse_arguments(options, static_cast<int>(args.size()), argv.data());
  // The working directory belongs to the whole process, so it is restored before dir is destroyed.
  EXPECT_EQ(chdir(old_cwd), 0);
  return options;
}

struct ParseCase {
  const char* name;
  std::vector<std::string> args;
  bool marker;
  bool simulation;
  // 0 without a mode flag, 1 for recording, 2 for playback.
  int monitor;
  friend void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }
};

class ParseArguments : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseArguments, FillsTheRecord) {
  const ParseCase& c = GetParam();
  tarn::ProgramOptions o = parse(c.args, c.marker);
  EXPECT_EQ(o.simulation_, c.simulation);
  EXPECT_EQ(o.monitor_, c.monitor);
}

// -s and the mode flags fill separate fields: "-p -s" gives true and 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseArguments,
    ::testing::Values(ParseCase{"Nothing", {}, false, false, 0},
                      ParseCase{"Marker", {}, true, true, 0},
                      ParseCase{"MarkerIgnoredWithRecording", {"-r"}, true, false, 1},
                      ParseCase{"MarkerIgnoredWithPlayback", {"--playback"}, true, false, 2},
                      ParseCase{"LastModeWins", {"-p", "-r", "-p"}, false, false, 2},
                      ParseCase{"SimulationWithPlayback", {"-p", "-s"}, false, true, 2},
                      ParseCase{"RepeatedFlags", {"-s", "-s", "--simulation"}, false, true, 0},
                      ParseCase{"WholeWordOnly", {"-S", "--PLAYBACK", "-rp", "-s ", "--rec"}, false, false, 0}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

TEST(ParseArgumentsProgramName, IsNeverCompared) {
  char name[] = "-s";
  char* argv[] = {name, nullptr};
  tarn::ProgramOptions options;
  tarn::parse_arguments(options, 1, argv);
  EXPECT_FALSE(options.simulation_);
}

TEST(ParseArgumentsFields, AreOnlyEverSet) {
  char name[] = "program";
  char* argv[] = {name, nullptr};
  tarn::ProgramOptions options;
  // Values other than the defaults, so that a parser that reset the fields would be noticed.
  options.simulation_ = true;
  options.monitor_ = 1;
  tarn::parse_arguments(options, 1, argv);
  EXPECT_TRUE(options.simulation_);
  EXPECT_EQ(options.monitor_, 1);
}

}  // namespace
