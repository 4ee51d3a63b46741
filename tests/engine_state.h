#ifndef TARN_TESTS_ENGINE_STATE_H
#define TARN_TESTS_ENGINE_STATE_H

#include <string>

#include "SimulationEngine.h"
#include "process_state.h"

namespace tarn_test {

// The physics thread runs once per process: after terminate no start makes a
// step, so a case that starts the engine claims it first. An engine that
// has already stepped, whoever ran it, is used up as well.
inline void claim_engine() {
  const int ticks = tarn::SimulationEngine().ticks();
  require_fresh(ticks == 0, "The simulation engine (it has run " + std::to_string(ticks) + " ms)");
  claim_once("The simulation engine");
}

// After a terminate in a case that did not claim the engine.
inline void engine_used_up() { use_up("The simulation engine"); }

}  // namespace tarn_test

#endif  // TARN_TESTS_ENGINE_STATE_H
