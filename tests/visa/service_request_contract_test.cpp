// The service request contract of link.h as the links' relay keeps it, and
// the fake link that the session layer's tests use holding to it: calls on
// a thread of the link's own, one at a time; none while disabled, after
// disable returned or after close; disable waits for a call in progress.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "fake_link.h"
#include "recording_listener.h"

namespace {

using namespace std::chrono_literals;
using visa_test::FakeLink;
using visa_test::RecordingListener;

// A listener that holds each call until the test lets it go, and tells
// how many calls were inside it at once.
class HoldingListener : public visa::ServiceRequestListener {
 public:
  void service_requested() override {
    std::unique_lock<std::mutex> lock(mutex_);
    ++inside_;
    most_inside_ = std::max(most_inside_, inside_);
    ++calls_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
    --inside_;
  }
  bool wait_inside(std::chrono::milliseconds within) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, within, [this] { return inside_ > 0; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  int calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  int most_inside() {
    std::lock_guard<std::mutex> lock(mutex_);
    return most_inside_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int inside_ = 0;
  int most_inside_ = 0;
  int calls_ = 0;
  bool released_ = false;
};

TEST(ServiceRequestContract, CallsComeOnTheLinksThreadOnlyWhileEnabled) {
  FakeLink link;
  const visa::IoSettings io;
  RecordingListener listener;
  link.raise_service_request();
  link.wait_until_delivered();
  ASSERT_EQ(link.enable_service_requests(listener, io), VI_SUCCESS);
  EXPECT_EQ(listener.calls(), 0u) << "raised before enable";
  link.raise_service_request(3);
  link.wait_until_delivered();
  EXPECT_EQ(listener.calls(), 3u);
  EXPECT_FALSE(listener.called_on(std::this_thread::get_id()));

  ASSERT_EQ(link.disable_service_requests(io), VI_SUCCESS);
  link.raise_service_request();
  link.wait_until_delivered();
  EXPECT_EQ(listener.calls(), 3u);

  link.refuse_enable(VI_ERROR_NSUP_OPER);
  EXPECT_EQ(link.enable_service_requests(listener, io), VI_ERROR_NSUP_OPER);
  link.raise_service_request();
  link.wait_until_delivered();
  EXPECT_EQ(listener.calls(), 3u);
  link.refuse_enable(VI_SUCCESS);

  ASSERT_EQ(link.enable_service_requests(listener, io), VI_SUCCESS);
  EXPECT_EQ(link.close(), VI_SUCCESS);
  link.raise_service_request();
  EXPECT_FALSE(listener.wait_for_call(3, 200ms)) << "after close";
  EXPECT_EQ(link.enables(), 3u);
  EXPECT_EQ(link.disables(), 1u);
}

TEST(ServiceRequestContract, DisableAndCloseWaitForTheCallInProgressAndCallsNeverOverlap) {
  for (const bool closing : {false, true}) {
    SCOPED_TRACE(closing ? "close" : "disable");
    FakeLink link;
    const visa::IoSettings io;
    HoldingListener listener;
    ASSERT_EQ(link.enable_service_requests(listener, io), VI_SUCCESS);
    link.raise_service_request(2);
    ASSERT_TRUE(listener.wait_inside(2000ms));
    auto stopped = std::async(std::launch::async, [&] {
      return closing ? link.close() : link.disable_service_requests(io);
    });
    EXPECT_EQ(stopped.wait_for(200ms), std::future_status::timeout)
        << "returned while a call was in progress";
    listener.release();
    EXPECT_EQ(stopped.get(), VI_SUCCESS);
    // The second request may have come before it returned; none after.
    const int calls = listener.calls();
    link.raise_service_request();
    link.wait_until_delivered();
    EXPECT_EQ(listener.calls(), calls);
    EXPECT_EQ(listener.most_inside(), 1);
  }
}

}  // namespace
