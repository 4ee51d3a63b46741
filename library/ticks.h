#ifndef TARN_TICKS_H
#define TARN_TICKS_H

namespace tarn {

// Whole real milliseconds since the first call, which returns 0. Steady: it
// never goes back, whatever happens to the time of day. Stays at the largest
// int once that is reached (after about 24.8 days).
int ticks();

// The same clock with an epoch of its own, set by its first call; it drives
// the simulated time of the physics thread.
int engine_clock();

// Sleeps the calling thread for msec real milliseconds; msec <= 0 returns at
// once.
void real_delay(int msec);

}  // namespace tarn

#endif
