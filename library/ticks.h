#ifndef TARN_TICKS_H
#define TARN_TICKS_H

namespace tarn {

// Whole real milliseconds since the first call, which returns 0. Steady: it
// never goes back, whatever happens to the time of day. Stays at the largest
// int once that is reached (after about 24.8 days).
int ticks();

// ticks without the ceiling, in 32-bit two's complement: it wraps to the
// smallest int instead of standing still. For clocks that only feed
// differences (CycleTimer), which go on across the wrap.
int wrapping_ticks();

// A clock with an epoch of its own, set by its first call, wrapping like
// wrapping_ticks; it drives the simulated time of the physics thread, which
// only takes differences of it.
int engine_clock();

// Sleeps the calling thread for msec real milliseconds; msec <= 0 returns at
// once.
void real_delay(int msec);

// Test seam, never used by the program: moves every clock above on by msec
// (> 0), as if the process had run that much longer.
void shift_clocks_for_test(long long msec);

}  // namespace tarn

#endif
