#ifndef TARN_TESTS_PROCESS_STATE_H
#define TARN_TESTS_PROCESS_STATE_H

#include <stdexcept>
#include <string>

// The program's process-wide services (the engine and its physics thread, the
// Lua state and the classes registered in it, the device manager's ports, the
// drive controller's listener, the log file, the camera, the run mode, the
// clocks) are set up or used up once per process. CTest runs every case in a
// process of its own (gtest_discover_tests, cmake/TarnTargets.cmake); a binary
// run whole, with --gtest_repeat or in a debugger runs them all in one. A case
// that finds such a service used up by an earlier case fails at once with the
// way to run it alone, instead of waiting out a time-out or misleading.
namespace tarn_test {

// What require_fresh and claim_once throw: the case ends at once, whether in
// SetUp, a fixture's constructor or the test body.
class SpentProcessState : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws when fresh is false and an earlier case ran in this process: `what`
// is already used up.
void require_fresh(bool fresh, const std::string& what);

// For state that shows no sign of its use: the first case of the process that
// claims `what` has it; a claim from any later case (a repeat of the same one
// included) throws, naming the case that had it.
void claim_once(const std::string& what);

// Records, without a check, that the running case used up `what` (a fixture
// that ends the engine in every case, also in those that never need it):
// later claims fail.
void use_up(const std::string& what);

}  // namespace tarn_test

#endif  // TARN_TESTS_PROCESS_STATE_H
