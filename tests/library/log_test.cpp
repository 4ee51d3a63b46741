/*
 * Checks the process-wide log by pointing it at a path in a scratch directory, writing while the
 * standard error stream is captured, and comparing both outputs. The path has to be set before the
 * first message, since that message opens the file. The run-mode cases likewise need a process
 * where nothing has been set yet, and check that first in SetUp. The file_exists cases share no
 * process state and work on a directory of their own.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "MonitorModeHolder.h"
#include "log.h"
#include "process_state.h"
#include "run_support.h"

namespace {

using tarn_test::TempDir;

// The log file is process-wide and stays open from the first message on;
// each case runs in its own process.
class Log : public ::testing::Test {
 protected:
  void SetUp() override { tarn_test::claim_once("The log file (the first message opens it for good)"); }
  TempDir dir;
};

TEST_F(Log, FirstMessageEmptiesAnOldFileAndLaterOnesAppend) {
  // The old text must be in place before the first message, because emptying happens when the file
  // is opened. Had the file been opened for appending, this line would still head the text read
  // back below.
  dir.write("error_log.txt", "left by an earlier run\n");
  tarn::set_log_file(dir.file("error_log.txt").c_str());
  ::testing::internal::CaptureStderr();
  // The return value counts the characters of the formatted message: "first 1\n" has 8, newline
  // included.
  EXPECT_EQ(tarn::write_log("first %d\n", 1), 8);
  EXPECT_EQ(tarn::write_log("%s", "second\n"), 7);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "first 1\nsecond\n");
  EXPECT_EQ(dir.read("error_log.txt"), "first 1\nsecond\n");
}

// A failing script must not end without a word: the message still reaches
// the standard error stream.
TEST_F(Log, UnopenableFileStillPrintsTheMessageAndRetries) {
  // A directory at the log's path makes opening it for writing fail whatever rights the user has,
  // which a read-only file would not do for root.
  ASSERT_EQ(mkdir(dir.file("error_log.txt").c_str(), 0700), 0);
  tarn::set_log_file(dir.file("error_log.txt").c_str());
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(tarn::write_log("not in the file %d\n", 1), -1);
  EXPECT_EQ(tarn::write_log("%s", "nor this\n"), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "not in the file 1\nnor this\n");

  // The path becomes usable again without another set_log_file, so the success below comes from
  // write_log trying to open it once more.
  ASSERT_EQ(rmdir(dir.file("error_log.txt").c_str()), 0);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(tarn::write_log("kept\n"), 5);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "kept\n");
  EXPECT_EQ(dir.read("error_log.txt"), "kept\n");
}

TEST_F(Log, TwoThreadsOpeningAtOnceLoseNoMessage) {
  tarn::set_log_file(dir.file("error_log.txt").c_str());
  ::testing::internal::CaptureStderr();
  // The threads spin on this flag until all four exist, which brings their first messages, and so
  // the opening of the file, close together.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&go, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 25; ++i) tarn::write_log("thread %d line %02d\n", t, i);
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  ::testing::internal::GetCapturedStderr();
  const std::string log = dir.read("error_log.txt");
  // One line is 17 characters, and %02d keeps that length for every i, so the file must hold 4 *
  // 25 * 17 = 1700 bytes. A second opening that emptied the file would leave fewer.
  EXPECT_EQ(log.size(), 4u * 25u * std::string("thread 0 line 00\n").size());
  for (int t = 0; t < 4; ++t) {
    EXPECT_NE(log.find("thread " + std::to_string(t) + " line 24\n"), std::string::npos);
  }
}

TEST(FileExists, SeesFilesAndDirectoriesOnly) {
  TempDir dir;
  dir.write("file", "");
  ASSERT_EQ(mkdir(dir.file("simulation_only.txt").c_str(), 0700), 0);
  EXPECT_TRUE(tarn::file_exists(dir.file("file").c_str()));
  EXPECT_TRUE(tarn::file_exists(dir.file("simulation_only.txt").c_str()));
  EXPECT_FALSE(tarn::file_exists(dir.file("missing").c_str()));
  EXPECT_FALSE(tarn::file_exists(""));
}

// The marker is an entry in the directory, whatever it points at.
TEST(FileExists, SeesASymbolicLinkWhoseTargetIsGone) {
  TempDir dir;
  // The target is never created, so a check that followed the link would report nothing here.
  ASSERT_EQ(symlink(dir.file("gone").c_str(), dir.file("simulation_only.txt").c_str()), 0);
  EXPECT_TRUE(tarn::file_exists(dir.file("simulation_only.txt").c_str()));
  EXPECT_FALSE(tarn::file_exists(dir.file("gone").c_str()));
}

struct ModeCase {
  const char* name;
  std::vector<tarn::MonitorMode> sets;
  tarn::MonitorMode expected;
  friend void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }
};

// The run mode keeps the first non-zero value set in the process.
class RunMode : public ::testing::TestWithParam<ModeCase> {
 protected:
  void SetUp() override {
    tarn_test::require_fresh(tarn::MonitorModeHolder::object()->mode() == tarn::Unspecified,
                             "The run mode (set once per process)");
  }
};

TEST_P(RunMode, FirstNonZeroModeStays) {
  tarn::MonitorModeHolder* holder = tarn::MonitorModeHolder::object();
  EXPECT_EQ(holder->mode(), tarn::Unspecified);
  // The modes go in one after another: Simulation then Playback ends as Simulation, while
  // Unspecified, being zero, leaves the place free for Playback.
  for (tarn::MonitorMode m : GetParam().sets) holder->setMode(m);
  EXPECT_EQ(tarn::MonitorModeHolder::object()->mode(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, RunMode,
    ::testing::Values(ModeCase{"Nothing", {}, tarn::Unspecified},
                      ModeCase{"SimulationThenPlayback", {tarn::Simulation, tarn::Playback}, tarn::Simulation},
                      ModeCase{"ZeroThenPlayback", {tarn::Unspecified, tarn::Playback}, tarn::Playback}),
    [](const ::testing::TestParamInfo<ModeCase>& info) { return info.param.name; });

}  // namespace
