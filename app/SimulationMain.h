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

  // Safe from any thread, takes no lock: the running script raises an error
  // at its next Lua instruction or device exchange, a running event function
  // at its next instruction, the physics thread ends after the step it is
  // in, a delay that follows real time ends now and every later delay
  // returns at once, so run ends through its normal path.
  void requestStop();

  // os.exit from a script: keeps the first status, stops the run and
  // emits exitRequested. Safe from any thread.
  void requestExit(int status);

  // Whether the settings script or the user program failed (an error that a
  // stop request did not cause); its error has been reported.
  bool failed() const;
  // The status that os.exit asked for in one of the run's scripts, or -1.
  int exitStatus() const;

  // QThread::wait, then orders everything that run did before the caller's
  // next step. QThread::wait orders it too, but inside a library that thread
  // checkers cannot see into (when the thread has already ended, through a
  // lock they do not know).
  bool wait(unsigned long msec = ULONG_MAX);

  // The window reaches the engine through it.
  SimulationEngine engine;

 signals:
  // os.exit was called in one of the run's scripts, from whichever thread
  // ran it; the run is being stopped.
  void exitRequested(int status);

 protected:
  void run() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> pImpl;
};

}  // namespace tarn

#endif  // TARN_APP_SIMULATION_MAIN_H
