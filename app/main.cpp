#include <cstdio>

#include "LuaHandler.h"
#include "ProgramOptions.h"
#include "ticks.h"

int main(int argc, char** argv) {
  // Sets the epoch: ticks counts from program start.
  tarn::ticks();
  tarn::ProgramOptions options;
  tarn::parse_arguments(options, argc, argv);
  if (options.monitor_ != 2 && !options.simulation_) {
    return tarn::user_main(argc, argv);
  }
  std::fprintf(stderr, "the simulator is not part of this build; run without -s, -p and simulation_only.txt\n");
  return 2;
}
