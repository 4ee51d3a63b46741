#ifndef TARN_TESTS_APP_SPAWN_SUPPORT_H
#define TARN_TESTS_APP_SPAWN_SUPPORT_H

#include <sys/types.h>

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
  bool waitForOutput(const std::string& text, int timeout_ms) const;
  bool waitForError(const std::string& text, int timeout_ms) const;

 private:
  TempDir capture_;
  pid_t pid_ = -1;
  bool ended_ = false;
};

}  // namespace tarn_test

#endif
