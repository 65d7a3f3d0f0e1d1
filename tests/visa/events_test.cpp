// The event model of visa/api over fake links whose service requests the
// test raises: enabling and disabling per mechanism, the queue with its
// length and overflow, viWaitOnEvent's timeouts and its end by viClose,
// event objects and their attributes, handlers (user handle, the order and
// VI_SUCCESS_NCHAIN, one at a time per session on a thread of the
// library's, VISA calls from inside, suspended handlers, a handler that
// blocks or closes its own session), and asynchronous jobs (their
// completion events, viTerminate, viClose ending them). Built for the tsan
// preset too.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_link.h"
#include "test_timing.h"
#include "visa/api/library.h"
#include "visa/include/visa.h"

namespace {

using namespace std::chrono_literals;
using visa_test::FakeDevice;
using visa_test::FakeOpener;
using visa_test::kSlack;
using visa_test::since;

constexpr char kVxi11[] = "TCPIP::192.0.2.7::INSTR";
constexpr char kHislip[] = "TCPIP::192.0.2.7::hislip0::INSTR";
constexpr char kSocket[] = "TCPIP::192.0.2.7::5025::SOCKET";

class EventsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(library_.open_default_rm(&rm_), VI_SUCCESS); }
  void TearDown() override { library_.close(rm_); }

  ViSession Open(const char* name = kVxi11) {
    ViSession vi = VI_NULL;
    EXPECT_EQ(library_.open(rm_, name, VI_NO_LOCK, 0, &vi), VI_SUCCESS) << name;
    return vi;
  }
  // The fake link of the session opened last.
  visa_test::FakeLink& LastLink() {
    std::lock_guard<std::mutex> lock(device_->mutex);
    return *device_->links.back();
  }
  void RaiseServiceRequests(size_t count = 1) {
    device_->raise_service_request(count);
    device_->wait_until_delivered();
  }
  ViUInt32 Number(ViObject object, ViAttr attribute) {
    ViUInt32 value = 0;
    EXPECT_EQ(library_.get_attribute(object, attribute, &value), VI_SUCCESS) << std::hex
                                                                              << attribute;
    return value;
  }

  std::shared_ptr<FakeDevice> device_ = std::make_shared<FakeDevice>();
  visa::Library library_{FakeOpener(device_)};
  ViSession rm_ = VI_NULL;
};

// What the handlers of a test saw; shared with them through the user handle.
struct Calls {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> seen;
  std::vector<std::thread::id> threads;
  int inside = 0;
  int most_inside = 0;
  bool release = true;  // false: handlers wait for it

  void note(const std::string& what) {
    std::unique_lock<std::mutex> lock(mutex);
    seen.push_back(what);
    threads.push_back(std::this_thread::get_id());
    ++inside;
    most_inside = std::max(most_inside, inside);
    changed.notify_all();
    changed.wait(lock, [this] { return release; });
    --inside;
  }
  bool wait_for(size_t count, std::chrono::milliseconds within = 2000ms) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, within, [&] { return seen.size() >= count; });
  }
  void let_go() {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
    changed.notify_all();
  }
  std::vector<std::string> taken() {
    std::lock_guard<std::mutex> lock(mutex);
    return seen;
  }
  std::thread::id thread(size_t index) {
    std::lock_guard<std::mutex> lock(mutex);
    return threads.at(index);
  }
  int most_at_once() {
    std::lock_guard<std::mutex> lock(mutex);
    return most_inside;
  }
};

visa::Library* the_library = nullptr;

