#ifndef TARN_TESTS_APP_SPAWN_SUPPORT_H
#define TARN_TESTS_APP_SPAWN_SUPPORT_H

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "run_support.h"

namespace tarn_test {

// A program started in the background with no standard input and its output
// captured; ended by its id if it is still running when the object goes.
class Spawned {
 public:
  Spawned(const std::string& program, const std::vector<std::string>& args, const std::string& cwd);
  ~Spawned();
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;

  pid_t pid() const { return pid_; }
  std::string out() const { return capture_.read("out"); }
  std::string err() const { return capture_.read("err"); }

  // The exit status, or -1 when it has not ended normally within the time.
  int waitExit(int timeout_ms);
  // True once the process has ended; it is left for waitExit to reap.
  bool exited() const;
  bool waitForOutput(const std::string& text, int timeout_ms) const;
  bool waitForError(const std::string& text, int timeout_ms) const;

 private:
  TempDir capture_;
  pid_t pid_ = -1;
  bool ended_ = false;
};

// The id of the process's visible window named "Simulator", searched for
// again every 100 ms until timeout_ms have passed: xdotool's own waiting
// search has been seen to miss a window mapped and named for seconds (2 of
// about 300 starts, under load). Empty when none came.
std::string find_simulator_window(pid_t pid, const std::string& cwd, int timeout_ms);

// An Xvfb of the caller's own, made the DISPLAY of this process and of what it
// starts: tests that run at the same time would take each other's keyboard
// focus on a shared display.
class OwnDisplay {
 public:
  OwnDisplay();
  // Empty when Xvfb is missing or did not start.
  const std::string& name() const { return name_; }
  // Whether the server still runs, and what it printed: for failure
  // messages.
  std::string state() const;

 private:
  TempDir dir_;
  std::unique_ptr<Spawned> server_;
  std::string name_;
};

}  // namespace tarn_test

#endif
