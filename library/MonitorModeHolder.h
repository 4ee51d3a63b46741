#ifndef TARN_MONITOR_MODE_HOLDER_H
#define TARN_MONITOR_MODE_HOLDER_H

#include <memory>

namespace tarn {

// The process-wide run mode: 0 and 1 reach real devices, 2 simulated ones,
// 3 none.
enum MonitorMode {
  Unspecified = 0,
  Recording = 1,
  Simulation = 2,
  Playback = 3,
};

class MonitorModeHolder {
 public:
  static MonitorModeHolder* object();

  // Stores the mode only while the stored one is still Unspecified, so the
  // first non-zero mode stays for the rest of the process.
  void setMode(MonitorMode mode);
  MonitorMode mode() const;

 private:
  MonitorModeHolder();
  ~MonitorModeHolder();
  MonitorModeHolder(const MonitorModeHolder&) = delete;
  MonitorModeHolder& operator=(const MonitorModeHolder&) = delete;

  struct Impl;
  std::unique_ptr<Impl> pImpl;
};

}  // namespace tarn

#endif
