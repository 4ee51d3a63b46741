/*
 * Turns the command line into a ProgramOptions record and holds the help text; flags and the
 * marker file only set fields, and the caller weighs them against each other.
 */
#include "ProgramOptions.h"

#include <cstring>

#include "log.h"

namespace tarn {

// The header's extern declaration must come first: a const array at namespace scope would
// otherwise be private to this file.
const char kUsage[] =
    "Usage: tarn [-s | --simulation] [-p | --playback] [-r | --recording] [-h | --help]\n"
    "Runs the robot program driveDemo.lua from the working directory.\n"
    "\n"
    "  -s, --simulation  simulator run\n"
    "  -p, --playback    simulator run with no devices (connecting fails)\n"
    "  -r, --recording   plain run; turns off the marker-file test\n"
    "  -h, --help        print this help and exit, running nothing\n"
    "\n"
    "Between -p and -r the last one given wins; -s wins over both. With no mode\n"
    "flag, a file or directory named simulation_only.txt in the working directory\n"
    "asks for a simulator run. Other arguments are ignored. Without -s or -p the\n"
    "program drives the real devices.\n";

void parse_arguments(ProgramOptions& options, int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (!arg) {
      continue;
    }
    if (!std::strcmp(arg, "-s") || !std::strcmp(arg, "--simulation")) {
      options.simulation_ = true;
    } else if (!std::strcmp(arg, "-p") || !std::strcmp(arg, "--playback")) {
      options.monitor_ = 2;
    } else if (!std::strcmp(arg, "-r") || !std::strcmp(arg, "--recording")) {
      options.monitor_ = 1;
    } else if (!std::strcmp(arg, "-h") || !std::strcmp(arg, "--help")) {
      options.help_ = true;
    }
  }
  // Only the -p and -r flags set monitor_, so either one turns this test off: "-p -r" ends with 1
  // and skips it, while "-s" alone still makes it.
  if (options.monitor_ == 0 && file_exists("simulation_only.txt")) {
    options.simulation_ = true;
  }
}

}  // namespace tarn
