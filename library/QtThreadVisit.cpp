#include "QtThreadVisit.h"

#include <QCoreApplication>
#include <QObject>
#include <QThread>

namespace tarn {

void park(QObject* object) {
  object->moveToThread(nullptr);
  QCoreApplication::removePostedEvents(object);
  for (QObject* child : object->findChildren<QObject*>()) QCoreApplication::removePostedEvents(child);
}

ThreadVisit::ThreadVisit(QObject* object) : object_(object), taken_(object->thread() == nullptr) {
  if (taken_) object_->moveToThread(QThread::currentThread());
}

ThreadVisit::~ThreadVisit() {
  if (taken_) park(object_);
}

}  // namespace tarn
