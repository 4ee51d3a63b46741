#include "QtThreadVisit.h"

#include <QCoreApplication>
#include <QObject>
#include <QThread>

namespace tarn {

void park(QObject* object) {
  object->moveToThread(nullptr);
  QCoreApplication::removePostedEvents(object);
  for (QObject* child : object->findChildren<QObject*>()) QCoreApplication::removePostedEvents(child);
  // Removed events stay behind as empty entries in this thread's queue until
  // its posted events are sent; a thread without an event loop never does, and
  // every later move would walk an ever longer queue.
  QCoreApplication::sendPostedEvents();
}

ThreadVisit::ThreadVisit(QObject* object) : object_(object), taken_(object->thread() == nullptr) {
  if (taken_) object_->moveToThread(QThread::currentThread());
}

ThreadVisit::~ThreadVisit() {
  if (taken_) park(object_);
}

}  // namespace tarn
