#ifndef TARN_SYSTEM_DELAY_H
#define TARN_SYSTEM_DELAY_H

namespace tarn {

// Pauses the calling thread for msec milliseconds: simulated milliseconds in a
// simulation run, real ones otherwise.
void delay(int msec);

// Ends every real-time pause of delay now and makes later ones return at
// once; safe from any thread. For the simulator's close: a settings script
// or a playback run may be pausing for minutes.
void end_real_time_delays();

}  // namespace tarn

#endif
