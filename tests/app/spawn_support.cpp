#include "spawn_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace tarn_test {

namespace {

using Clock = std::chrono::steady_clock;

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
  if (pid_ <= 0 || ended_) return;
  // Asked first, so that a display server removes its socket and lock file.
  kill(pid_, SIGTERM);
  if (waitExit(2000) == -1 && !ended_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

int Spawned::waitExit(int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int status = 0;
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
  return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid_;
}

bool Spawned::waitForOutput(const std::string& text, int timeout_ms) const {
  return wait_for_text([this] { return out(); }, text, timeout_ms);
}

bool Spawned::waitForError(const std::string& text, int timeout_ms) const {
  return wait_for_text([this] { return err(); }, text, timeout_ms);
}

namespace {

// The id of the process that listens on the display's abstract socket (the
// one X clients on Linux try first), or -1 when none does.
pid_t display_server_pid(int number) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
  std::memcpy(address.sun_path + 1, path.data(), path.size());
  const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
  pid_t pid = -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
    ucred peer{};
    socklen_t size = sizeof(peer);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0) pid = peer.pid;
  }
  close(fd);
  return pid;
}

}  // namespace

OwnDisplay::OwnDisplay() {
  const char xvfb[] = "/usr/bin/Xvfb";
  if (access(xvfb, X_OK) != 0) return;
  // A number of the process's own rather than the lowest free one, which is
  // the number that another test's server has just given up: a program once
  // failed to connect to a display taken that way (CI, under load). A number
  // in use makes Xvfb exit at once; the next try takes another.
  for (int attempt = 0; attempt < 20 && name_.empty(); ++attempt) {
    const int number = 1000 + static_cast<int>((getpid() * 37L + attempt * 1009L) % 30000);
    server_.reset();
    server_ = std::make_unique<Spawned>(
        xvfb,
        std::vector<std::string>{":" + std::to_string(number), "-displayfd", "1", "-screen", "0",
                                 "1280x1024x24", "-nolisten", "tcp"},
        dir_.path());
    // Ready once it writes its number; gone when the number was taken.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (server_->out().find('\n') == std::string::npos && !server_->exited() && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (server_->out().find('\n') == std::string::npos) continue;
    // The display must be this server's and take connections.
    if (display_server_pid(number) != server_->pid()) continue;
    number_ = number;
    name_ = ":" + std::to_string(number);
  }
  if (!name_.empty()) setenv("DISPLAY", name_.c_str(), 1);
}

std::string OwnDisplay::state() const {
  if (!server_) return "no Xvfb was started";
  std::string text = "display " + (name_.empty() ? std::string("(none)") : name_) + ", Xvfb " +
                     std::to_string(server_->pid());
  if (number_ >= 0) {
    const pid_t serving = display_server_pid(number_);
    text += serving == server_->pid() ? ", which still serves it" : ", served by " + std::to_string(serving);
    struct stat info {};
    text += stat(("/tmp/.X11-unix/X" + std::to_string(number_)).c_str(), &info) == 0
                ? "; its socket file is there"
                : "; its socket file is gone";
  }
  const std::string err = server_->err();
  if (!err.empty()) text += "; Xvfb said: " + err;
  return text;
}

std::string find_simulator_window(pid_t pid, const std::string& cwd, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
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
