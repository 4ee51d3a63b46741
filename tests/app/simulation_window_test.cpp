#include "SimulationWindow.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QMetaMethod>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

#include "SimulationEngine.h"
#include "TicksControlWidget.h"
#include "gui_support.h"
#include "process_state.h"

namespace {

using tarn::SimulationWindow;
using tarn_test::wait_until;

// Atomic because the test thread sets it while the simulation thread polls it.
std::atomic<bool> program_released{false};

int returns_at_once(int, char**) { return 0; }

// The user program is called with the engine lock held, as a script runs; a
// program that waits lets go of it meanwhile, as delay does.

// Keeps the simulation running until the test lets it end.
int runs_until_released(int, char**) {
  // The engine object is just a handle on shared state: unlocking through it releases the lock the
  // caller took. Without this, whatever else needs the engine lock would wait as long as the
  // program does. The lock is taken again before returning, because the caller expects to find it
  // still held.
  tarn::SimulationEngine engine;
  engine.unlock();
  while (!program_released) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  engine.lock();
  return 0;
}

// Ignores every request to stop: only the end of the process ends it.
int never_ends(int, char**) {
  // The lock is given up for good, since the loop below has no exit. The test at the end of this
  // group relies on that.
  tarn::SimulationEngine().unlock();
  for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

char arg0[] = "tarn";
char arg1[] = "-s";
// The terminating null follows the argv convention and is not counted: the windows are built with
// a count of 2.
char* args[] = {arg0, arg1, nullptr};

QSettings store() { return QSettings("Ostrel soft.", "TARN Simulator"); }

// The cases of this process that have set up a window fixture.
int window_cases = 0;

// The shared checks come with the other tests' main, which this binary does
// not link: it checks here, in the same words. A case that finds what it
// needs used up by an earlier case of the process fails at once; in the
// first case the state cannot be spent, and the case's own checks report it.
void require_fresh(bool fresh, const std::string& what) {
  if (fresh || window_cases <= 1) return;
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(info->test_suite_name()) + "." + info->name();
  throw tarn_test::SpentProcessState(
      what + ": process-wide, and already used up in this process by an earlier case. Each case of this binary "
             "runs in a process of its own, as CTest runs them. Run this one alone: ctest -R '" +
      name + "' in the build directory, or " + program_invocation_name + " --gtest_filter='" + name + "'.");
}

// The settings store lives in the process's HOME; every close writes it.
void require_empty_store() {
  require_fresh(!QFile::exists(store().fileName()), "The settings store (written at every close)");
}

class Window : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tarn_test::have_display()) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    ++window_cases;
  }

  // A failed ASSERT here leaves this helper but not the calling test, which carries on.
  // windowHandle() is null until the native window exists, hence the check before isExposed().
  void open(SimulationWindow::UserProgram program = returns_at_once) {
    window_ = std::make_unique<SimulationWindow>(program, 2, args);
    window_->show();
    ASSERT_TRUE(wait_until([this] { return window_->windowHandle() && window_->windowHandle()->isExposed(); }));
  }

  // Skips close() for a window that a test has already closed, so the close path is not run a
  // second time before destruction.
  void closeAndDestroy() {
    if (window_->isVisible()) window_->close();
    window_.reset();
  }

  void TearDown() override {
    // Must come before the window is closed, or runs_until_released would still be waiting while
    // the close waits for its thread. After a skipped SetUp there is no window, which the next
    // line allows for.
    program_released = true;
    if (window_) closeAndDestroy();
  }

  // Finds the window by object name among the application's top-level widgets, because it is not
  // reached through the main window. The result is null if there is none, and button() and most
  // tests use it unchecked, so a window must be open first.
  static QWidget* ticksWindow() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (w->objectName() == "TicksControlWidgetForm") return w;
    }
    return nullptr;
  }

  QAction* ticksAction() const { return window_->findChild<QAction*>("action_ticks_control_"); }

  static QPushButton* button(const char* name) { return ticksWindow()->findChild<QPushButton*>(name); }

  // Shortcuts go to the active window, and activation can arrive later through the event loop. Key
  // tests therefore wait for it before sending keys.
  static bool activate(QWidget* w) {
    w->activateWindow();
    QApplication::setActiveWindow(w);
    return wait_until([w] { return w->isActiveWindow(); });
  }

  std::unique_ptr<SimulationWindow> window_;
};

