#include "log.h"

#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

namespace tarn {
namespace {

struct LogState {
  std::mutex open_lock;  // guards only the first opening, not the prints
  std::string file_name = "error_log.txt";
  std::FILE* file = nullptr;
};

LogState& log_state() {
  static LogState* state = new LogState;  // outlives every thread that logs
  return *state;
}

std::FILE* open_log_file() {
  LogState& s = log_state();
  std::lock_guard<std::mutex> guard(s.open_lock);
  if (!s.file) {
    s.file = std::fopen(s.file_name.c_str(), "w");
  }
  return s.file;
}

}  // namespace

int write_log(const char* format, ...) {
  std::FILE* file = open_log_file();
  if (!file) {
    return -1;
  }
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  std::vfprintf(stderr, format, args);
  va_end(args);
  const int written = std::vfprintf(file, format, copy);
  va_end(copy);
  std::fflush(file);
  return written;
}

void set_log_file(const char* file_name) {
  LogState& s = log_state();
  std::lock_guard<std::mutex> guard(s.open_lock);
  s.file_name = file_name ? file_name : "";
}

bool file_exists(const char* path) {
  struct stat info;
  return path && ::stat(path, &info) == 0;
}

}  // namespace tarn