ViStatus _VI_FUNCH First(ViSession, ViEventType, ViEvent, ViAddr user) {
  static_cast<Calls*>(user)->note("first");
  return VI_SUCCESS;
}
ViStatus _VI_FUNCH Second(ViSession, ViEventType, ViEvent, ViAddr user) {
  static_cast<Calls*>(user)->note("second");
  return VI_SUCCESS;
}
ViStatus _VI_FUNCH Last(ViSession, ViEventType, ViEvent, ViAddr user) {
  static_cast<Calls*>(user)->note("last");
  return VI_SUCCESS_NCHAIN;
}
// Calls into the library on its own session from inside: the event's
// attributes, a write, the status byte, its events.
ViStatus _VI_FUNCH UsesItsSession(ViSession vi, ViEventType type, ViEvent event, ViAddr user) {
  ViEventType seen_type = 0;
  ViUInt16 status_byte = 0;
  const bool ok = the_library->get_attribute(event, VI_ATTR_EVENT_TYPE, &seen_type) == VI_SUCCESS &&
                  seen_type == type &&
                  the_library->write(vi, reinterpret_cast<ViConstBuf>("*CLS"), 4, nullptr) ==
                      VI_SUCCESS &&
                  the_library->read_status_byte(vi, &status_byte) == VI_SUCCESS &&
                  // The session's event state is free meanwhile.
                  the_library->wait_on_event(vi, VI_EVENT_IO_COMPLETION, VI_TMO_IMMEDIATE, nullptr,
                                             nullptr) == VI_ERROR_NENABLED;
  static_cast<Calls*>(user)->note(ok ? "used" : "refused");
  return VI_SUCCESS;
}
ViStatus _VI_FUNCH ClosesItsSession(ViSession vi, ViEventType, ViEvent, ViAddr user) {
  const ViStatus status = the_library->close(vi);
  static_cast<Calls*>(user)->note(status == VI_SUCCESS ? "closed" : "not closed");
  return VI_SUCCESS;
}
// Notes the status and operation of an I/O completion.
ViStatus _VI_FUNCH NotesCompletion(ViSession, ViEventType, ViEvent event, ViAddr user) {
  ViStatus status = VI_SUCCESS;
  char operation[VI_FIND_BUFLEN] = {};
  the_library->get_attribute(event, VI_ATTR_STATUS, &status);
  the_library->get_attribute(event, VI_ATTR_OPER_NAME, operation);
  static_cast<Calls*>(user)->note(std::string(operation) +
                                  (status == VI_ERROR_ABORT ? " aborted" : " done"));
  return VI_SUCCESS;
}

