/*
 * Runs the built program as a child process in a temporary folder and checks its exit status, its
 * output streams and the files it leaves. MainRun and HelpRequest wait for the program to end
 * through run_program. CommandLine cannot do so, since a simulator run stays open, and therefore
 * starts the program with Spawned and watches its output. The files are written before the start,
 * because the script and the marker file are looked up in the working directory.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "run_support.h"
#include "spawn_support.h"

namespace {

using tarn_test::run_program;
using tarn_test::RunResult;
using tarn_test::TempDir;

// gtest makes a new fixture for each test, so no script or log is carried over from one to the
// next.
class MainRun : public ::testing::Test {
 protected:
  RunResult run(const std::vector<std::string>& args = {}) {
    return run_program(TARN_EXECUTABLE, args, dir.path());
  }
  TempDir dir;
};

TEST_F(MainRun, MissingScriptIsLoggedAndFails) {
  RunResult r = run();
  const std::string expected = "error: cannot open driveDemo.lua: No such file or directory\n";
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, expected);
  EXPECT_EQ(dir.read("error_log.txt"), expected);
}

TEST_F(MainRun, ScriptThatEndsNormallyLeavesNoLog) {
  // The script returns values on purpose here: they must not turn into an exit status or a
  // message.
  dir.write("driveDemo.lua", "local x = 1 + 1\nreturn x, 'done'\n");
  RunResult r = run();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(dir.exists("error_log.txt"));
}

TEST_F(MainRun, OldLogIsLeftUntouchedWhenNothingIsLogged) {
  dir.write("driveDemo.lua", "print('hello')\n");
  dir.write("error_log.txt", "from an earlier run\n");
  RunResult r = run();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "hello\n");
  EXPECT_EQ(dir.read("error_log.txt"), "from an earlier run\n");
}

TEST_F(MainRun, ErrorCarriesItsPositionAndReplacesOldLog) {
  // The error is raised on the third line, after an empty one, so the position must read 3.
  // Comparing the whole log further down shows that the earlier text was replaced, not appended
  // to.
  dir.write("driveDemo.lua", "local a = 1\n\nerror('stop here')\n");
  dir.write("error_log.txt", "from an earlier run\n");
  RunResult r = run();
  const std::string expected = "error: driveDemo.lua:3: stop here\n";
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, expected);
  EXPECT_EQ(dir.read("error_log.txt"), expected);
}

TEST_F(MainRun, SyntaxErrorFails) {
  dir.write("driveDemo.lua", "if then\n");
  RunResult r = run();
  EXPECT_EQ(r.status, 1);
  // rfind with position 0 can match only at the start, which makes this a prefix test. The rest of
  // the message is Lua's own wording and is left open.
  EXPECT_EQ(r.err.rfind("error: driveDemo.lua:1:", 0), 0u) << r.err;
}

TEST_F(MainRun, NonTextErrorValueStillGivesOneLine) {
  // A plain table has no text form that could serve as the message, so the report names the
  // value's type instead.
  dir.write("driveDemo.lua", "error({})\n");
  RunResult r = run();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: (error object is a table value)\n");
}

TEST_F(MainRun, ScriptThatIsADirectoryFails) {
  dir.write("x", "");
  // On Linux a directory can be opened for reading and fails only at the first read, hence "cannot
  // read" below and not the "cannot open" of a missing script.
  ASSERT_EQ(mkdir(dir.file("driveDemo.lua").c_str(), 0700), 0);
  RunResult r = run();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: cannot read driveDemo.lua: Is a directory\n");
}

TEST_F(MainRun, UncreatableLogStillReportsTheError) {
  // A directory of that name: the log cannot be opened, but the failing run
  // still says why on the standard error stream.
  ASSERT_EQ(mkdir(dir.file("error_log.txt").c_str(), 0700), 0);
  // No script was written, so the run has an error to report that has nothing to do with the log.
  RunResult r = run();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: cannot open driveDemo.lua: No such file or directory\n");
}

TEST_F(MainRun, LuaCModuleUsesTheProgramsLuaApi) {
  // The module's folder goes in front of the search path, so that this tinymod is found before any
  // other. Its calls into Lua must resolve against the running program, or require raises an
  // error.
  dir.write("driveDemo.lua",
            "package.cpath = '" TARN_TINYMOD_DIR "/?.so;' .. package.cpath\n"
            "local m = require 'tinymod'\n"
            "assert(m.answer() == 42)\n");
  RunResult r = run();
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

// Lua 5.2 moved unpack into the table library and deprecated loadstring and module, so these
// globals depend on the compatibility options Lua was built with.
TEST_F(MainRun, LuaFiveOneCompatibilityFunctionsExist) {
  dir.write("driveDemo.lua",
            "local a, b = unpack({1, 2})\n"
            "assert(a == 1 and b == 2)\n"
            "assert(loadstring('return 3')() == 3)\n"
            "assert(type(module) == 'function')\n");
  RunResult r = run();
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

// Asking for help must never start the robot: no script runs, whatever else
// the command line says.
struct HelpCase {
  // Also becomes the end of the gtest name, so it may hold only letters, digits and underscores
  // and must be unique in its list.
  const char* name;
  std::vector<std::string> args;
  friend void PrintTo(const HelpCase& c, std::ostream* os) { *os << c.name; }
};

class HelpRequest : public ::testing::TestWithParam<HelpCase> {};

TEST_P(HelpRequest, PrintsTheUsageAndRunsNoScript) {
  TempDir dir;
  // The script leaves a trace when it runs: a missing ran.txt afterwards shows that it did not.
  // The marker file would otherwise select the simulator, so help has to win over that too.
  dir.write("driveDemo.lua", "io.open('ran.txt', 'w'):close()\n");
  dir.write("simulation_only.txt", "");
  RunResult r = run_program(TARN_EXECUTABLE, GetParam().args, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.rfind("Usage: tarn ", 0), 0u) << r.out;
  for (const char* flag : {"-s, --simulation", "-p, --playback", "-r, --recording", "-h, --help"}) {
    EXPECT_NE(r.out.find(flag), std::string::npos) << flag;
  }
  EXPECT_FALSE(dir.exists("ran.txt"));
  EXPECT_FALSE(dir.exists("error_log.txt"));
}

const HelpCase kHelpCases[] = {
    {"Short", {"-h"}},
    {"Long", {"--help"}},
    {"AfterSimulation", {"-s", "--help"}},
    {"BeforePlayback", {"-h", "-p"}},
};

INSTANTIATE_TEST_SUITE_P(Flags, HelpRequest, ::testing::ValuesIn(kHelpCases),
                         [](const ::testing::TestParamInfo<HelpCase>& info) { return info.param.name; });

// Which of the two settings a command line leads to: a plain run executes the
// script and ends; a simulator run runs it in the simulation thread, says
// "simulation end." and keeps its window open until it is ended by its id.
struct ModeCase {
  const char* name;
  std::vector<std::string> args;
  // What stands under the name simulation_only.txt before the start. A directory of that name
  // selects the simulator just as a file does.
  enum Marker { None, File, Directory } marker;
  bool simulator;
  friend void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }
};

class CommandLine : public ::testing::TestWithParam<ModeCase> {};

TEST_P(CommandLine, ChoosesTheRun) {
  const ModeCase& c = GetParam();
  TempDir dir;
  // Flushed: a simulator run is ended by its id, which drops buffered output.
  dir.write("driveDemo.lua", "io.write('plain') io.stdout:flush()\n");
  if (c.marker == ModeCase::File) dir.write("simulation_only.txt", "");
  if (c.marker == ModeCase::Directory) {
    ASSERT_EQ(mkdir(dir.file("simulation_only.txt").c_str(), 0700), 0);
  }
  TempDir home;
  // Set in the test process itself, for the child to inherit. The values stay set after the test,
  // and the next case overwrites them.
  setenv("HOME", home.path().c_str(), 1);
  setenv("XDG_CONFIG_HOME", home.file("config").c_str(), 1);
  // The window needs no display of its own here: nothing looks at it.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // Declared after both folders, so it is destroyed while they still exist.
  tarn_test::Spawned tarn(TARN_EXECUTABLE, c.args, dir.path());
  if (c.simulator) {
    // This line comes after the script has ended, so the script's flushed output has been written
    // by then.
    EXPECT_TRUE(tarn.waitForError("simulation end.\n", 10000)) << tarn.err();
    EXPECT_EQ(tarn.out(), "plain");
    EXPECT_EQ(tarn.waitExit(0), -1) << "a simulator run ends only when its window closes";
  } else {
    EXPECT_EQ(tarn.waitExit(10000), 0) << tarn.err();
    EXPECT_EQ(tarn.out(), "plain");
    EXPECT_EQ(tarn.err(), "");
  }
}

// The last mode flag decides: "-p -r" is a plain run, "-r --playback" a simulator run. The marker
// counts only without such a flag, as "-r" beside it gives a plain run. Flags must match whole and
// in case, so "-sp", "-s1", "--sim" and "--Simulation" are ignored like any unknown argument and
// leave the plain run.
INSTANTIATE_TEST_SUITE_P(
    Flags, CommandLine,
    ::testing::Values(
        ModeCase{"NoArguments", {}, ModeCase::None, false},
        ModeCase{"MarkerFile", {}, ModeCase::File, true},
        ModeCase{"MarkerDirectory", {}, ModeCase::Directory, true},
        ModeCase{"RecordingIgnoresMarker", {"-r"}, ModeCase::File, false},
        ModeCase{"PlaybackAlone", {"-p"}, ModeCase::None, true},
        ModeCase{"PlaybackThenRecording", {"-p", "-r"}, ModeCase::None, false},
        ModeCase{"RecordingThenPlayback", {"-r", "--playback"}, ModeCase::None, true},
        ModeCase{"SimulationShort", {"-s"}, ModeCase::None, true},
        ModeCase{"SimulationAfterRecording", {"--recording", "--simulation"}, ModeCase::None, true},
        ModeCase{"CapitalLongFlag", {"--Simulation"}, ModeCase::None, false},
        ModeCase{"ShortFlagsRunTogether", {"-sp"}, ModeCase::None, false},
        ModeCase{"TrailingCharacters", {"-s1"}, ModeCase::None, false},
        ModeCase{"ShortenedLongFlag", {"--sim"}, ModeCase::None, false},
        ModeCase{"UnknownArgumentIgnored", {"hello"}, ModeCase::None, false}),
    [](const ::testing::TestParamInfo<ModeCase>& info) { return info.param.name; });

}  // namespace
