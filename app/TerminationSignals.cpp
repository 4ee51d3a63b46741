/*
 * Carries termination signals from the signal handler into the Qt event loop: the handler writes
 * the signal number as one byte into a socket pair, and a notifier on the other end passes it to
 * the callback, outside the handler's narrow limits.
 */
#include "TerminationSignals.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <csignal>

namespace tarn {

namespace {

const int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The write end, for the handler; -1 while no instance is installed.
volatile std::sig_atomic_t signal_fd = -1;

void on_signal(int signal) {
  const int fd = signal_fd;
  if (fd < 0) return;
  const unsigned char number = static_cast<unsigned char>(signal);
  // Nothing to do when the pipe is full: a close is already on its way.
  const ssize_t written = ::write(fd, &number, 1);
  (void)written;
}

}  // namespace

struct TerminationSignals::Impl {
  int fds_[2] = {-1, -1};
  std::unique_ptr<QSocketNotifier> notifier_;
  std::function<void(int)> onSignal_;
};

TerminationSignals::TerminationSignals(std::function<void(int)> onSignal) : pImpl(std::make_unique<Impl>()) {
  Impl& d = *pImpl;
  d.onSignal_ = std::move(onSignal);
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, d.fds_) != 0) return;
  signal_fd = d.fds_[0];
  d.notifier_ = std::make_unique<QSocketNotifier>(d.fds_[1], QSocketNotifier::Read);
  QObject::connect(d.notifier_.get(), &QSocketNotifier::activated, [this] {
    unsigned char number = 0;
    // The socket is non-blocking, so the loop ends once it is empty instead of holding up the
    // event loop.
    while (::read(pImpl->fds_[1], &number, 1) == 1) {
      if (pImpl->onSignal_) pImpl->onSignal_(number);
    }
  });
  struct sigaction action {};
  action.sa_handler = &on_signal;
  sigemptyset(&action.sa_mask);
  // SA_RESETHAND brings back the default action after the first delivery, so a second SIGINT ends
  // the process even while a close is still waiting.
  action.sa_flags = SA_RESTART | SA_RESETHAND;
  for (int signal : kSignals) ::sigaction(signal, &action, nullptr);
}

TerminationSignals::~TerminationSignals() {
  // The handlers go before the descriptors are closed, and the notifier before the socket it
  // watches.
  for (int signal : kSignals) std::signal(signal, SIG_DFL);
  signal_fd = -1;
  pImpl->notifier_.reset();
  for (int fd : pImpl->fds_) {
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace tarn