TEST_F(EventsTest, EnablingAndDisablingGiveTheStandardsStatusesAndSwitchTheLink) {
  const ViSession vi = Open();
  visa_test::FakeLink& link = LastLink();
  const ViSession socket = Open(kSocket);
  Calls calls;
  // An event the class cannot raise; a mechanism the type does not take.
  EXPECT_EQ(library_.enable_event(socket, VI_EVENT_SERVICE_REQ, VI_QUEUE, VI_NULL),
            VI_ERROR_INV_EVENT);
  EXPECT_EQ(library_.enable_event(vi, VI_EVENT_USB_INTR, VI_QUEUE, VI_NULL), VI_ERROR_INV_EVENT);
  EXPECT_EQ(library_.enable_event(vi, VI_ALL_ENABLED_EVENTS, VI_QUEUE, VI_NULL), VI_ERROR_INV_EVENT);
  EXPECT_EQ(library_.enable_event(vi, VI_EVENT_SERVICE_REQ, VI_HNDLR | VI_SUSPEND_HNDLR, VI_NULL),
            VI_ERROR_INV_MECH);
  EXPECT_EQ(library_.enable_event(vi, VI_EVENT_EXCEPTION, VI_QUEUE, VI_NULL), VI_ERROR_INV_MECH);
  EXPECT_EQ(library_.enable_event(vi, VI_EVENT_SERVICE_REQ, VI_HNDLR, VI_NULL),
            VI_ERROR_HNDLR_NINSTALLED);
  EXPECT_EQ(link.enables(), 0u);

  EXPECT_EQ(library_.enable_event(vi, VI_EVENT_SERVICE_REQ, VI_QUEUE, VI_NULL), VI_SUCCESS);
  EXPECT_EQ(library_.enable_event(vi, VI_EVENT_SERVICE_REQ, VI_QUEUE, VI_NULL),
            VI_SUCCESS_EVENT_EN);
  ASSERT_EQ(library_.install_handler(vi, VI_EVENT_SERVICE_REQ, First, &calls), VI_SUCCESS);
  EXPECT_EQ(library_.enable_event(vi, VI_EVENT_SERVICE_REQ, VI_HNDLR, VI_NULL), VI_SUCCESS);
  // One switch of the link for every mechanism on top of another.
  EXPECT_EQ(link.enables(), 1u);
  // The queue's length is fixed once an event was enabled.
  EXPECT_EQ(library_.set_attribute(vi, VI_ATTR_MAX_QUEUE_LENGTH, 5), VI_ERROR_ATTR_READONLY);

  EXPECT_EQ(library_.disable_event(vi, VI_EVENT_SERVICE_REQ, VI_QUEUE), VI_SUCCESS);
  EXPECT_EQ(link.disables(), 0u) << "the handler mechanism is still on";
  EXPECT_EQ(library_.disable_event(vi, VI_ALL_ENABLED_EVENTS, VI_ALL_MECH), VI_SUCCESS);
  EXPECT_EQ(link.disables(), 1u);
  EXPECT_EQ(library_.disable_event(vi, VI_EVENT_SERVICE_REQ, VI_ALL_MECH), VI_SUCCESS_EVENT_DIS);
  EXPECT_EQ(library_.disable_event(vi, VI_EVENT_SERVICE_REQ, 0), VI_ERROR_INV_MECH);

  // A transport that cannot carry them: the enable fails and nothing is on.
  link.refuse_enable(VI_ERROR_NSUP_OPER);
  EXPECT_EQ(library_.enable_event(vi, VI_EVENT_SERVICE_REQ, VI_QUEUE, VI_NULL), VI_ERROR_NSUP_OPER);
  EXPECT_EQ(library_.wait_on_event(vi, VI_EVENT_SERVICE_REQ, 0, nullptr, nullptr),
            VI_ERROR_NENABLED);
  // Other events need nothing of the link.
  EXPECT_EQ(library_.enable_event(vi, VI_EVENT_IO_COMPLETION, VI_QUEUE, VI_NULL), VI_SUCCESS);
}

