/*
 * Starts the simulator on an X display of its own and lets a test watch and drive it. SetUp makes
 * the display and the environment first, because the programs launched by start and
 * startWithSilentInput inherit them. findWindow gives the window id that press needs, and describe
 * tells what became of a program that did not behave as expected. The Lua pieces make a script
 * print its clock readings on the error stream, which rate_samples reads back and worst_rate
 * judges.
 */
#include "misbehaving_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "gui_support.h"

namespace tarn_test {

namespace {

const char kXdotool[] = "/usr/bin/xdotool";
const char kXvfb[] = "/usr/bin/Xvfb";

}  // namespace

// least_rate compares the result with 1 to recognise a build without these sanitizers, so that
// value must stay reserved for it.
int slowdown() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return 2;
#else
  return 1;
#endif
}

// Simulated milliseconds per real one: 0.9 asks for 900 in each real second.
double least_rate() { return slowdown() == 1 ? 0.9 : 0.5; }

std::string tarn_executable() {
  // Another build's program, to see what the tests find there.
  if (const char* other = std::getenv("TARN_TEST_PROGRAM")) return other;
#ifdef TARN_EXECUTABLE
  return TARN_EXECUTABLE;
#else
  // build/tests/app/<test> -> build/app/tarn
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  return (self.parent_path().parent_path().parent_path() / "app" / "tarn").string();
#endif
}

std::string examples_dir() {
  return (std::filesystem::path(__FILE__).parent_path() / ".." / ".." / "examples")
      .lexically_normal()
      .string();
}

// Unset, empty, zero, negative and non-numeric values all give the fallback. atoi stops at the
// first character that is no digit, so "12x" counts as 12.
int env_count(const char* name, int fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return fallback;
  const int n = std::atoi(value);
  return n > 0 ? n : fallback;
}

// Counts calls of the event, one for each. It must come before kRateReport's function is called,
// since formatting an undefined simulated_msec with %d is a Lua error.
const char kSimulatedClock[] =
    "simulated_msec = 0\n"
    "DeviceManager():createEvent(function() simulated_msec = simulated_msec + 1 end, 'clock')\n";

// Starting at -1000 lets the first call print at once, even at tick 0. After that a line comes at
// most every 200 ms unless now_anyway is true. The error stream is unbuffered, so a line gets out
// even if the script blocks right after it.
const char kRateReport[] =
    "local rate_last = -1000\n"
    "function report_rate(now_anyway)\n"
    "  local now = ticks()\n"
    "  if now_anyway or now - rate_last >= 200 then\n"
    "    rate_last = now\n"
    "    io.stderr:write(string.format('rate %d %d\\n', now, simulated_msec))\n"
    "  end\n"
    "end\n";

// Holds the script until the test creates a file named go in the working directory. The file is
// not removed, so a later wait passes at once.
const char kWaitForGo[] =
    "while true do\n"
    "  local f = io.open('go')\n"
    "  if f then f:close() break end\n"
    "  delay(20)\n"
    "end\n";

std::vector<RateSample> rate_samples(const std::string& err) {
  std::vector<RateSample> samples;
  std::istringstream in(err);
  std::string line;
  while (std::getline(in, line)) {
    RateSample s{};
    if (std::sscanf(line.c_str(), "rate %d %d", &s.real, &s.simulated) == 2) samples.push_back(s);
  }
  return samples;
}

// For each sample, takes the first later one at least window_ms away and keeps the lowest rate.
// With a window of 400 and samples (0, 0), (200, 200), (400, 300), (600, 450), the pairs give
// 300/400 = 0.75 and 250/400 = 0.625, so the result is 0.625 with 2 windows. Samples must be in
// time order and window_ms above zero, which keeps the divisor positive.
double worst_rate(const std::vector<RateSample>& samples, int window_ms, int* windows) {
  double worst = 1e9;
  int count = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    for (size_t j = i + 1; j < samples.size(); ++j) {
      const int real = samples[j].real - samples[i].real;
      if (real < window_ms) continue;
      const double rate = static_cast<double>(samples[j].simulated - samples[i].simulated) / real;
      if (rate < worst) worst = rate;
      ++count;
      break;
    }
  }
  if (windows != nullptr) *windows = count;
  // Without a full window the result is 0.0 and not the starting 1e9, so that a run with nothing
  // to measure cannot pass for a fast one.
  return count == 0 ? 0.0 : worst;
}

std::string lines_with(const std::string& text, const std::string& needle) {
  std::istringstream in(text);
  std::string line;
  std::string found;
  while (std::getline(in, line)) {
    if (line.find(needle) != std::string::npos) found += line + "\n";
  }
  return found;
}

std::string settings_file(const TempDir& home) {
  // The config folder must be the one that use_simulator_run_environment puts into
  // XDG_CONFIG_HOME.
  return home.file("config") + "/Ostrel soft./TARN Simulator.conf";
}

