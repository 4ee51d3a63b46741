#include <gtest/gtest.h>

#include <QCoreApplication>
#include <cstdio>
#include <map>
#include <string>
#include <utility>

#include "process_state.h"

namespace tarn_test {
namespace {

std::string program_name = "the test binary";

// Counts the cases this process has started: a claim belongs to one of them,
// and a repeat of a case is another one.
int started_cases = 0;

// Every claim of the process: what, and the case (its number and name) that has it.
std::map<std::string, std::pair<int, std::string>>& claims() {
  static std::map<std::string, std::pair<int, std::string>> all;
  return all;
}

std::string current_case() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return info ? std::string(info->test_suite_name()) + "." + info->name() : std::string();
}

std::string how_to_run_alone(const std::string& name) {
  return "Each case of this binary runs in a process of its own, as CTest runs them. Run this one alone: "
         "ctest -R '" +
         name + "' in the build directory, or " + program_name + " --gtest_filter='" + name + "'.";
}

[[noreturn]] void spent(const std::string& what, const std::string& by) {
  throw SpentProcessState(what + ": process-wide, and already used up in this process by " + by + ". " +
                          how_to_run_alone(current_case()));
}

// A run of several cases in one process that had failures says how to run
// each alone: a case that passes so was failed by another one's state.
class OneProcessNote : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override { ++started_cases; }
  void OnTestProgramEnd(const ::testing::UnitTest& unit) override {
    if (started_cases > 1 && unit.failed_test_count() > 0) {
      std::printf(
          "Note: these %d cases ran in one process. Each case of this binary runs in a process of its own "
          "under CTest (ctest -R NAME in the build directory, or %s --gtest_filter=NAME); a failure that "
          "goes away so came from process-wide state that an earlier case had used up.\n",
          started_cases, program_name.c_str());
    }
  }
};

}  // namespace

void require_fresh(bool fresh, const std::string& what) {
  // In the first case of the process the state cannot be spent: a fault of
  // the program, which the case's own checks report.
  if (!fresh && started_cases > 1) spent(what, "an earlier case");
}

void claim_once(const std::string& what) {
  const auto found = claims().find(what);
  if (found != claims().end() && found->second.first != started_cases) {
    spent(what, found->second.second);
  }
  use_up(what);
}

void use_up(const std::string& what) {
  claims().emplace(what, std::make_pair(started_cases, current_case()));
}

}  // namespace tarn_test

// Qt's host lookup and socket classes want an application object; the tests
// never run its event loop.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc > 0) tarn_test::program_name = argv[0];
  ::testing::UnitTest::GetInstance()->listeners().Append(new tarn_test::OneProcessNote);
  QCoreApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
