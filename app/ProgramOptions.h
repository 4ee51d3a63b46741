#ifndef TARN_PROGRAM_OPTIONS_H
#define TARN_PROGRAM_OPTIONS_H

namespace tarn {

// What the command line asked for. monitor_ has numbers of its own:
// 0 none, 1 recording ("-r"), 2 playback ("-p").
struct ProgramOptions {
  bool simulation_ = false;
  int monitor_ = 0;
  // "-h" or "--help": print the usage and run nothing.
  bool help_ = false;

  ProgramOptions() = default;
};

// Fills the record from the arguments after the program name; it only ever
// sets fields. With no mode flag, an entry "simulation_only.txt" in the
// working directory asks for a simulation.
void parse_arguments(ProgramOptions& options, int argc, char** argv);

// What "-h" and "--help" print.
extern const char kUsage[];

}  // namespace tarn

#endif
