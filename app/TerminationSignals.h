#ifndef TARN_APP_TERMINATION_SIGNALS_H
#define TARN_APP_TERMINATION_SIGNALS_H

#include <functional>
#include <memory>

namespace tarn {

// In a simulator run, SIGINT, SIGTERM and SIGHUP reach the GUI thread as a
// call of onSignal with the signal's number, through the event loop: a
// signal handler may do next to nothing, and the window's close path must
// run in the GUI thread. A second signal of the same kind takes its default
// action (a user pressing Ctrl+C again wants out at once).
class TerminationSignals {
 public:
  explicit TerminationSignals(std::function<void(int)> onSignal);
  // Restores the default actions.
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> pImpl;
};

}  // namespace tarn

#endif  // TARN_APP_TERMINATION_SIGNALS_H
