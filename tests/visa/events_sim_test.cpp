// Service requests from the simulated instrument through the exported
// functions, over VXI-11 and HiSLIP: *OPC with *ESE and *SRE raises one,
// which reaches viWaitOnEvent and an installed handler within 100 ms of the
// write that raised it, once; the handler reads the status byte on its
// own session and is not called once disabled; and viReadAsync's completion against
// the instrument. Built for the tsan preset too.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim_launcher.h"
#include "visa/include/visa.h"

namespace {

using namespace std::chrono_literals;
using testproc::SimLauncher;
using Clock = std::chrono::steady_clock;

// A service request reaches the caller within this of the write that
// raised it ending.
constexpr auto kPromptly = 100ms;
// How long a test waits for what must come at all, or must not come.
constexpr ViUInt32 kLongWaitMs = 3000;
constexpr auto kQuietSpell = 300ms;
constexpr ViUInt16 kRequestService = 0x40;
// Operation complete, through the event status bit.
constexpr char kRaise[] = "*ESE 1;*SRE 32;*OPC";

enum class Transport { kVxi11, kHislip };

std::string TransportName(const ::testing::TestParamInfo<Transport>& info) {
  return info.param == Transport::kVxi11 ? "Vxi11" : "Hislip";
}

// What the handler saw, shared with it through the user handle.
struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Clock::time_point> calls;
  std::vector<ViUInt16> status_bytes;
  ViSession session = VI_NULL;
};

ViStatus _VI_FUNCH NoteRequest(ViSession vi, ViEventType, ViEvent, ViAddr user) {
  auto* seen = static_cast<Seen*>(user);
  const Clock::time_point now = Clock::now();
  // Reading the status byte answers the request (RQS falls).
  ViUInt16 status_byte = 0;
  viReadSTB(vi, &status_byte);
  std::lock_guard<std::mutex> lock(seen->mutex);
  seen->calls.push_back(now);
  seen->status_bytes.push_back(status_byte);
  seen->session = vi;
  seen->changed.notify_all();
  return VI_SUCCESS;
}

class EventsSimTest : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.Start({"--port", "0", "--portmapper-port", "0", "--hislip-port", "0"}));
    ASSERT_EQ(viOpenDefaultRM(&rm_), VI_SUCCESS);
    const std::string resource =
        GetParam() == Transport::kVxi11 ? sim_.FixedPortAddress() : sim_.HislipAddress();
    ASSERT_EQ(viOpen(rm_, resource.c_str(), VI_NO_LOCK, 0, &vi_), VI_SUCCESS);
  }
  void TearDown() override {
    if (rm_ != VI_NULL) viClose(rm_);
  }
  ViStatus Write(const std::string& text) {
    return viWrite(vi_, reinterpret_cast<ViConstBuf>(text.data()),
                   static_cast<ViUInt32>(text.size()), nullptr);
  }

  SimLauncher sim_;
  ViSession rm_ = VI_NULL;
  ViSession vi_ = VI_NULL;
};

TEST_P(EventsSimTest, AServiceRequestReachesTheQueuePromptlyOnce) {
  ASSERT_EQ(viEnableEvent(vi_, VI_EVENT_SERVICE_REQ, VI_QUEUE, VI_NULL), VI_SUCCESS);
  ASSERT_EQ(Write(kRaise), VI_SUCCESS);
  const Clock::time_point written = Clock::now();
  ViEventType type = 0;
  ViEvent event = VI_NULL;
  ASSERT_EQ(viWaitOnEvent(vi_, VI_EVENT_SERVICE_REQ, kLongWaitMs, &type, &event), VI_SUCCESS);
  EXPECT_LE(Clock::now() - written, kPromptly);
  EXPECT_EQ(type, static_cast<ViEventType>(VI_EVENT_SERVICE_REQ));
  EXPECT_EQ(viClose(event), VI_SUCCESS);
  ViUInt16 status_byte = 0;
  ASSERT_EQ(viReadSTB(vi_, &status_byte), VI_SUCCESS);
  EXPECT_NE(status_byte & kRequestService, 0);
  ASSERT_EQ(Write("*CLS"), VI_SUCCESS);
  // One request, one event.
  EXPECT_EQ(viWaitOnEvent(vi_, VI_EVENT_SERVICE_REQ, static_cast<ViUInt32>(kQuietSpell.count()),
                          nullptr, nullptr),
            VI_ERROR_TMO);
}

