#ifndef TARN_TESTS_RUN_SUPPORT_H
#define TARN_TESTS_RUN_SUPPORT_H

#include <string>
#include <vector>

namespace tarn_test {

// A fresh directory under the system's temporary folder, removed with the
// object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  void write(const std::string& name, const std::string& content) const;
  std::string read(const std::string& name) const;
  bool exists(const std::string& name) const;

 private:
  std::string path_;
};

struct RunResult {
  int status = -1;  // exit code, or -1 when the program did not exit normally
  std::string err;  // everything it wrote to the standard error stream
  std::string out;
};

// Starts a program in the given working directory with no standard input,
// its two output streams written to the two files; returns its process id.
int spawn_program(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                  const std::string& out_path, const std::string& err_path);

// Runs a program in the given working directory with no standard input and
// waits for it (at most timeout_ms, then kills it).
RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::string& cwd, int timeout_ms = 20000);

}  // namespace tarn_test

#endif
