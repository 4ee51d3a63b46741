#include "log.h"

#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

namespace tarn {
namespace {

struct LogState {
  std::mutex open_lock_;  // guards only the first opening, not the prints
  std::string file_name_ = "error_log.txt";
  std::FILE* file_ = nullptr;
};

LogState& log_state() {
  static LogState* state = new LogState;  // outlives every thread that logs
  return *state;
}

std::FILE* open_log_file() {
  LogState& s = log_state();
  std::lock_guard<std::mutex> guard(s.open_lock_);
  if (!s.file_) {
    s.file_ = std::fopen(s.file_name_.c_str(), "w");
  }
  return s.file_;
}

}  // namespace

int write_log(const char* format, ...) {
  std::FILE* file = open_log_file();
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  // Printed even when the file cannot be opened: a message dropped there
  // would reach nobody.
  std::vfprintf(stderr, format, args);
  va_end(args);
  int written = -1;
  if (file) {
    written = std::vfprintf(file, format, copy);
    std::fflush(file);
  }
  va_end(copy);
  return written;
}

void set_log_file(const char* file_name) {
  LogState& s = log_state();
  std::lock_guard<std::mutex> guard(s.open_lock_);
  s.file_name_ = file_name ? file_name : "";
}

bool file_exists(const char* path) {
  struct stat info;
  // lstat: the entry itself counts, also a symbolic link whose target is gone.
  return path && ::lstat(path, &info) == 0;
}

}  // namespace tarn
