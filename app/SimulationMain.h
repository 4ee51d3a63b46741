#ifndef TARN_APP_SIMULATION_MAIN_H
#define TARN_APP_SIMULATION_MAIN_H

#include <QThread>
#include <climits>
#include <memory>

#include "SimulationEngine.h"

namespace tarn {

// The thread that carries a simulation from start to end: the settings
// script, the physics thread's start, the user program, the physics thread's
// stop. Its owner stops and waits for it before destroying it.
class SimulationMain : public QThread {
  Q_OBJECT

 public:
  using UserProgram = int (*)(int, char**);

  // Starts nothing.
  SimulationMain(UserProgram program, int argc, char** argv);
  // Neither stops nor waits for the thread.
  ~SimulationMain() override;

  // Safe from any thread: the running script raises an error at its next Lua
  // instruction, and every later delay returns at once, so run ends through
  // its normal path.
  void requestStop();

  // QThread::wait, then orders everything that run did before the caller's
  // next step. QThread::wait orders it too, but inside a library that thread
  // checkers cannot see into (when the thread has already ended, through a
  // lock they do not know).
  bool wait(unsigned long msec = ULONG_MAX);

  // The window reaches the engine through it.
  SimulationEngine engine;

 protected:
  void run() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> pImpl;
};

}  // namespace tarn

#endif  // TARN_APP_SIMULATION_MAIN_H
