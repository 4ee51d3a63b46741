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
