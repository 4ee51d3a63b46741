#include "SimulationWindow.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QSettings>
#include <QShortcut>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "DeviceManager.h"
#include "DrawEnvironmentWidget.h"
#include "MonitorModeHolder.h"
#include "ProgramOptions.h"
#include "SimulationMain.h"
#include "TicksControlWidget.h"

#ifndef TARN_BUG_REPORT_ADDRESS
#define TARN_BUG_REPORT_ADDRESS "bugs@example.org"
#endif

namespace tarn {

namespace {

const char kOrganization[] = "Ostrel soft.";
const char kApplication[] = "TARN Simulator";

// A script thread that is told to stop ends within a fraction of a
// millisecond, and an exchange in flight is cut off; only a thread blocked in
// C code (io.read, os.execute, a finalizer, which runs no hooks) keeps going.
constexpr int kStopWaitMsec = 3000;
// The redraw takes a frame only when the lock comes this soon: a script
// blocked in C code or a pass of slow steps can hold it for seconds.
constexpr int kRedrawLockMsec = 5;

}  // namespace

struct SimulationWindow::Impl {
  using ClockOperation = void (SimulationEngine::*)();

  Impl(SimulationWindow* parent, UserProgram program, int argc, char** argv)
      : parent_(parent),
        view_(new DrawEnvironmentWidget),
        ticks_(new TicksControlWidget),
        simulation_main_(new SimulationMain(program, argc, argv)),
        timer_(new QTimer) {
    ProgramOptions options;
    parse_arguments(options, argc, argv);
    MonitorModeHolder::object()->setMode(options.simulation_ ? Simulation : Playback);
    // Before the start, so that no os.exit is missed. Queued: it may come
    // from the script or the physics thread.
    QObject::connect(simulation_main_.get(), &SimulationMain::exitRequested, parent_, &SimulationWindow::close,
                     Qt::QueuedConnection);
    simulation_main_->start();
  }

  ~Impl() {
    // The window went without its close path (the event loop was left some
    // other way): a running thread object must not be destroyed. wait, not
    // isFinished: it also orders the thread's last writes before the
    // destruction.
    if (!simulation_main_->wait(0) && !stopSimulation()) {
      leaveAtOnce();
    }
  }

  void initializeForm() {
    SimulationWindow* w = parent_;
    w->dummy_label_->hide();
    w->main_layout_->addWidget(view_.get());
    TicksControlWidget* t = ticks_.get();
    QObject::connect(t, &TicksControlWidget::play, w, &SimulationWindow::playPressed);
    QObject::connect(t, &TicksControlWidget::pause, w, &SimulationWindow::pausePressed);
    QObject::connect(t, &TicksControlWidget::moreFaster, w, &SimulationWindow::moreFasterPressed);
    QObject::connect(t, &TicksControlWidget::moreSlower, w, &SimulationWindow::moreSlowerPressed);
    QObject::connect(t, &TicksControlWidget::quit, w, &SimulationWindow::quitHandler);
    QObject::connect(w->action_quit_, &QAction::triggered, w, &SimulationWindow::quitHandler);
    QObject::connect(w->action_about_, &QAction::triggered, w, &SimulationWindow::aboutApplication);
    QObject::connect(t, &TicksControlWidget::closed, w, &SimulationWindow::ticksControlClosed);
    QObject::connect(w->action_ticks_control_, &QAction::toggled, w, &SimulationWindow::ticksControlChecked);
    QObject::connect(timer_.get(), &QTimer::timeout, w, &SimulationWindow::redraw);
    timer_->setInterval(20);
    timer_->start();
  }

  void restoreSettings() {
    QSettings settings(kOrganization, kApplication);
    parent_->restoreGeometry(settings.value("window_geometry", QByteArray()).toByteArray());
    ticks_->restoreGeometry(settings.value("ticks_geometry", QByteArray()).toByteArray());
    const bool shown = settings.value("ticks_control_showo", false).toBool();
    ticks_->setVisible(shown);
    parent_->action_ticks_control_->setChecked(shown);
  }

  void saveSettings() {
    QSettings settings(kOrganization, kApplication);
    settings.setValue("window_geometry", parent_->saveGeometry());
    settings.setValue("ticks_geometry", ticks_->saveGeometry());
    settings.setValue("ticks_control_showo", ticks_->isVisible());
  }

