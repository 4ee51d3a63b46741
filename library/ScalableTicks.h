#ifndef TARN_SCALABLE_TICKS_H
#define TARN_SCALABLE_TICKS_H

#include <functional>
#include <memory>

namespace tarn {

// A millisecond clock that can be paused, resumed, doubled and halved. It
// counts the milliseconds of a source clock (ticks at construction) scaled by
// a rate. It starts paused at 0 with rate 1. Not locked: its owner serialises
// the calls.
class ScalableTicks {
 public:
  using TicksFunction = std::function<int()>;

  ScalableTicks();
  ~ScalableTicks();
  ScalableTicks(const ScalableTicks&) = delete;
  ScalableTicks& operator=(const ScalableTicks&) = delete;

  // Replaces the source; the start of the current stretch stays, so switch
  // sources while paused. An empty function is ignored.
  void setTicksFunction(TicksFunction fn);

  // Scaled milliseconds so far; stays at the int limits instead of wrapping.
  int ticks() const;

  // Runs the clock. On a paused clock it resumes at the rate it had; on a
  // running one it returns to rate 1.
  void play();
  void pause();
  // Runs the clock from now without counting the stretch in progress.
  void start();
  // Double and halve the rate, without limit.
  void moreFaster();
  void moreSlower();

 private:
  struct Impl;
  std::unique_ptr<Impl> pImpl;
};

}  // namespace tarn

#endif
