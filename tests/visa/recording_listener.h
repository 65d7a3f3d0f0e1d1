// A service request listener for the tests: it notes when each call came
// and on which thread, and lets a test wait, bounded, for the next one;
// and the check every transport's test makes with it.
#ifndef MORVELT_TESTS_VISA_RECORDING_LISTENER_H
#define MORVELT_TESTS_VISA_RECORDING_LISTENER_H

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "link_io.h"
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

// A service request reaches the listener within this of the instrument
// raising it.
constexpr std::chrono::milliseconds kPromptly{100};

// Writes message, which makes the instrument raise a service request
// `later` after it received it, and waits for the listener's call number
// `index`: it must come no sooner, and within kPromptly after. The
// instrument receives the message after the write began (and, where the
// request comes later, before the write ended), so the write's own time
// counts against the bound.
inline void WriteAndExpectRequest(visa::Link& link, RecordingListener& listener, size_t index,
                                  const std::string& message, std::chrono::milliseconds later,
                                  const visa::IoSettings& io = visa::IoSettings()) {
  using Clock = RecordingListener::Clock;
  const Clock::time_point started = Clock::now();
  ASSERT_EQ(write(link, message, io), VI_SUCCESS);
  const Clock::time_point written = Clock::now();
  const auto call =
      listener.wait_for_call(index, later + kPromptly + std::chrono::milliseconds(2000));
  ASSERT_TRUE(call) << "no service request";
  EXPECT_GE(*call - started, later);
  EXPECT_LE(*call - (later.count() > 0 ? written : started), later + kPromptly)
      << "came " << std::chrono::duration_cast<std::chrono::milliseconds>(*call - started).count()
      << " ms after the write began";
}

}  // namespace visa_test

#endif
