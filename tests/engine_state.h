#ifndef TARN_TESTS_ENGINE_STATE_H
#define TARN_TESTS_ENGINE_STATE_H

#include <string>

#include "SimulationEngine.h"
#include "process_state.h"

namespace tarn_test {

// The physics thread runs once per process: after a terminate (or a stop
// request) no start makes a step, and an engine that has stepped no longer
// starts at tick 0. A case that starts the engine checks for both first.
inline void claim_engine() {
  const int ticks = tarn::SimulationEngine().ticks();
  require_fresh(!tarn::SimulationEngine::stopRequested(), "The simulation engine (terminated)");
  require_fresh(ticks == 0, "The simulation engine (it has run " + std::to_string(ticks) + " ms)");
}

}  // namespace tarn_test

#endif  // TARN_TESTS_ENGINE_STATE_H
