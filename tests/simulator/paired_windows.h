#ifndef TARN_TESTS_SIMULATOR_PAIRED_WINDOWS_H
#define TARN_TESTS_SIMULATOR_PAIRED_WINDOWS_H

// What the engine-beside-plain-ODE benchmarks share: both loops on one
// processor, and the median of paired windows. Two processors of a shared
// host may differ in speed by a fifth from run to run, and a burst of the
// host's other work moves one window's ratio but not the median.

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <vector>

namespace tarn_test {

// The `which`-th processor this process may run on, or -1.
inline int allowed_cpu(int which) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return -1;
  for (int cpu = 0, seen = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set) && seen++ == which) return cpu;
  }
  return -1;
}

inline void pin_thread(pthread_t thread, int cpu) {
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(thread, sizeof set, &set);
}

inline void pin_this_thread(int cpu) { pin_thread(pthread_self(), cpu); }

// Pins a running thread for as long as it lives, then gives it back the
// processors it had, so that later benchmarks of the same run are not bound.
class ScopedPin {
 public:
  ScopedPin(pthread_t thread, int cpu) : thread_(thread) {
    CPU_ZERO(&before_);
    saved_ = pthread_getaffinity_np(thread_, sizeof before_, &before_) == 0;
    pin_thread(thread_, cpu);
  }
  ~ScopedPin() {
    if (saved_) pthread_setaffinity_np(thread_, sizeof before_, &before_);
  }
  ScopedPin(const ScopedPin&) = delete;
  ScopedPin& operator=(const ScopedPin&) = delete;

 private:
  pthread_t thread_;
  cpu_set_t before_;
  bool saved_ = false;
};

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t half = v.size() / 2;
  return v.size() % 2 ? v[half] : (v[half - 1] + v[half]) / 2;
}

}  // namespace tarn_test

#endif  // TARN_TESTS_SIMULATOR_PAIRED_WINDOWS_H
