#ifndef TARN_APP_TICKS_CONTROL_WIDGET_H
#define TARN_APP_TICKS_CONTROL_WIDGET_H

#include <QWidget>
#include <memory>

#include "ui_TicksControlWidget.h"

namespace tarn {

// The time-control window: play, pause, faster and slower as signals; the
// main window turns them into engine operations.
class TicksControlWidget : public QWidget, private Ui::TicksControlWidgetForm {
  Q_OBJECT

 public:
  explicit TicksControlWidget(QWidget* parent = nullptr);
  ~TicksControlWidget() override;

 signals:
  void quit();
  void closed();
  void play();
  void pause();
  void moreFaster();
  void moreSlower();

 private slots:
  // Emits closed and lets the window hide.
  void closeEvent(QCloseEvent* event) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> pImpl;
};

}  // namespace tarn

#endif  // TARN_APP_TICKS_CONTROL_WIDGET_H