TEST_F(Window, FirstStartHasTheFormSizeAndHidesTheTimeControl) {
  require_empty_store();
  open();
  EXPECT_EQ(window_->size(), QSize(367, 308));
  EXPECT_EQ(window_->windowTitle(), "Simulator");
  ASSERT_NE(ticksWindow(), nullptr);
  EXPECT_FALSE(ticksWindow()->isVisible());
  EXPECT_FALSE(ticksAction()->isChecked());
}

TEST_F(Window, SettingsAreWrittenAtCloseAndRestoredAtTheNextStart) {
  open();
  ticksAction()->setChecked(true);
  ASSERT_TRUE(wait_until([] { return ticksWindow()->isVisible(); }));
  ticksWindow()->resize(300, 60);
  window_->resize(500, 420);
  ASSERT_TRUE(wait_until([this] { return window_->size() == QSize(500, 420); }));
  closeAndDestroy();

  // Opened after the window is gone, so the values come from the store and not from the window's
  // own state.
  QSettings settings = store();
  EXPECT_FALSE(settings.value("window_geometry").toByteArray().isEmpty());
  EXPECT_FALSE(settings.value("ticks_geometry").toByteArray().isEmpty());
  EXPECT_TRUE(settings.value("ticks_control_showo").toBool());

  // The time-control window comes up during construction, before the main
  // window is shown.
  window_ = std::make_unique<SimulationWindow>(returns_at_once, 2, args);
  EXPECT_TRUE(ticksWindow()->isVisible());
  EXPECT_TRUE(ticksAction()->isChecked());
  EXPECT_EQ(ticksWindow()->size(), QSize(300, 60));
  EXPECT_EQ(window_->size(), QSize(500, 420));
}

TEST_F(Window, ClosingTheTimeControlUnticksItsEntryAndHiddenIsStored) {
  open();
  ticksAction()->setChecked(true);
  ASSERT_TRUE(wait_until([] { return ticksWindow()->isVisible(); }));
  ASSERT_TRUE(activate(ticksWindow()));
  // First way to close it: the window's own shortcut. Further down the native window is closed
  // instead, as a window manager would do it. Both must untick the menu entry.
  QTest::keyClick(ticksWindow(), Qt::Key_W, Qt::ControlModifier);
  EXPECT_TRUE(wait_until([] { return !ticksWindow()->isVisible(); }));
  EXPECT_FALSE(ticksAction()->isChecked());
  EXPECT_TRUE(window_->isVisible());

  ticksAction()->setChecked(true);
  EXPECT_TRUE(wait_until([] { return ticksWindow()->isVisible(); }));
  ticksWindow()->windowHandle()->close();
  EXPECT_TRUE(wait_until([] { return !ticksWindow()->isVisible(); }));
  EXPECT_FALSE(ticksAction()->isChecked());

  closeAndDestroy();
  // The default is true, so a missing key fails the check just as a stored true would.
  EXPECT_FALSE(store().value("ticks_control_showo", true).toBool());
}

TEST_F(Window, AboutBoxNamesTheProgramAndTheBugAddress) {
  open();
  QString title;
  QString text;
  // trigger() blocks in the message box's own event loop, so the box has to be read and accepted
  // from inside that loop. The timer is set beforehand and fires once the loop runs. If no box
  // turns up, both strings stay empty and the checks below fail.
  QTimer::singleShot(0, [&] {
    wait_until([] { return QApplication::activeModalWidget() != nullptr; });
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) return;
    title = box->windowTitle();
    text = box->text();
    box->accept();
  });
  window_->findChild<QAction*>("action_about_")->trigger();
  EXPECT_EQ(title, "About TARN Simulator");
  EXPECT_TRUE(text.startsWith("<h2>TARN Simulator</h2><p>TARN Robot & Sensor simulator</p><p>Report bugs to &lt;"))
      << text.toStdString();
  EXPECT_TRUE(text.endsWith("&gt;</p>")) << text.toStdString();
  // The two checks above fix the text around the address; being longer than that frame with
  // nothing between the brackets shows that an address is present, without naming it here.
  EXPECT_GT(text.size(), QString("<h2>TARN Simulator</h2><p>TARN Robot & Sensor simulator</p><p>Report bugs to "
                                 "&lt;&gt;</p>")
                             .size());
}

// Slots and signals are numbered in their order of declaration; the order is
// part of the windows' interface.
std::vector<std::string> own_methods(const QMetaObject& meta) {
  std::vector<std::string> names;
  // Starting at methodOffset() leaves out the methods inherited from QWidget and QObject, whose
  // number is not the concern here.
  for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
    names.push_back(meta.method(i).methodSignature().toStdString());
  }
  return names;
}

