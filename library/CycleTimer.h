#ifndef TARN_CYCLE_TIMER_H
#define TARN_CYCLE_TIMER_H

#include <memory>

namespace tarn {

// Paces a loop in real milliseconds (wrapping_ticks, so it goes on past 24.8
// days): tells it how long to wait so that each pass starts one cycle after
// the previous one. The cycle is 16 ms (60 cycles per second) at
// construction; the schedule starts with the first waitMsec, reset or late
// non-strict toNextCycleMsec.
class CycleTimer {
 public:
  CycleTimer();
  ~CycleTimer();
  CycleTimer(const CycleTimer&) = delete;
  CycleTimer& operator=(const CycleTimer&) = delete;

  // Milliseconds to wait before the next pass; moves the schedule on by one
  // cycle. A late caller gets 0: in strict mode the schedule stays, so it
  // gets 0 until it has caught up; otherwise the schedule restarts from the
  // late call.
  unsigned int waitMsec();
  // Milliseconds left in the cycle in progress, negative when late. A late
  // non-strict call restarts the schedule now.
  int toNextCycleMsec();
  void reset();
  void setStrictCycle(bool strict);
  // 0 cycles per second gives the longest cycle, 4294967295 ms; any other
  // value 1000 / fps ms, but at least 1. cycleFps converts back the same way.
  void setCycleFps(unsigned int fps);
  unsigned int cycleFps() const;
  // Unchecked: a cycle of 0 is accepted.
  void setCycleMsec(unsigned int msec);
  unsigned int cycleMsec() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> pImpl;
};

}  // namespace tarn

#endif
