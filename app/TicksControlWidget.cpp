/*
 * Turns button clicks and two shortcuts into signals and keeps no play state of its own. The
 * constructor's order matters: setupUi creates the buttons that connectButtons then reads.
 */
#include "TicksControlWidget.h"

#include <QCloseEvent>
#include <QShortcut>

// The resources live in a static library, whose registration object the
// linker would otherwise leave out. Q_INIT_RESOURCE cannot stand in a namespace.
static void init_simulator_resources() { Q_INIT_RESOURCE(simulator); }

namespace tarn {

struct TicksControlWidget::Impl {
  explicit Impl(TicksControlWidget* parent) : parent_(parent) {}

  void connectButtons() {
    TicksControlWidget* w = parent_;
    // Signal to signal: a click emits play with no slot between.
    connect(w->play_button_, &QPushButton::clicked, w, &TicksControlWidget::play);
    connect(w->pause_button_, &QPushButton::clicked, w, &TicksControlWidget::pause);
    connect(w->speed_up_button_, &QPushButton::clicked, w, &TicksControlWidget::moreFaster);
    connect(w->speed_down_button_, &QPushButton::clicked, w, &TicksControlWidget::moreSlower);
  }

  TicksControlWidget* parent_;
};

TicksControlWidget::TicksControlWidget(QWidget* parent)
    : QWidget(parent), pImpl(std::make_unique<Impl>(this)) {
  init_simulator_resources();
  setupUi(this);
  pImpl->connectButtons();
  auto* close_key = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_W), this);
  connect(close_key, &QShortcut::activated, this, &QWidget::close);
  // Ctrl+Q only emits quit and leaves the closing to the receiver; Ctrl+W above goes through close
  // and so through closeEvent.
  auto* quit_key = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), this);
  connect(quit_key, &QShortcut::activated, this, &TicksControlWidget::quit);
}

TicksControlWidget::~TicksControlWidget() = default;

void TicksControlWidget::closeEvent(QCloseEvent* event) {
  // The main window answers by unchecking its action, which can hide this widget before the event
  // is accepted.
  emit closed();
  event->accept();
}

}  // namespace tarn
