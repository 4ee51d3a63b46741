/*
 * Prepares the process for tests that open windows and runs them. run_gui_tests settles the home
 * folder, the display, the environment and the working directory before it makes the QApplication,
 * which reads the platform settings as it starts. The folder's path lives in one function-local
 * string, so gui_home gives an empty string until run_gui_tests has filled it.
 */
#include "gui_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>
#include <cstdlib>
#include <memory>
#include <utility>

#include "run_support.h"
#include "spawn_support.h"

namespace tarn_test {

namespace {

std::string& home() {
  static std::string path;
  return path;
}

}  // namespace

void set_no_session_bus(const std::string& folder) {
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + folder + "/no-session-bus").c_str(), 1);
}

void use_simulator_run_environment(const std::string& home) {
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  set_no_session_bus(home);
  // Adds to options already set: "a=1" in ASAN_OPTIONS becomes "a=1 detect_leaks=0". A second call
  // would append the option again.
  for (const auto& [name, option] :
       {std::pair{"ASAN_OPTIONS", kGuiAsanOptions}, std::pair{"TSAN_OPTIONS", kGuiTsanOptions}}) {
    const char* before = std::getenv(name);
    setenv(name, (std::string(before ? before : "") + " " + option).c_str(), 1);
  }
}

bool have_display() { return std::getenv("DISPLAY") != nullptr; }

const std::string& gui_home() { return home(); }

int run_gui_tests(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // A death test's child runs this main again: it keeps its parent's folder.
  std::unique_ptr<TempDir> dir;
  // Declared after dir and so destroyed before it, also on the early return below.
  std::unique_ptr<OwnDisplay> display;
  if (const char* inherited = std::getenv("TARN_TEST_GUI_HOME")) {
    home() = inherited;
  } else {
    dir = std::make_unique<TempDir>();
    home() = dir->path();
    setenv("TARN_TEST_GUI_HOME", home().c_str(), 1);
    // Keyboard focus and window activation are the display's: tests that run
    // at the same time must not share one.
    if (!::testing::GTEST_FLAG(list_tests)) display = std::make_unique<OwnDisplay>();
  }
  setenv("HOME", home().c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home() + "/config").c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  set_no_session_bus(home());
  if (chdir(home().c_str()) != 0) return 1;
  std::unique_ptr<QApplication> app;
  // Listing the tests needs no display; running them does (xvfb-run).
  if (have_display()) app = std::make_unique<QApplication>(argc, argv);
  const int result = RUN_ALL_TESTS();
  // The application has to let go of its display connection before the display goes.
  app.reset();
  display.reset();
  return result;
}

// Call it on the thread whose events the condition depends on, as processEvents serves the calling
// thread. The condition comes before the clock, so one that already holds succeeds whatever the
// timeout.
bool wait_until(const std::function<bool()>& condition, int timeout_ms) {
  QElapsedTimer timer;
  timer.start();
  while (!condition()) {
    if (timer.elapsed() > timeout_ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(1);
  }
  return true;
}

}  // namespace tarn_test