TEST(WindowInterface, SlotsAndSignalsComeInTheirOrder) {
  EXPECT_STREQ(SimulationWindow::staticMetaObject.className(), "tarn::SimulationWindow");
  EXPECT_EQ(own_methods(SimulationWindow::staticMetaObject),
            (std::vector<std::string>{"quitHandler()", "closeEvent(QCloseEvent*)", "playPressed()", "pausePressed()",
                                      "moreFasterPressed()", "moreSlowerPressed()", "redraw()", "aboutApplication()",
                                      "ticksControlClosed()", "ticksControlChecked(bool)"}));
  EXPECT_STREQ(tarn::TicksControlWidget::staticMetaObject.className(), "tarn::TicksControlWidget");
  EXPECT_EQ(own_methods(tarn::TicksControlWidget::staticMetaObject),
            (std::vector<std::string>{"quit()", "closed()", "play()", "pause()", "moreFaster()", "moreSlower()",
                                      "closeEvent(QCloseEvent*)"}));
}

enum class Route { CloseBox, AltF4, CtrlW, FileQuit, CtrlQ, CtrlQInTimeControl };

struct RouteCase {
  const char* name;
  Route route;
  friend void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }
};

class CloseRoute : public Window, public ::testing::WithParamInterface<RouteCase> {
 protected:
  void SetUp() override {
    Window::SetUp();
    if (!IsSkipped()) require_empty_store();
  }
};

TEST_P(CloseRoute, RunsTheWholeClosePath) {
  open();
  ticksAction()->setChecked(true);
  ASSERT_TRUE(wait_until([] { return ticksWindow()->isVisible(); }));
  // With no settings file beforehand, the values read after the close must come from this close.
  ASSERT_FALSE(QFile::exists(store().fileName()));
  // The last route sends its key to the time-control window, yet the main window is the one
  // expected to close.
  QWidget* target = GetParam().route == Route::CtrlQInTimeControl ? ticksWindow() : window_.get();
  ASSERT_TRUE(activate(target));
  switch (GetParam().route) {
    case Route::CloseBox:
      window_->windowHandle()->close();
      break;
    case Route::AltF4:
      QTest::keyClick(target, Qt::Key_F4, Qt::AltModifier);
      break;
    case Route::CtrlW:
      QTest::keyClick(target, Qt::Key_W, Qt::ControlModifier);
      break;
    case Route::FileQuit:
      window_->findChild<QAction*>("action_quit_")->trigger();
      break;
    case Route::CtrlQ:
    case Route::CtrlQInTimeControl:
      QTest::keyClick(target, Qt::Key_Q, Qt::ControlModifier);
      break;
  }
  ASSERT_TRUE(wait_until([this] { return !window_->isVisible(); }));
  // Saved first, so the time-control window counts as shown; closed last.
  EXPECT_TRUE(store().value("ticks_control_showo").toBool());
  EXPECT_FALSE(store().value("window_geometry").toByteArray().isEmpty());
  EXPECT_FALSE(ticksWindow()->isVisible());
  EXPECT_FALSE(ticksAction()->isChecked());
}

INSTANTIATE_TEST_SUITE_P(Routes, CloseRoute,
                         ::testing::Values(RouteCase{"CloseBox", Route::CloseBox}, RouteCase{"AltF4", Route::AltF4},
                                           RouteCase{"CtrlW", Route::CtrlW}, RouteCase{"FileQuit", Route::FileQuit},
                                           RouteCase{"CtrlQ", Route::CtrlQ},
                                           RouteCase{"CtrlQInTimeControl", Route::CtrlQInTimeControl}),
                         [](const ::testing::TestParamInfo<RouteCase>& info) { return info.param.name; });

// The simulated clock under a source the test moves by hand.
std::atomic<int> fake_now{0};
int fake_clock() { return fake_now; }

struct ButtonCase {
  const char* name;
  std::vector<const char*> presses;
  // Simulated milliseconds in 100 ms of the source.
  int steps;
  friend void PrintTo(const ButtonCase& c, std::ostream* os) { *os << c.name; }
};

class TimeControl : public Window, public ::testing::WithParamInterface<ButtonCase> {
 protected:
  // The physics thread runs once per process, from tick 0; a window's close
  // ends it.
  void SetUp() override {
    Window::SetUp();
    if (IsSkipped()) return;
    const int ticks = tarn::SimulationEngine().ticks();
    require_fresh(!tarn::SimulationEngine::stopRequested(), "The simulation engine (terminated)");
    require_fresh(ticks == 0, "The simulation engine (it has run " + std::to_string(ticks) + " ms)");
  }

