#ifndef TARN_TESTS_FUZZ_SUPPORT_H
#define TARN_TESTS_FUZZ_SUPPORT_H

#include <cstdint>
#include <string>
#include <vector>

#include "SensorParameter.h"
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

// The simulated sensor's two parameter sets, as its "PP" reply gives them.
inline SensorParameter parameter_set(bool urg04) {
  SensorParameter p;
  if (urg04) {
    p.model = "MODL:URG-04LX(Sensor Maker Co. Ltd.)";
    p.distance_min = 20;
    p.distance_max = 5600;
    p.area_total = 1024;
    p.area_min = 44;
    p.area_max = 725;
    p.area_front = 384;
    p.scan_rpm = 600;
  } else {
    p.model = "MODL:UTM-30LX(Sensor Maker Co.,Ltd.)";
    p.distance_min = 23;
    p.distance_max = 60000;
    p.area_total = 1440;
    p.area_min = 0;
    p.area_max = 1080;
    p.area_front = 540;
    p.scan_rpm = 2400;
  }
  return p;
}

}  // namespace fuzz
}  // namespace tarn

#endif  // TARN_TESTS_FUZZ_SUPPORT_H
