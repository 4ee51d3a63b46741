#ifndef TARN_QT_THREAD_VISIT_H
#define TARN_QT_THREAD_VISIT_H

// Internal to the TCP classes. Between calls their Qt objects belong to no
// thread; each call takes them into the calling thread for its length, so the
// socket engines and notifiers that Qt makes and toggles inside a call always
// live in the thread that touches them. The objects are made in one thread and
// used in others, none of which runs an event loop.

class QObject;

namespace tarn {

// Leaves the object with no thread. Parking posts a re-enable to each active
// notifier; without an event loop those would pile up and travel with the
// object, and the blocking waits used here never need them, so they go.
void park(QObject* object);

// Takes a parked object into the calling thread for the visit's scope; a visit
// inside another visit of the same object changes nothing.
class ThreadVisit {
 public:
  explicit ThreadVisit(QObject* object);
  ~ThreadVisit();
  ThreadVisit(const ThreadVisit&) = delete;
  ThreadVisit& operator=(const ThreadVisit&) = delete;

 private:
  QObject* object_;
  bool taken_;
};

}  // namespace tarn

#endif