TEST_F(EventsTest, TheQueueHandsOutEventObjectsWithinTheTimeoutAndKeepsItsLength) {
  const ViSession vi = Open(kHislip);
  ASSERT_EQ(library_.set_attribute(vi, VI_ATTR_MAX_QUEUE_LENGTH, 2), VI_SUCCESS);
  ASSERT_EQ(library_.enable_event(vi, VI_EVENT_SERVICE_REQ, VI_QUEUE, VI_NULL), VI_SUCCESS);
  ViEventType type = 0;
  ViEvent event = VI_NULL;
  // Empty: VI_TMO_IMMEDIATE at once, a timeout at its end.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(library_.wait_on_event(vi, VI_EVENT_SERVICE_REQ, VI_TMO_IMMEDIATE, &type, &event),
            VI_ERROR_TMO);
  EXPECT_LT(since(start), kSlack);
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(library_.wait_on_event(vi, VI_ALL_ENABLED_EVENTS, 200, &type, &event), VI_ERROR_TMO);
  EXPECT_GE(since(start), 200ms);
  EXPECT_LT(since(start), 200ms + kSlack);
  EXPECT_EQ(event, VI_NULL);

  // Three requests into a queue of two: the third is lost, and the first
  // wait says so.
  RaiseServiceRequests(3);
  EXPECT_EQ(library_.wait_on_event(vi, VI_EVENT_SERVICE_REQ, VI_TMO_IMMEDIATE, &type, &event),
            VI_WARN_QUEUE_OVERFLOW);
  EXPECT_EQ(type, static_cast<ViEventType>(VI_EVENT_SERVICE_REQ));
  ASSERT_NE(event, VI_NULL);
  EXPECT_EQ(Number(event, VI_ATTR_EVENT_TYPE), static_cast<ViUInt32>(VI_EVENT_SERVICE_REQ));
  ViInt32 status = 0;
  EXPECT_EQ(library_.get_attribute(event, VI_ATTR_STATUS, &status), VI_ERROR_NSUP_ATTR);
  EXPECT_EQ(library_.close(event), VI_SUCCESS);
  EXPECT_EQ(library_.get_attribute(event, VI_ATTR_EVENT_TYPE, &type), VI_ERROR_INV_OBJECT);
  EXPECT_EQ(library_.wait_on_event(vi, VI_EVENT_SERVICE_REQ, 0, &type, nullptr), VI_SUCCESS);
  EXPECT_EQ(library_.wait_on_event(vi, VI_EVENT_SERVICE_REQ, 0, &type, nullptr), VI_ERROR_TMO);

  // More than one waiting: VI_SUCCESS_QUEUE_NEMPTY; discarded: gone.
  RaiseServiceRequests(2);
  EXPECT_EQ(library_.wait_on_event(vi, VI_EVENT_SERVICE_REQ, 0, nullptr, nullptr),
            VI_SUCCESS_QUEUE_NEMPTY);
  EXPECT_EQ(library_.discard_events(vi, VI_EVENT_SERVICE_REQ, VI_QUEUE), VI_SUCCESS);
  EXPECT_EQ(library_.discard_events(vi, VI_EVENT_SERVICE_REQ, VI_QUEUE), VI_SUCCESS_QUEUE_EMPTY);

  // An event object not closed goes with its session.
  RaiseServiceRequests(1);
  ASSERT_EQ(library_.wait_on_event(vi, VI_EVENT_SERVICE_REQ, 0, nullptr, &event), VI_SUCCESS);
  EXPECT_EQ(library_.close(vi), VI_SUCCESS);
  EXPECT_EQ(library_.get_attribute(event, VI_ATTR_EVENT_TYPE, &type), VI_ERROR_INV_OBJECT);
}

TEST_F(EventsTest, AnEndlessWaitEndsWhenAnotherThreadClosesTheSession) {
  for (const bool whole_manager : {false, true}) {
    SCOPED_TRACE(whole_manager ? "the manager closed" : "the session closed");
    ViSession rm = VI_NULL;
    ASSERT_EQ(library_.open_default_rm(&rm), VI_SUCCESS);
    ViSession vi = VI_NULL;
    ASSERT_EQ(library_.open(rm, kVxi11, VI_NO_LOCK, 0, &vi), VI_SUCCESS);
    ASSERT_EQ(library_.enable_event(vi, VI_EVENT_SERVICE_REQ, VI_QUEUE, VI_NULL), VI_SUCCESS);
    auto waiting = std::async(std::launch::async, [&] {
      return library_.wait_on_event(vi, VI_EVENT_SERVICE_REQ, VI_TMO_INFINITE, nullptr, nullptr);
    });
    EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(library_.close(whole_manager ? rm : vi), VI_SUCCESS);
    ASSERT_EQ(waiting.wait_for(kSlack), std::future_status::ready);
    EXPECT_EQ(waiting.get(), VI_ERROR_ABORT);
    EXPECT_LT(since(start), kSlack);
    if (!whole_manager) library_.close(rm);
  }
}