TEST_P(EventsSimTest, AServiceRequestReachesAHandlerPromptlyWhichMayUseItsSession) {
  Seen seen;
  ASSERT_EQ(viInstallHandler(vi_, VI_EVENT_SERVICE_REQ, NoteRequest, &seen), VI_SUCCESS);
  ASSERT_EQ(viEnableEvent(vi_, VI_EVENT_SERVICE_REQ, VI_HNDLR, VI_NULL), VI_SUCCESS);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(Write(kRaise), VI_SUCCESS);
    const Clock::time_point written = Clock::now();
    std::unique_lock<std::mutex> lock(seen.mutex);
    ASSERT_TRUE(seen.changed.wait_for(lock, std::chrono::milliseconds(kLongWaitMs),
                                      [&] { return seen.calls.size() > size_t(round); }));
    EXPECT_LE(seen.calls[round] - written, kPromptly);
    EXPECT_NE(seen.status_bytes[round] & kRequestService, 0);
    EXPECT_EQ(seen.session, vi_);
    lock.unlock();
    ASSERT_EQ(Write("*CLS"), VI_SUCCESS);
  }
  // Disabled: the handler is not called.
  EXPECT_EQ(viDisableEvent(vi_, VI_ALL_ENABLED_EVENTS, VI_ALL_MECH), VI_SUCCESS);
  ASSERT_EQ(Write(kRaise), VI_SUCCESS);
  std::unique_lock<std::mutex> lock(seen.mutex);
  EXPECT_FALSE(
      seen.changed.wait_for(lock, kQuietSpell, [&] { return seen.calls.size() > 2; }));
  lock.unlock();
  EXPECT_EQ(viUninstallHandler(vi_, VI_EVENT_SERVICE_REQ, NoteRequest, &seen), VI_SUCCESS);
}

TEST_P(EventsSimTest, AnAsynchronousQueryCompletesWithItsReply) {
  ASSERT_EQ(viEnableEvent(vi_, VI_EVENT_IO_COMPLETION, VI_QUEUE, VI_NULL), VI_SUCCESS);
  ASSERT_EQ(Write("*IDN?"), VI_SUCCESS);
  char buffer[256] = {};
  ViJobId job = VI_NULL;
  ASSERT_EQ(viReadAsync(vi_, reinterpret_cast<ViBuf>(buffer), sizeof buffer, &job), VI_SUCCESS);
  ViEvent event = VI_NULL;
  ASSERT_EQ(viWaitOnEvent(vi_, VI_EVENT_IO_COMPLETION, kLongWaitMs, nullptr, &event), VI_SUCCESS);
  ViJobId reported = VI_NULL;
  ViUInt32 count = 0;
  ViStatus status = VI_ERROR_TMO;
  EXPECT_EQ(viGetAttribute(event, VI_ATTR_JOB_ID, &reported), VI_SUCCESS);
  EXPECT_EQ(viGetAttribute(event, VI_ATTR_RET_COUNT_32, &count), VI_SUCCESS);
  EXPECT_EQ(viGetAttribute(event, VI_ATTR_STATUS, &status), VI_SUCCESS);
  EXPECT_EQ(reported, job);
  EXPECT_EQ(status, VI_SUCCESS);
  ASSERT_GT(count, 0u);
  EXPECT_EQ(std::string(buffer, count).rfind("Kelvane,", 0), 0u) << std::string(buffer, count);
  EXPECT_EQ(viClose(event), VI_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Transports, EventsSimTest,
                         ::testing::Values(Transport::kVxi11, Transport::kHislip), TransportName);

}  // namespace
