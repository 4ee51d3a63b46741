#ifndef TARN_LOG_H
#define TARN_LOG_H

namespace tarn {

// printf-style: writes the message to the standard error stream and to the log
// file ("error_log.txt" unless set_log_file chose another), which the first
// message opens (emptying an old one) and which stays open for the process.
// Returns the characters written to the log file, or -1 when it cannot be
// opened; then the message reaches the standard error stream only, and the
// next call tries the file again.
int write_log(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Replaces the name used when the log file is opened.
void set_log_file(const char* file_name);

// True when the path names an existing directory entry: a file, a directory,
// or a symbolic link (even one whose target is missing).
bool file_exists(const char* path);

}  // namespace tarn

#endif