  // Opens the window on the fake clock with its ticks shown, and lets 10
  // steps run: the physics thread has then started.
  void openAtTenTicks() {
    tarn::SimulationEngine::setClockSource(fake_clock);
    open(runs_until_released);
    ticksAction()->setChecked(true);
    ASSERT_TRUE(wait_until([] { return ticksWindow()->isVisible(); }));
    fake_now = 10;
    ASSERT_EQ(settledTicks(10), 10);
  }

  // The physics thread has run every step the clock allows once the count
  // stands still at the expected value.
  static int settledTicks(int expected) {
    // Waits first for the expected count, then for quiet: 20 equal readings at the start, or 19
    // after a change, since i restarts at 0 and is then incremented. Returning the last reading,
    // not the expected one, exposes steps too many. For Pause the count is already 10, so the
    // quiet phase does the real check.
    tarn::SimulationEngine engine;
    wait_until([&] { return engine.ticks() >= expected; }, 3000);
    int last = engine.ticks();
    for (int i = 0; i < 20; ++i) {
      wait_until([] { return false; }, 5);
      const int now = engine.ticks();
      if (now != last) {
        last = now;
        i = 0;
      }
    }
    return last;
  }
};

TEST_P(TimeControl, EachButtonReachesOneEngineOperation) {
  ASSERT_NO_FATAL_FAILURE(openAtTenTicks());
  for (const char* name : GetParam().presses) button(name)->click();
  fake_now = 110;
  EXPECT_EQ(settledTicks(10 + GetParam().steps), 10 + GetParam().steps);
}

// A script blocked in C code holds the engine lock: a press must neither wait
// for it nor be lost, and counts once the lock is free.
TEST_F(TimeControl, PressWhileTheLockIsHeldReturnsAndCountsOnceItIsFree) {
  ASSERT_NO_FATAL_FAILURE(openAtTenTicks());
  std::atomic<bool> holding{false};
  std::atomic<bool> pressed{false};
  std::atomic<bool> released{false};
  std::thread holder([&] {
    tarn::SimulationEngine engine;
    engine.lock();
    holding = true;
    for (int i = 0; i < 10000 && !pressed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    released = true;
    engine.unlock();
  });
  while (!holding) std::this_thread::yield();
  button("speed_up_button_")->click();
  const bool returnedWhileHeld = !released;
  pressed = true;
  holder.join();
  EXPECT_TRUE(returnedWhileHeld);
  // Redraw ticks (every 20 ms) pass, one of which applies the press.
  wait_until([] { return false; }, 200);
  fake_now = 110;
  EXPECT_EQ(settledTicks(210), 210);
}

// Play has two effects: while running it returns to normal speed (100 steps), but after a pause it
// keeps the rate chosen meanwhile (200). Two steps up and one down leave double speed, again 200.
INSTANTIATE_TEST_SUITE_P(
    Buttons, TimeControl,
    ::testing::Values(ButtonCase{"Faster", {"speed_up_button_"}, 200},
                      ButtonCase{"Slower", {"speed_down_button_"}, 50},
                      ButtonCase{"Pause", {"pause_button_"}, 0},
                      ButtonCase{"PlayWhileRunningIsNormalSpeed", {"speed_up_button_", "play_button_"}, 100},
                      ButtonCase{"FasterFasterSlower", {"speed_up_button_", "speed_up_button_", "speed_down_button_"}, 200},
                      ButtonCase{"FasterDuringPauseCounts", {"pause_button_", "speed_up_button_", "play_button_"}, 200}),
    [](const ::testing::TestParamInfo<ButtonCase>& info) { return info.param.name; });

TEST_F(Window, ScriptThreadThatNeverEndsEndsTheProcessAtClose) {
  // The threadsafe style starts the test binary afresh for the child instead of continuing from a
  // fork of a process that may have threads. The window is opened in that child alone; the
  // settings checked afterwards in the parent were written by it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        open(never_ends);
        window_->close();
      },
      ::testing::ExitedWithCode(0), "did not stop");
  // The settings were saved before the process ended.
  EXPECT_FALSE(store().value("window_geometry").toByteArray().isEmpty());
}

}  // namespace

TARN_GUI_TEST_MAIN()