TEST_F(EventsTest, HandlersGetTheUserHandleNewestFirstOnALibraryThreadUntilOneEndsTheChain) {
  const ViSession vi = Open();
  Calls calls;
  ASSERT_EQ(library_.install_handler(vi, VI_EVENT_SERVICE_REQ, First, &calls), VI_SUCCESS);
  ASSERT_EQ(library_.install_handler(vi, VI_EVENT_SERVICE_REQ, Second, &calls), VI_SUCCESS);
  ASSERT_EQ(library_.enable_event(vi, VI_EVENT_SERVICE_REQ, VI_HNDLR, VI_NULL), VI_SUCCESS);
  RaiseServiceRequests(1);
  ASSERT_TRUE(calls.wait_for(2));
  EXPECT_EQ(calls.taken(), (std::vector<std::string>{"second", "first"}));
  EXPECT_NE(calls.thread(0), std::this_thread::get_id());

  ASSERT_EQ(library_.install_handler(vi, VI_EVENT_SERVICE_REQ, Last, &calls), VI_SUCCESS);
  RaiseServiceRequests(1);
  ASSERT_TRUE(calls.wait_for(3));
  EXPECT_FALSE(calls.wait_for(4, 200ms)) << "VI_SUCCESS_NCHAIN ends the chain";

  // Uninstalled, with VI_ANY_HNDLR: nothing runs, and the mechanism can no
  // longer be enabled anew.
  ASSERT_EQ(library_.uninstall_handler(vi, VI_EVENT_SERVICE_REQ, VI_ANY_HNDLR, nullptr),
            VI_SUCCESS);
  RaiseServiceRequests(1);
  EXPECT_FALSE(calls.wait_for(4, 200ms));
}

TEST_F(EventsTest, HandlersMayCallTheLibraryOnTheirOwnSessionAndRunOneAtATimePerSession) {
  the_library = &library_;
  const ViSession blocked = Open();
  const ViSession other = Open(kHislip);
  Calls held;
  held.release = false;
  Calls used;
  ASSERT_EQ(library_.install_handler(blocked, VI_EVENT_SERVICE_REQ, First, &held), VI_SUCCESS);
  ASSERT_EQ(library_.enable_event(blocked, VI_EVENT_SERVICE_REQ, VI_HNDLR, VI_NULL), VI_SUCCESS);
  ASSERT_EQ(library_.install_handler(other, VI_EVENT_SERVICE_REQ, UsesItsSession, &used),
            VI_SUCCESS);
  ASSERT_EQ(library_.enable_event(other, VI_EVENT_SERVICE_REQ, VI_HNDLR | VI_QUEUE, VI_NULL),
            VI_SUCCESS);

  // Both sessions' devices request service twice; the first handler blocks.
  RaiseServiceRequests(2);
  ASSERT_TRUE(held.wait_for(1));
  // The blocked one holds only its own session's events.
  ASSERT_TRUE(used.wait_for(2));
  EXPECT_EQ(used.taken(), (std::vector<std::string>{"used", "used"}));
  EXPECT_EQ(library_.wait_on_event(other, VI_EVENT_SERVICE_REQ, 0, nullptr, nullptr),
            VI_SUCCESS_QUEUE_NEMPTY);
  EXPECT_FALSE(held.wait_for(2, 200ms)) << "a second handler call while the first runs";
  held.let_go();
  ASSERT_TRUE(held.wait_for(2));
  EXPECT_EQ(held.most_at_once(), 1);
}

TEST_F(EventsTest, SuspendedHandlersGetWhatCameMeanwhileOnceEnabledUnlessDiscarded) {
  const ViSession vi = Open();
  Calls calls;
  ASSERT_EQ(library_.install_handler(vi, VI_EVENT_SERVICE_REQ, First, &calls), VI_SUCCESS);
  ASSERT_EQ(library_.enable_event(vi, VI_EVENT_SERVICE_REQ, VI_SUSPEND_HNDLR, VI_NULL), VI_SUCCESS);
  RaiseServiceRequests(2);
  EXPECT_FALSE(calls.wait_for(1, 200ms));
  EXPECT_EQ(library_.enable_event(vi, VI_EVENT_SERVICE_REQ, VI_HNDLR, VI_NULL), VI_SUCCESS);
  ASSERT_TRUE(calls.wait_for(2));

  ASSERT_EQ(library_.enable_event(vi, VI_EVENT_SERVICE_REQ, VI_SUSPEND_HNDLR, VI_NULL), VI_SUCCESS);
  RaiseServiceRequests(1);
  EXPECT_EQ(library_.discard_events(vi, VI_EVENT_SERVICE_REQ, VI_SUSPEND_HNDLR), VI_SUCCESS);
  EXPECT_EQ(library_.enable_event(vi, VI_EVENT_SERVICE_REQ, VI_HNDLR, VI_NULL), VI_SUCCESS);
  EXPECT_FALSE(calls.wait_for(3, 200ms));
}

