#ifndef TARN_TESTS_FUZZ_SUPPORT_H
#define TARN_TESTS_FUZZ_SUPPORT_H

#include <cstdint>
#include <string>
#include <vector>

#include "log.h"

namespace tarn {
namespace fuzz {

// Check-sum failures go to the log; a fuzzer would otherwise grow a file in
// the working directory at every input. Their copy on the standard error
// stream stays, so that a sanitizer's report is never lost with it.
inline void quiet_log() {
  static bool done = false;
  if (!done) {
    set_log_file("/dev/null");
    done = true;
  }
}

inline std::string bytes_of(const std::uint8_t* data, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

}  // namespace fuzz
}  // namespace tarn

#endif  // TARN_TESTS_FUZZ_SUPPORT_H
