#ifndef TARN_APP_SIMULATION_WINDOW_H
#define TARN_APP_SIMULATION_WINDOW_H

#include <QMainWindow>
#include <memory>

#include "ui_SimulationWindow.h"

namespace tarn {

// The simulator's main window: the 3D view, the time-control window, the
// simulation thread and the 20 ms redraw. Its construction sets the run mode
// and starts the simulation thread; closing it shuts the simulation down.
class SimulationWindow : public QMainWindow, private Ui::SimulationWindowForm {
  Q_OBJECT

 public:
  using UserProgram = int (*)(int, char**);

  SimulationWindow(UserProgram program, int argc, char** argv);
  ~SimulationWindow() override;

  // The status the process ends with once the window has closed: 128 plus
  // the signal that closed it, else the status os.exit asked for, else 1
  // when the settings script or the robot program failed, else 0.
  int exitStatus() const;
  // The window's close path, for a termination signal.
  void closeForSignal(int signal);

 private slots:
  void quitHandler();
  void closeEvent(QCloseEvent* event) override;
  void playPressed();
  void pausePressed();
  void moreFasterPressed();
  void moreSlowerPressed();
  void redraw();
  void aboutApplication();
  void ticksControlClosed();
  void ticksControlChecked(bool checked);

 private:
  struct Impl;
  std::unique_ptr<Impl> pImpl;
};

}  // namespace tarn

#endif  // TARN_APP_SIMULATION_WINDOW_H