TEST_F(EventsTest, AHandlerMayCloseItsOwnSession) {
  the_library = &library_;
  const ViSession vi = Open();
  Calls calls;
  ASSERT_EQ(library_.install_handler(vi, VI_EVENT_SERVICE_REQ, ClosesItsSession, &calls),
            VI_SUCCESS);
  ASSERT_EQ(library_.enable_event(vi, VI_EVENT_SERVICE_REQ, VI_HNDLR, VI_NULL), VI_SUCCESS);
  device_->raise_service_request(1);
  ASSERT_TRUE(calls.wait_for(1));
  EXPECT_EQ(calls.taken(), std::vector<std::string>{"closed"});
  EXPECT_EQ(library_.close(vi), VI_ERROR_INV_OBJECT);
  // The next session comes and goes as any.
  const ViSession next = Open();
  EXPECT_EQ(library_.close(next), VI_SUCCESS);
}

// A handler that does not return holds its session's close no longer than
// the close's bound; it ends when it returns, and nothing else waits for it.
TEST_F(EventsTest, AHandlerThatBlocksHoldsTheCloseOnlyForItsBound) {
  const ViSession vi = Open();
  // Outlives the test: the handler may still be on its way out after it.
  static Calls held;
  held.release = false;
  ASSERT_EQ(library_.install_handler(vi, VI_EVENT_SERVICE_REQ, First, &held), VI_SUCCESS);
  ASSERT_EQ(library_.enable_event(vi, VI_EVENT_SERVICE_REQ, VI_HNDLR, VI_NULL), VI_SUCCESS);
  device_->raise_service_request(1);
  ASSERT_TRUE(held.wait_for(1));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(library_.close(vi), VI_SUCCESS);
  EXPECT_LT(since(start), visa::kHandlerCloseWait + kSlack);
  EXPECT_EQ(library_.close(vi), VI_ERROR_INV_OBJECT);
  held.let_go();
  // The next session comes and goes as any, and the manager closes.
  const ViSession next = Open();
  EXPECT_EQ(library_.close(next), VI_SUCCESS);
}

TEST_F(EventsTest, AsynchronousJobsReportTheirEndAsIoCompletionEvents) {
  const ViSession vi = Open();
  ASSERT_EQ(library_.enable_event(vi, VI_EVENT_IO_COMPLETION, VI_QUEUE, VI_NULL), VI_SUCCESS);
  {
    std::lock_guard<std::mutex> lock(device_->mutex);
    device_->replies.push_back("test\n");
  }
  ViByte buffer[10] = {};
  ViJobId read_job = VI_NULL;
  ASSERT_EQ(library_.read_async(vi, buffer, sizeof buffer, &read_job), VI_SUCCESS);
  ViJobId write_job = VI_NULL;
  ASSERT_EQ(library_.write_async(vi, reinterpret_cast<ViConstBuf>("*RST"), 4, &write_job),
            VI_SUCCESS);
  EXPECT_NE(read_job, VI_NULL);
  EXPECT_NE(read_job, write_job);

  struct Expected {
    ViJobId job;
    const char* operation;
    ViUInt32 count;
    ViBuf buffer;
  };
  const Expected expected[] = {{read_job, "viReadAsync", 5, buffer},
                               {write_job, "viWriteAsync", 4, nullptr}};
  for (const Expected& each : expected) {
    SCOPED_TRACE(each.operation);
    ViEvent event = VI_NULL;
    ASSERT_GE(library_.wait_on_event(vi, VI_EVENT_IO_COMPLETION, 2000, nullptr, &event),
              VI_SUCCESS);
    EXPECT_EQ(Number(event, VI_ATTR_JOB_ID), each.job);
    EXPECT_EQ(Number(event, VI_ATTR_RET_COUNT_32), each.count);
    ViUInt64 wide = 0;
    EXPECT_EQ(library_.get_attribute(event, VI_ATTR_RET_COUNT_64, &wide), VI_SUCCESS);
    EXPECT_EQ(wide, each.count);
    ViStatus status = VI_ERROR_TMO;
    EXPECT_EQ(library_.get_attribute(event, VI_ATTR_STATUS, &status), VI_SUCCESS);
    EXPECT_EQ(status, VI_SUCCESS);
    char operation[VI_FIND_BUFLEN] = {};
    EXPECT_EQ(library_.get_attribute(event, VI_ATTR_OPER_NAME, operation), VI_SUCCESS);
    EXPECT_STREQ(operation, each.operation);
    if (each.buffer != nullptr) {
      ViBuf address = nullptr;
      EXPECT_EQ(library_.get_attribute(event, VI_ATTR_BUFFER, &address), VI_SUCCESS);
      EXPECT_EQ(address, each.buffer);
    }
    EXPECT_EQ(library_.close(event), VI_SUCCESS);
  }
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 5), "test\n");
  std::lock_guard<std::mutex> lock(device_->mutex);
  EXPECT_EQ(device_->writes.back(), "*RST");
}

