/*
 * Maps command-line words to option fields by exact comparison and passes over words it does not
 * know.
 */
#include "ProgramOptions.h"

#include <cstring>

#include "log.h"

namespace tarn {

void parse_arguments(ProgramOptions& options, int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (!arg) {
      continue;
    }
    if (!std::strcmp(arg, "-s") || !std::strcmp(arg, "--simulation")) {
      options.simulation_ = true;
    } else if (!std::strcmp(arg, "-p") || !std::strcmp(arg, "--playback")) {
      // Each mode flag overwrites the one before: "-r -p" leaves 2, "-p -r" leaves 1.
      options.monitor_ = 2;
    } else if (!std::strcmp(arg, "-r") || !std::strcmp(arg, "--recording")) {
      options.monitor_ = 1;
    }
  }
  if (options.monitor_ == 0 && file_exists("simulation_only.txt")) {
    options.simulation_ = true;
  }
}

}  // namespace tarn
