#ifndef TARN_SYSTEM_DELAY_H
#define TARN_SYSTEM_DELAY_H

namespace tarn {

// Pauses the calling thread for msec milliseconds: simulated milliseconds in a
// simulation run, real ones otherwise.
void delay(int msec);

}  // namespace tarn

#endif
