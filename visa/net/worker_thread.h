// One thread of a link's own (a listener for calls the device makes back,
// a watcher of a channel), started and joined by its owner. Platform
// threads as in run_together.h, so that nothing here can throw: a thread
// that cannot be started is reported, never raised.
#ifndef MORVELT_VISA_WORKER_THREAD_H
#define MORVELT_VISA_WORKER_THREAD_H

#include <functional>
#include <utility>

#include "visa/net/run_together.h"

namespace visa {

class WorkerThread {
 public:
  WorkerThread() = default;
  // Joins: the body must have been told to end before.
  ~WorkerThread() { join(); }
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // Runs body on a new thread; false when none could be started (or one
  // runs already).
  bool start(std::function<void()> body) {
    if (running_) return false;
    body_ = std::move(body);
    running_ = run_together_detail::start_thread(body_, thread_);
    return running_;
  }
  // Waits for the body to return; nothing when no thread runs.
  void join() {
    if (!running_) return;
    run_together_detail::join_thread(thread_);
    running_ = false;
  }
  bool running() const { return running_; }

 private:
  std::function<void()> body_;
  run_together_detail::ThreadHandle thread_{};
  bool running_ = false;
};

}  // namespace visa

#endif
