#ifndef TARN_TESTS_APP_GUI_SUPPORT_H
#define TARN_TESTS_APP_GUI_SUPPORT_H

#include <functional>
#include <string>

namespace tarn_test {

// The main of a test that makes widgets: a QApplication on the xcb platform
// (the offscreen one never paints) and a display of the process's own, with HOME, XDG_CONFIG_HOME and the working
// directory in a temporary folder of the process's own, so that the settings
// store starts empty and no settings script is found.
int run_gui_tests(int argc, char** argv);

// True when the test process has a display to open windows on.
bool have_display();

// The temporary folder that serves as HOME and working directory.
const std::string& gui_home();

// Sanitizer options for a process with windows on xcb (see below).
constexpr const char* kGuiTsanOptions = "ignore_noninstrumented_modules=1";
constexpr const char* kGuiAsanOptions = "detect_leaks=0";

// Points the D-Bus session bus at a socket that does not exist. Qt's xcb
// platform connects to that bus at start; a machine without one (CI, Xvfb)
// leaves the connection to fallbacks that have been seen to hold up a
// window's construction for more than 15 s under ThreadSanitizer.
void set_no_session_bus(const std::string& folder);

// The environment of a real simulator run that this process starts: HOME and
// XDG_CONFIG_HOME in the given folder (the settings store starts empty), the
// xcb platform, no session bus, and the sanitizer options for windows added
// to whatever the run already has.
void use_simulator_run_environment(const std::string& home);

// Processes events until the condition holds or the time is up.
bool wait_until(const std::function<bool()>& condition, int timeout_ms = 5000);

}  // namespace tarn_test

// Qt's xcb platform leaves blocks at exit (libdbus's, and some whose stacks
// LeakSanitizer cannot unwind through the display libraries, so no suppression
// can name them); a plain QWidget shown on Xvfb does the same. Address and
// undefined-behaviour checks stay on.
// The platform also runs threads of its own (the accessibility bridge's D-Bus
// thread, glib's, the GL driver's) whose memory Qt hands over under locks
// that ThreadSanitizer cannot see, Qt not being instrumented: it is told to
// look only at calls from instrumented code, which is all of this program's.
#define TARN_GUI_TEST_MAIN()                                                                \
  extern "C" const char* __asan_default_options() { return tarn_test::kGuiAsanOptions; }  \
  extern "C" const char* __tsan_default_options() { return tarn_test::kGuiTsanOptions; }  \
  int main(int argc, char** argv) { return tarn_test::run_gui_tests(argc, argv); }

#endif