void MisbehavingRun::SetUp() {
  ASSERT_EQ(access(kXdotool, X_OK), 0) << "xdotool is missing: bash tools/setup installs it";
  ASSERT_EQ(access(kXvfb, X_OK), 0) << "Xvfb is missing: bash tools/setup installs it";
  ASSERT_EQ(access(tarn_executable().c_str(), X_OK), 0)
      << tarn_executable() << " is missing: build target tarn";
  display = std::make_unique<OwnDisplay>();
  ASSERT_FALSE(display->name().empty()) << "Xvfb did not start: " << display->state();
  use_simulator_run_environment(home.path());
}

MisbehavingRun::~MisbehavingRun() {
  // Held open until now because the program would read end of input once the last writer closed.
  if (fifo_ >= 0) close(fifo_);
}

// A null script is not written, and whatever the work folder already holds under that name stays
// in use.
std::unique_ptr<Spawned> MisbehavingRun::start(const char* settings, const char* program,
                                               const std::vector<std::string>& args) {
  if (settings != nullptr) work.write("simulation_settings.lua", settings);
  if (program != nullptr) work.write("driveDemo.lua", program);
  return std::make_unique<Spawned>(tarn_executable(), args, work.path());
}

// Call it once per test, as mkfifo fails on an existing name. O_CLOEXEC keeps the writing end out
// of the child. The shell takes the argument after its command text as $0, so the program's path
// needs no quoting of its own.
std::unique_ptr<Spawned> MisbehavingRun::startWithSilentInput(const char* settings, const char* program) {
  if (settings != nullptr) work.write("simulation_settings.lua", settings);
  if (program != nullptr) work.write("driveDemo.lua", program);
  const std::string fifo = work.file("input");
  EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Read and write: the open does not wait for a reader, and the program's
  // reads see a writer that never writes.
  fifo_ = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_GE(fifo_, 0);
  // exec keeps the process id, which the window is found by.
  return std::make_unique<Spawned>(
      "/bin/sh", std::vector<std::string>{"-c", "exec \"$0\" -s < input", tarn_executable()}, work.path());
}

std::string MisbehavingRun::findWindow(const Spawned& program) {
  std::string window = find_simulator_window(program.pid(), work.path(), scaled(15000));
  // The callers print the program's own output; the display's side is here.
  if (window.empty()) std::fprintf(stderr, "no window: %s\n", display->state().c_str());
  return window;
}

std::string MisbehavingRun::describe(const Spawned& program, int wait_ms) {
  // Signal 0 only asks whether the id exists. A process that has ended but is not yet reaped still
  // passes and is caught by the loop below.
  const pid_t pid = program.pid();
  // A process that ended has been reaped by waitExit: its id is gone.
  if (kill(pid, 0) != 0) return "the program has ended (by a signal if its status was -1)";
  const RunResult r = run_program(kXdotool, {"search", "--pid", std::to_string(pid)}, work.path(), 5000);
  std::string text = "the program still runs; its windows, mapped or not:";
  std::istringstream ids(r.out);
  for (std::string id; std::getline(ids, id);) {
    std::string name = run_program(kXdotool, {"getwindowname", id}, work.path(), 5000).out;
    if (!name.empty() && name.back() == '\n') name.pop_back();
    std::string state = run_program("/usr/bin/xwininfo", {"-id", id}, work.path(), 5000).out;
    const size_t at = state.find("Map State: ");
    // "Map State: " is 11 characters long. In "  Map State: IsViewable" at is 2 and the line ends
    // at 23, so 23 - 2 - 11 = 10 characters are taken from position 13.
    state = at == std::string::npos ? "?" : state.substr(at + 11, state.find('\n', at) - at - 11);
    text += " " + id + " \"" + name + "\" " + state + ";";
  }
  if (const char* keep = std::getenv("TARN_TEST_KEEP_HUNG")) {
    // By hand: time to attach a debugger to the process.
    std::fprintf(stderr, "process %d kept for %s s\n", pid, keep);
    sleep(static_cast<unsigned>(std::atoi(keep)));
  }
  // Whether it ends later, and how: looked at without reaping it, which
  // stays the owner's.
  const auto from = std::chrono::steady_clock::now();
  for (;;) {
    // With WNOHANG waitid also returns 0 when nothing has ended. The zeroed si_pid then differs
    // from pid, which tells the two cases apart.
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid) {
      const long long later =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from)
              .count();
      text += "; it ended " + std::to_string(later) + " ms later, " +
              (info.si_code == CLD_EXITED ? "status " : "by signal ") + std::to_string(info.si_status);
      break;
    }
    // Checked after the look, so even a wait_ms of 0 looks once.
    if (std::chrono::steady_clock::now() - from > std::chrono::milliseconds(wait_ms)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return text;
}

// The key goes to whichever window has the focus, so the focus must have arrived first; --sync
// waits for it. A failed assertion leaves only this function, and the caller goes on.
void MisbehavingRun::press(const std::string& window, const std::string& keys) {
  ASSERT_EQ(run_program(kXdotool, {"windowfocus", "--sync", window}, work.path(), 5000).status, 0);
  ASSERT_EQ(run_program(kXdotool, {"key", keys}, work.path(), 5000).status, 0);
}

}  // namespace tarn_test