  // Asks the script, the event functions and the physics thread to stop,
  // none of which needs the engine lock, then waits, bounded, for the
  // simulation thread (which ends the physics thread), keeping the window
  // painted meanwhile. True once that thread has ended.
  bool stopSimulation() {
    timer_->stop();
    simulation_main_->requestStop();
    if (simulation_main_->wait(100)) {
      return true;
    }
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < kStopWaitMsec) {
      // User input stays queued: a second close or the about box must not
      // start while this one waits.
      QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 20);
      if (simulation_main_->wait(20)) {
        return true;
      }
    }
    return false;
  }

  // What the process ends with: a signal's 128 + number, else os.exit's
  // status, else 1 when a script failed.
  int exitStatus() const {
    if (signal_ != 0) return 128 + signal_;
    const int requested = simulation_main_->exitStatus();
    if (requested >= 0) return requested;
    return simulation_main_->failed() ? 1 : 0;
  }

  // The simulation thread still runs and may still reach the devices: delete
  // nothing and end the process without running destructors, so that no
  // thread object is destroyed while its thread runs.
  [[noreturn]] void leaveAtOnce() {
    std::fputs("the simulation thread did not stop; the simulator exits without cleaning up.\n", stderr);
    // Not fflush(nullptr): a script thread blocked in io.read holds the
    // lock of stdin, which that would wait for.
    std::fflush(stdout);
    std::fflush(stderr);
    std::quick_exit(exitStatus());
  }

  void closeTicksControl() { ticks_->close(); }

  // A time-control button: at once when the engine lock comes soon, else at
  // the next redraw tick that gets it, in the order pressed. The window never
  // waits for a holder without bound.
  void clockOperation(ClockOperation operation) {
    pendingClock_.push_back(operation);
    SimulationEngine& engine = simulation_main_->engine;
    if (!engine.tryLock(kRedrawLockMsec)) return;
    applyClockOperations();
    engine.unlock();
  }

  // The caller holds the engine lock.
  void applyClockOperations() {
    SimulationEngine& engine = simulation_main_->engine;
    for (ClockOperation operation : pendingClock_) (engine.*operation)();
    pendingClock_.clear();
  }

  SimulationWindow* parent_;
  std::unique_ptr<DrawEnvironmentWidget> view_;
  std::unique_ptr<TicksControlWidget> ticks_;
  DeviceManager devices_;
  std::unique_ptr<SimulationMain> simulation_main_;
  std::unique_ptr<QTimer> timer_;
  // A close that waits for the simulation thread lets paint events through;
  // these keep a second close from starting meanwhile or running twice.
  bool closing_ = false;
  bool closed_ = false;
  int signal_ = 0;
  std::vector<ClockOperation> pendingClock_;
};

SimulationWindow::SimulationWindow(UserProgram program, int argc, char** argv)
    : QMainWindow(nullptr), pImpl(std::make_unique<Impl>(this, program, argc, argv)) {
  setupUi(this);
  pImpl->initializeForm();
  pImpl->restoreSettings();
  auto* alt_f4 = new QShortcut(QKeySequence(Qt::ALT | Qt::Key_F4), this);
  connect(alt_f4, &QShortcut::activated, this, &QWidget::close);
  auto* ctrl_w = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_W), this);
  connect(ctrl_w, &QShortcut::activated, this, &QWidget::close);
}

SimulationWindow::~SimulationWindow() = default;

void SimulationWindow::quitHandler() { close(); }

void SimulationWindow::closeEvent(QCloseEvent* event) {
  if (pImpl->closed_) {
    event->accept();
    return;
  }
  if (pImpl->closing_) {
    event->ignore();
    return;
  }
  pImpl->closing_ = true;
  pImpl->saveSettings();
  if (!pImpl->stopSimulation()) {
    pImpl->leaveAtOnce();
  }
  pImpl->devices_.deleteAllDevices();
  pImpl->closeTicksControl();
  pImpl->closed_ = true;
  event->accept();
}

void SimulationWindow::playPressed() { pImpl->clockOperation(&SimulationEngine::play); }

void SimulationWindow::pausePressed() { pImpl->clockOperation(&SimulationEngine::pause); }

void SimulationWindow::moreFasterPressed() { pImpl->clockOperation(&SimulationEngine::moreFaster); }

void SimulationWindow::moreSlowerPressed() { pImpl->clockOperation(&SimulationEngine::moreSlower); }

void SimulationWindow::redraw() {
  SimulationEngine& engine = pImpl->simulation_main_->engine;
  // Without the lock the view keeps its last frame until a later tick.
  if (!engine.tryLock(kRedrawLockMsec)) return;
  pImpl->applyClockOperations();
  pImpl->view_->takeFrame();
  engine.unlock();
  pImpl->view_->updateGL();
}

int SimulationWindow::exitStatus() const { return pImpl->exitStatus(); }

void SimulationWindow::closeForSignal(int signal) {
  if (pImpl->signal_ == 0) pImpl->signal_ = signal;
  close();
}

void SimulationWindow::aboutApplication() {
  const QString address = QString::fromUtf8(TARN_BUG_REPORT_ADDRESS).toHtmlEscaped();
  QMessageBox::about(this, tr("About TARN Simulator"),
                     tr("<h2>TARN Simulator</h2><p>TARN Robot & Sensor simulator</p><p>Report bugs to &lt;") +
                         address + tr("&gt;</p>"));
}

void SimulationWindow::ticksControlClosed() { action_ticks_control_->setChecked(false); }

void SimulationWindow::ticksControlChecked(bool checked) { pImpl->ticks_->setVisible(checked); }

}  // namespace tarn