TEST_F(EventsTest, TerminateAndCloseEndJobsWithAbortAndReportThem) {
  the_library = &library_;
  const ViSession vi = Open();
  Calls calls;
  ASSERT_EQ(library_.install_handler(vi, VI_EVENT_IO_COMPLETION, NotesCompletion, &calls),
            VI_SUCCESS);
  ASSERT_EQ(library_.enable_event(vi, VI_EVENT_IO_COMPLETION, VI_HNDLR, VI_NULL), VI_SUCCESS);
  ASSERT_EQ(library_.set_attribute(vi, VI_ATTR_TMO_VALUE, VI_TMO_INFINITE), VI_SUCCESS);
  {
    std::lock_guard<std::mutex> lock(device_->mutex);
    device_->hold_reads = true;
  }
  ViByte buffer[4];
  ViJobId running = VI_NULL;
  ViJobId queued = VI_NULL;
  ViJobId last = VI_NULL;
  ASSERT_EQ(library_.read_async(vi, buffer, sizeof buffer, &running), VI_SUCCESS);
  ASSERT_EQ(library_.read_async(vi, buffer, sizeof buffer, &queued), VI_SUCCESS);
  ASSERT_EQ(library_.write_async(vi, buffer, sizeof buffer, &last), VI_SUCCESS);
  {
    std::unique_lock<std::mutex> lock(device_->mutex);
    ASSERT_TRUE(device_->changed.wait_for(lock, 2000ms, [&] { return device_->reads_waiting > 0; }));
  }
  // A job not started ends at once.
  EXPECT_EQ(library_.terminate(vi, VI_NULL, queued), VI_SUCCESS);
  ASSERT_TRUE(calls.wait_for(1));
  EXPECT_EQ(calls.taken()[0], "viReadAsync aborted");
  EXPECT_EQ(library_.terminate(vi, VI_NULL, queued), VI_ERROR_INV_JOB_ID);
  EXPECT_EQ(library_.terminate(vi, VI_NULL, 0xFFFFFF), VI_ERROR_INV_JOB_ID);
  EXPECT_EQ(library_.terminate(vi, 1, running), VI_ERROR_INV_DEGREE);

  // Closing ends the read that waits forever and the write after it, and
  // reports both before it returns.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(library_.close(vi), VI_SUCCESS);
  EXPECT_LT(since(start), kSlack);
  EXPECT_EQ(calls.taken(), (std::vector<std::string>{"viReadAsync aborted", "viReadAsync aborted",
                                                     "viWriteAsync aborted"}));
}

}  // namespace
