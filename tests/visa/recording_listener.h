// A service request listener for the tests: it notes when each call came
// and on which thread, and lets a test wait, bounded, for the next one.
#ifndef MORVELT_TESTS_VISA_RECORDING_LISTENER_H
#define MORVELT_TESTS_VISA_RECORDING_LISTENER_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "visa/links/link.h"

namespace visa_test {

class RecordingListener : public visa::ServiceRequestListener {
 public:
  using Clock = std::chrono::steady_clock;

  void service_requested() override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(Clock::now());
    threads_.push_back(std::this_thread::get_id());
    changed_.notify_all();
  }

  // When call number `index` (from 0) came, waiting for it until `within`
  // has passed; nothing if it did not come by then.
  std::optional<Clock::time_point> wait_for_call(size_t index, std::chrono::milliseconds within) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, within, [&] { return calls_.size() > index; })) {
      return std::nullopt;
    }
    return calls_[index];
  }
  size_t calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_.size();
  }
  // Whether any call came on this thread.
  bool called_on(std::thread::id thread) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::thread::id& each : threads_) {
      if (each == thread) return true;
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Clock::time_point> calls_;
  std::vector<std::thread::id> threads_;
};

}  // namespace visa_test

#endif
