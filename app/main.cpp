#include <QApplication>
#include <cstdio>

#include "LuaHandler.h"
#include "ProgramOptions.h"
#include "SimulationWindow.h"
#include "TerminationSignals.h"
#include "ticks.h"

int main(int argc, char** argv) {
  // Sets the epoch: ticks counts from program start.
  tarn::ticks();
  tarn::ProgramOptions options;
  tarn::parse_arguments(options, argc, argv);
  // Asking for help must never start the robot.
  if (options.help_) {
    std::fputs(tarn::kUsage, stdout);
    return 0;
  }
  if (options.monitor_ != 2 && !options.simulation_) {
    return tarn::user_main(argc, argv);
  }
  QApplication application(argc, argv);
  int result = 0;
  {
    // Given the arguments that Qt left.
    tarn::SimulationWindow window(tarn::user_main, argc, argv);
    tarn::TerminationSignals termination([&window](int signal) { window.closeForSignal(signal); });
    window.show();
    application.exec();
    result = window.exitStatus();
  }
  return result;
}
