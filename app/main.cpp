#include <QApplication>

#include "LuaHandler.h"
#include "ProgramOptions.h"
#include "SimulationWindow.h"
#include "ticks.h"

int main(int argc, char** argv) {
  // Sets the epoch: ticks counts from program start.
  tarn::ticks();
  tarn::ProgramOptions options;
  tarn::parse_arguments(options, argc, argv);
  if (options.monitor_ != 2 && !options.simulation_) {
    return tarn::user_main(argc, argv);
  }
  QApplication application(argc, argv);
  int result = 0;
  {
    // Given the arguments that Qt left.
    tarn::SimulationWindow window(tarn::user_main, argc, argv);
    window.show();
    result = application.exec();
  }
  return result;
}
