/*
 * Runs helper programs in the background for the tests and watches them by polling. A Spawned
 * sends its child's output to files, which the wait functions read again until the text appears or
 * time runs out. Reaping the child is recorded in ended_, which keeps the destructor from
 * signalling an id that is no longer its own. OwnDisplay builds on this to start an Xvfb and must
 * exist before the programs that are to inherit its DISPLAY.
 */
#include "spawn_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace tarn_test {

namespace {

using Clock = std::chrono::steady_clock;

// The whole text is read afresh each time, so a match split over two writes is still found. The
// read after the loop catches text that came during the last sleep and gives a timeout of 0 one
// look.
template <typename Read>
bool wait_for_text(Read read, const std::string& text, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Clock::now() < deadline) {
    if (read().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return read().find(text) != std::string::npos;
}

}  // namespace

Spawned::Spawned(const std::string& program, const std::vector<std::string>& args, const std::string& cwd) {
  const std::string out_path = capture_.file("out");
  const std::string err_path = capture_.file("err");
  pid_ = spawn_program(program, args, cwd, out_path, err_path);
}

Spawned::~Spawned() {
  // An id of -1 or 0 must not reach kill, which would signal every process it may or the caller's
  // own group.
  if (pid_ <= 0 || ended_) return;
  // Asked first, so that a display server removes its socket and lock file.
  kill(pid_, SIGTERM);
  // -1 also comes back when the child died of the SIGTERM; ended_ tells that apart from a timeout,
  // so only a child still unreaped gets SIGKILL.
  if (waitExit(2000) == -1 && !ended_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

int Spawned::waitExit(int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int status = 0;
    // Success here reaps the child, and its status is not kept: read it from the first call that
    // returns it.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      ended_ = true;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (Clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool Spawned::exited() const {
  if (ended_) return true;
  siginfo_t info{};
  // WNOWAIT leaves the child to be reaped later. waitid also returns 0 when nothing has ended, and
  // si_pid then stays 0, hence the comparison.
  return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid_;
}

bool Spawned::waitForOutput(const std::string& text, int timeout_ms) const {
  return wait_for_text([this] { return out(); }, text, timeout_ms);
}

bool Spawned::waitForError(const std::string& text, int timeout_ms) const {
  return wait_for_text([this] { return err(); }, text, timeout_ms);
}

OwnDisplay::OwnDisplay() {
  const char xvfb[] = "/usr/bin/Xvfb";
  if (access(xvfb, X_OK) != 0) return;
  // -noreset: by default the server resets when its last running client
  // leaves and drops every connection still in its setup; a window search
  // that ended just as the program connected made the program's start fail.
  server_ = std::make_unique<Spawned>(xvfb,
                                      std::vector<std::string>{"-displayfd", "1", "-noreset", "-screen", "0",
                                                               "1280x1024x24", "-nolisten", "tcp"},
                                      dir_.path());
  // With -displayfd 1 the server writes its display number and a newline to standard output once
  // it is ready. Waiting for the newline ensures the number is complete: "7\n" becomes ":7".
  if (!server_->waitForOutput("\n", 10000)) return;
  const std::string out = server_->out();
  name_ = ":" + out.substr(0, out.find('\n'));
  setenv("DISPLAY", name_.c_str(), 1);
}

std::string OwnDisplay::state() const {
  if (!server_) return "no Xvfb was started";
  std::string text = "display " + (name_.empty() ? std::string("(none)") : name_) + ", Xvfb " +
                     std::to_string(server_->pid()) + (server_->exited() ? " has ended" : " runs");
  const std::string err = server_->err();
  if (!err.empty()) text += "; Xvfb said: " + err;
  return text;
}

std::string find_simulator_window(pid_t pid, const std::string& cwd, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // The search runs at least once, even with a timeout of 0. xdotool prints one id per line, and
  // the first is taken.
  do {
    const RunResult r = run_program(
        "/usr/bin/xdotool",
        {"search", "--onlyvisible", "--pid", std::to_string(pid), "--name", "^Simulator$"}, cwd, 3000);
    if (!r.out.empty()) return r.out.substr(0, r.out.find('\n'));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (std::chrono::steady_clock::now() < deadline);
  return std::string();
}

}  // namespace tarn_test
