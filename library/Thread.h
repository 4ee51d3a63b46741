#ifndef TARN_THREAD_H
#define TARN_THREAD_H

#include <memory>

namespace tarn {

// Runs a plain function a given number of times in a thread of its own and
// keeps the function's last result.
class Thread {
 public:
  using Function = int (*)(void* args);

  // Starts nothing; args reaches fn unchanged.
  Thread(Function fn, void* args);
  // Waits without limit until the thread has ended.
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Starts the thread, with the starting thread's priority, to call fn times
  // times (-1: without end, in practice). While the thread runs it changes
  // nothing.
  void run(int times);
  // Ends the thread at once, without letting fn return.
  void stop();
  // Waits without limit until the thread has ended; returns fn's last result,
  // -1 when fn never ran.
  int wait();
  bool isRunning() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> pImpl;
};

}  // namespace tarn

#endif
