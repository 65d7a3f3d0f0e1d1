// The USBTMC link in this process, on the emulated bus: what the tool's
// dialogue does not reach (partial replies, termination characters, device
// clear, the status byte, statuses of broken devices, service requests to
// the link's listener and to a session's queue and handlers). The program
// starts itself again under umockdev's preload library; each test points it at
// its own test bed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "link_io.h"
#include "recording_listener.h"
#include "test_timing.h"
#include "usb_rig.h"
#include "visa/api/library.h"
#include "visa/find/usb_search.h"
#include "visa/links/transports.h"
#include "visa/links/link.h"
#include "visa/links/usbtmc/usbtmc_link.h"

namespace usbtest {
namespace {

constexpr char kIdentity[] = "Kelvane,PLQ-40,100042,2.1";

class UsbLinkTest : public ::testing::Test {
 protected:
  // A new device on a new bus, for the next case of a table.
  void Fresh() {
    if (link_) link_->close();
    rules_.reset();
    link_.reset();
    rig_ = std::make_unique<UsbRig>();
  }

  ::testing::AssertionResult Open(const std::vector<std::string>& options) {
    auto started = rig_->Start(options);
    if (!started) return started;
    setenv("UMOCKDEV_DIR", rig_->testbed().c_str(), 1);
    status_ = visa_test::open(kAddress, link_);
    if (status_ != VI_SUCCESS) return ::testing::AssertionFailure() << "open: " << status_;
    rules_ = std::make_unique<visa::io::MessageIo>(*link_);
    return ::testing::AssertionSuccess();
  }

  ViStatus Write(const std::string& text) { return visa_test::write(*rules_, text, io_); }

  // Reads at most count bytes; returns them, the status in status_.
  std::string Read(uint32_t count) {
    std::string text;
    status_ = visa_test::read(*rules_, text, count, io_);
    return text;
  }

  void TearDown() override {
    if (link_) link_->close();
    unsetenv("UMOCKDEV_DIR");
  }

  std::unique_ptr<UsbRig> rig_ = std::make_unique<UsbRig>();
  std::unique_ptr<visa::Link> link_;
  // The VISA rules over link_, with what they keep from one read to the next.
  std::unique_ptr<visa::io::MessageIo> rules_;
  visa::IoSettings io_;
  ViStatus status_ = VI_SUCCESS;
};

TEST_F(UsbLinkTest, PartialReplyIsKeptForTheNextRead) {
  for (const char* limit : {"1000", "4"}) {
    SCOPED_TRACE(limit);
    Fresh();
    ASSERT_TRUE(Open({"--identity", kIdentity, "--reply-limit", limit}));
    ASSERT_EQ(Write("*IDN?\n"), VI_SUCCESS);
    EXPECT_EQ(Read(10), "Kelvane,PL");
    EXPECT_EQ(status_, VI_SUCCESS_MAX_CNT);
    EXPECT_EQ(Read(100), "Q-40,100042,2.1\n");
    EXPECT_EQ(status_, VI_SUCCESS);
  }
}

TEST_F(UsbLinkTest, ReadEndsOnTheTerminationCharacter) {
  // The device stops on it (TermChar capability), or the link does.
  for (bool device_has_term_char : {true, false}) {
    SCOPED_TRACE(device_has_term_char);
    Fresh();
    std::vector<std::string> options = {"--identity", kIdentity};
    if (!device_has_term_char) options.push_back("--no-term-char");
    ASSERT_TRUE(Open(options));
    io_.term_char_enabled = true;
    io_.term_char = ',';
    ASSERT_EQ(Write("*IDN?\n"), VI_SUCCESS);
    EXPECT_EQ(Read(100), "Kelvane,");
    EXPECT_EQ(status_, VI_SUCCESS_TERM_CHAR);
    EXPECT_EQ(Read(100), "PLQ-40,");
    EXPECT_EQ(status_, VI_SUCCESS_TERM_CHAR);
    io_.term_char_enabled = false;
    EXPECT_EQ(Read(100), "100042,2.1\n");
    EXPECT_EQ(status_, VI_SUCCESS);
    // What is left of a reply cut at the character is never the answer to
    // the next query.
    io_.term_char_enabled = true;
    ASSERT_EQ(Write("*IDN?\n"), VI_SUCCESS);
    EXPECT_EQ(Read(100), "Kelvane,");
    ASSERT_EQ(Write("*IDN?\n"), VI_SUCCESS);
    EXPECT_EQ(Read(100), "Kelvane,");
    link_->close();
    link_.reset();
    // The link asks the device to stop on the character only if it can.
    const bool asked = Contains(rig_->StopAndTakeEvents(), "REQUEST_DEV_DEP_MSG_IN TERMCHAR 44");
    EXPECT_EQ(asked, device_has_term_char);
  }
}

TEST_F(UsbLinkTest, ClearDropsThePendingReply) {
  ASSERT_TRUE(Open({"--identity", kIdentity}));
  ASSERT_EQ(Write("*IDN?\n"), VI_SUCCESS);
  EXPECT_EQ(link_->clear(io_), VI_SUCCESS);
  ASSERT_EQ(Write("*STB?\n"), VI_SUCCESS);
  EXPECT_EQ(Read(100), "0\n");
  link_->close();
  link_.reset();
  const auto events = rig_->StopAndTakeEvents();
  EXPECT_TRUE(Contains(events, "INITIATE_CLEAR"));
  EXPECT_TRUE(Contains(events, "CHECK_CLEAR_STATUS"));
  EXPECT_TRUE(Contains(events, "CLEAR_HALT 1"));
}

// The USB488 TRIGGER message and remote/local requests, each VISA REN mode
// as the requests the device sees; an interface that does not take them
// is never sent them.
TEST_F(UsbLinkTest, TriggerAndRemoteLocalControl) {
  struct Step {
    ViUInt16 mode;
    std::vector<std::string> requests;
  };
  const Step steps[] = {
      {VI_GPIB_REN_DEASSERT, {"REN_CONTROL 0"}},
      {VI_GPIB_REN_ASSERT, {"REN_CONTROL 1"}},
      {VI_GPIB_REN_DEASSERT_GTL, {"GO_TO_LOCAL", "REN_CONTROL 0"}},
      {VI_GPIB_REN_ASSERT_ADDRESS, {"REN_CONTROL 1"}},
      {VI_GPIB_REN_ASSERT_LLO, {"REN_CONTROL 1", "LOCAL_LOCKOUT"}},
      {VI_GPIB_REN_ASSERT_ADDRESS_LLO, {"REN_CONTROL 1", "LOCAL_LOCKOUT"}},
      {VI_GPIB_REN_ADDRESS_GTL, {"GO_TO_LOCAL"}},
  };
  const auto remote_local_events = [](const std::vector<std::string>& events) {
    std::vector<std::string> kept;
    for (const std::string& event : events) {
      if (event == "TRIGGER" || event == "GO_TO_LOCAL" || event == "LOCAL_LOCKOUT" ||
          event.rfind("REN_CONTROL", 0) == 0 || event.rfind("STALL", 0) == 0 ||
          event.rfind("UNKNOWN_MSGID", 0) == 0) {
        kept.push_back(event);
      }
    }
    return kept;
  };

  ASSERT_TRUE(Open({"--identity", kIdentity}));
  EXPECT_EQ(link_->assert_trigger(io_), VI_SUCCESS);
  ASSERT_EQ(Write("TRIG:COUN?\n"), VI_SUCCESS);
  EXPECT_EQ(Read(100), "1\n");
  std::vector<std::string> expected = {"TRIGGER"};
  for (const Step& step : steps) {
    EXPECT_EQ(link_->control_ren(io_, step.mode), VI_SUCCESS) << step.mode;
    expected.insert(expected.end(), step.requests.begin(), step.requests.end());
  }
  // REN is asserted: the next message puts the device in remote, under
  // the lockout asked for.
  ASSERT_EQ(Write("SYST:REM:STAT?\n"), VI_SUCCESS);
  EXPECT_EQ(Read(100), "RWLS\n");
  ASSERT_EQ(link_->control_ren(io_, VI_GPIB_REN_DEASSERT), VI_SUCCESS);
  expected.push_back("REN_CONTROL 0");
  ASSERT_EQ(Write("SYST:REM:STAT?\n"), VI_SUCCESS);
  EXPECT_EQ(Read(100), "LOCS\n");
  link_->close();
  link_.reset();
  EXPECT_EQ(remote_local_events(rig_->StopAndTakeEvents()), expected);

  Fresh();
  ASSERT_TRUE(Open({"--identity", kIdentity, "--no-trigger-remote"}));
  EXPECT_EQ(link_->assert_trigger(io_), VI_ERROR_NSUP_OPER);
  for (const Step& step : steps) {
    EXPECT_EQ(link_->control_ren(io_, step.mode), VI_ERROR_NSUP_OPER) << step.mode;
  }
  link_->close();
  link_.reset();
  EXPECT_EQ(remote_local_events(rig_->StopAndTakeEvents()), std::vector<std::string>());
}

TEST_F(UsbLinkTest, StatusByteShowsQueuedErrors) {
  // Status byte bit 2: the error queue is not empty.
  constexpr uint8_t kErrorQueueBit = 0x04;
  // It comes on Interrupt-IN, tagged, or in READ_STATUS_BYTE's own answer.
  for (bool interrupt_in : {true, false}) {
    SCOPED_TRACE(interrupt_in ? "Interrupt-IN" : "no Interrupt-IN");
    Fresh();
    std::vector<std::string> options = {"--identity", kIdentity};
    if (!interrupt_in) options.push_back("--no-interrupt-in");
    ASSERT_TRUE(Open(options));
    uint8_t status_byte = 0xFF;
    ASSERT_EQ(link_->read_status_byte(io_, status_byte), VI_SUCCESS);
    EXPECT_EQ(status_byte, 0);
    ASSERT_EQ(Write("NO:SUCH:COMMand\n"), VI_SUCCESS);
    ASSERT_EQ(link_->read_status_byte(io_, status_byte), VI_SUCCESS);
    EXPECT_EQ(status_byte & kErrorQueueBit, kErrorQueueBit);
  }
}

// Service requests: USB488 notifications on Interrupt-IN, each way the
// instrument raises one (message available, the event status bit with
// *OPC), within kPromptly of the write that raises it; the status byte read
// meanwhile (its notification goes to the watcher too); none passed on
// while disabled, nor after enabling again for one raised while disabled,
// nor after close.
TEST_F(UsbLinkTest, ServiceRequestsComeOnInterruptIn) {
  constexpr uint8_t kMasterSummary = 0x40;
  struct Trigger {
    const char* name;
    const char* message;
    bool replies;
  };
  const Trigger triggers[] = {
      {"MAV", "*SRE 16;*IDN?\n", true},
      {"ESB", "*ESE 1;*SRE 32;*OPC\n", false},
  };
  for (const Trigger& trigger : triggers) {
    SCOPED_TRACE(trigger.name);
    Fresh();
    ASSERT_TRUE(Open({"--identity", kIdentity}));
    const auto settle = [&] {
      if (trigger.replies) {
        EXPECT_EQ(Read(100), std::string(kIdentity) + "\n");
      }
      ASSERT_EQ(Write("*CLS\n"), VI_SUCCESS);
    };
    visa_test::RecordingListener listener;
    ASSERT_EQ(link_->enable_service_requests(listener, io_), VI_SUCCESS);
    visa_test::WriteAndExpectRequest(*link_, listener, 0, trigger.message,
                                     std::chrono::milliseconds(0), io_);
    uint8_t status_byte = 0;
    ASSERT_EQ(link_->read_status_byte(io_, status_byte), VI_SUCCESS);
    EXPECT_EQ(status_byte & kMasterSummary, kMasterSummary);
    settle();
    visa_test::WriteAndExpectRequest(*link_, listener, 1, trigger.message,
                                     std::chrono::milliseconds(0), io_);
    settle();

    ASSERT_EQ(link_->disable_service_requests(io_), VI_SUCCESS);
    ASSERT_EQ(Write(trigger.message), VI_SUCCESS);
    settle();
    visa_test::RecordingListener second;
    ASSERT_EQ(link_->enable_service_requests(second, io_), VI_SUCCESS);
    EXPECT_FALSE(second.wait_for_call(0, std::chrono::milliseconds(300)))
        << "raised while disabled";
    visa_test::WriteAndExpectRequest(*link_, second, 0, trigger.message,
                                     std::chrono::milliseconds(0), io_);
    settle();
    link_->close();
    link_.reset();
    EXPECT_EQ(listener.calls(), 2u);
    EXPECT_EQ(second.calls(), 1u);
    // Four raised (the one while disabled too), each with RQS (0x40) and the
    // bit that raised it.
    const std::string raised = std::string("SERVICE_REQUEST ") + (trigger.replies ? "80" : "96");
    const auto events = rig_->StopAndTakeEvents();
    EXPECT_EQ(std::count(events.begin(), events.end(), raised), 4);
  }
}

// What a handler of the test below saw: when it was called, on its session.
struct HandlerCalls {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::chrono::steady_clock::time_point> calls;
};

ViStatus _VI_FUNCH NoteServiceRequest(ViSession, ViEventType, ViEvent, ViAddr user) {
  auto* seen = static_cast<HandlerCalls*>(user);
  std::lock_guard<std::mutex> lock(seen->mutex);
  seen->calls.push_back(std::chrono::steady_clock::now());
  seen->changed.notify_all();
  return VI_SUCCESS;
}

// The session layer's events over the USB link: the request reaches
// viWaitOnEvent and a handler within 100 ms of the write that raised it.
TEST_F(UsbLinkTest, ServiceRequestsReachTheQueueAndHandlersOfASession) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kPromptly = std::chrono::milliseconds(100);
  constexpr ViUInt32 kLongWaitMs = 3000;
  const std::string raise = "*ESE 1;*SRE 32;*OPC\n";
  ASSERT_TRUE(rig_->Start({"--identity", kIdentity}));
  setenv("UMOCKDEV_DIR", rig_->testbed().c_str(), 1);
  visa::Library library(&visa::open_link);
  ViSession rm = VI_NULL;
  ViSession vi = VI_NULL;
  ASSERT_EQ(library.open_default_rm(&rm), VI_SUCCESS);
  ASSERT_EQ(library.open(rm, kAddress, VI_NO_LOCK, 0, &vi), VI_SUCCESS);
  const auto write = [&](const std::string& text) {
    return library.write(vi, reinterpret_cast<ViConstBuf>(text.data()),
                         static_cast<ViUInt32>(text.size()), nullptr);
  };

  ASSERT_EQ(library.enable_event(vi, VI_EVENT_SERVICE_REQ, VI_QUEUE, VI_NULL), VI_SUCCESS);
  ASSERT_EQ(write(raise), VI_SUCCESS);
  Clock::time_point written = Clock::now();
  ASSERT_EQ(library.wait_on_event(vi, VI_EVENT_SERVICE_REQ, kLongWaitMs, nullptr, nullptr),
            VI_SUCCESS);
  EXPECT_LE(Clock::now() - written, kPromptly);
  ASSERT_EQ(write("*CLS\n"), VI_SUCCESS);
  ASSERT_EQ(library.disable_event(vi, VI_EVENT_SERVICE_REQ, VI_QUEUE), VI_SUCCESS);

  HandlerCalls seen;
  ASSERT_EQ(library.install_handler(vi, VI_EVENT_SERVICE_REQ, NoteServiceRequest, &seen),
            VI_SUCCESS);
  ASSERT_EQ(library.enable_event(vi, VI_EVENT_SERVICE_REQ, VI_HNDLR, VI_NULL), VI_SUCCESS);
  ASSERT_EQ(write(raise), VI_SUCCESS);
  written = Clock::now();
  {
    std::unique_lock<std::mutex> lock(seen.mutex);
    ASSERT_TRUE(seen.changed.wait_for(lock, std::chrono::milliseconds(kLongWaitMs),
                                      [&] { return !seen.calls.empty(); }));
    EXPECT_LE(seen.calls[0] - written, kPromptly);
  }
  EXPECT_EQ(library.close(rm), VI_SUCCESS);
  unsetenv("UMOCKDEV_DIR");
}

TEST_F(UsbLinkTest, ServiceRequestsNeedAnInterruptInEndpointAndAnEndpointThatIsThere) {
  ASSERT_TRUE(Open({"--identity", kIdentity, "--no-interrupt-in"}));
  visa_test::RecordingListener listener;
  EXPECT_EQ(link_->enable_service_requests(listener, io_), VI_ERROR_NSUP_OPER);

  // Unplugged while the watcher waits: the status byte read that waits for
  // it learns so at once, and closing ends the watcher.
  Fresh();
  ASSERT_TRUE(Open({"--identity", kIdentity, "--unplug-after", "1"}));
  ASSERT_EQ(link_->enable_service_requests(listener, io_), VI_SUCCESS);
  EXPECT_EQ(Write("*CLS\n"), VI_SUCCESS);
  const auto started = std::chrono::steady_clock::now();
  uint8_t status_byte = 0;
  EXPECT_EQ(link_->read_status_byte(io_, status_byte), VI_ERROR_CONN_LOST);
  EXPECT_EQ(link_->close(), VI_SUCCESS);
  EXPECT_LT(visa_test::since(started), visa_test::Millis(io_.timeout_ms));
  link_.reset();
  EXPECT_EQ(listener.calls(), 0u);
}

TEST_F(UsbLinkTest, BrokenDevicesGiveTheirStatuses) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    ViStatus status;
  };
  const Case cases[] = {
      {"malformed header", {"--bad-tag-inverse"}, VI_ERROR_IO},
      {"unplugged", {"--unplug-after", "1"}, VI_ERROR_CONN_LOST},
      {"never answers", {"--no-bulk-in-reply"}, VI_ERROR_TMO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    ASSERT_TRUE(Open(c.options));
    io_.timeout_ms = 200;
    ASSERT_EQ(Write("*IDN?\n"), VI_SUCCESS);
    Read(100);
    EXPECT_EQ(status_, c.status);
  }
}

// END goes with the last byte, and an empty write has none: nothing is
// sent, as over VXI-11 and HiSLIP (a transfer cannot carry no bytes).
TEST_F(UsbLinkTest, EmptyWriteSendsNothing) {
  ASSERT_TRUE(Open({"--identity", kIdentity}));
  ASSERT_EQ(Write(""), VI_SUCCESS);
  ASSERT_EQ(Write("*IDN?\n"), VI_SUCCESS);
  EXPECT_EQ(Read(100), std::string(kIdentity) + "\n");
  link_->close();
  link_.reset();
  rig_->StopAndTakeEvents();
  EXPECT_EQ(rig_->Transcript(), std::vector<std::string>{"*IDN?\\x0a"});
}

TEST_F(UsbLinkTest, ReadEndsWithinItsBoundWhateverArrives) {
  // Bulk-IN that never falls silent, or a reply far longer than the time
  // allows: the read as a whole ends at its timeout plus the abort's share.
  constexpr uint32_t kTimeoutMs = 500;
  const std::string long_identity(100000, 'x');
  struct Case {
    const char* name;
    std::vector<std::string> options;
    uint32_t count;
  };
  const Case cases[] = {
      {"zero-length packets without end", {"--zero-length-packets"}, 100},
      {"transfers with a wrong bTag without end", {"--wrong-tag-always"}, 100},
      {"one byte per packet", {"--identity", long_identity, "--packet-limit", "1"}, 100001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    ASSERT_TRUE(Open(c.options));
    io_.timeout_ms = kTimeoutMs;
    ASSERT_EQ(Write("*IDN?\n"), VI_SUCCESS);
    const auto start = std::chrono::steady_clock::now();
    Read(c.count);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(status_, VI_ERROR_TMO);
    EXPECT_LT(took, std::chrono::milliseconds(kTimeoutMs) + visa::kUsbtmcTransport.io_margin +
                        visa_test::kSlack);
  }
}

TEST_F(UsbLinkTest, ZeroTimeoutDoesWhatCanBeDoneAtOnce) {
  ASSERT_TRUE(Open({"--identity", kIdentity}));
  io_.timeout_ms = 0;
  ASSERT_EQ(Write("*IDN?\n"), VI_SUCCESS);
  EXPECT_EQ(Read(100), std::string(kIdentity) + "\n");
  EXPECT_EQ(status_, VI_SUCCESS);
}

TEST_F(UsbLinkTest, InterfaceClaimedElsewhereIsBusy) {
  ASSERT_FALSE(Open({"--claimed-elsewhere"}));
  EXPECT_EQ(status_, VI_ERROR_RSRC_BUSY);
}

// The USB search on the bus, through libusb as the library binds it, but
// with an open that fails as for a device node the user may not open: the
// device is still listed, its serial number read from sysfs, and nothing
// is claimed. (Under umockdev a real refused open ends the process.)
TEST(UsbSearch, ListsADeviceTheUserMayNotOpen) {
  UsbRig rig;
  ASSERT_TRUE(rig.Start({"--serial", "MV0042"}));
  setenv("UMOCKDEV_DIR", rig.testbed().c_str(), 1);
  const visa::LibusbApi* bound = visa::libusb_api();
  ASSERT_NE(bound, nullptr);
  visa::LibusbApi refusing = *bound;
  refusing.open = [](libusb_device*, libusb_device_handle**) -> int { return LIBUSB_ERROR_ACCESS; };
  for (const visa::LibusbApi* usb : {bound, static_cast<const visa::LibusbApi*>(&refusing)}) {
    const std::vector<visa::find::FoundResource> found =
        visa::find::search_usb_through(*usb, std::chrono::milliseconds(2000));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].name, "USB0::0x1D50::0x6A01::MV0042::INSTR");
    const visa::find::AttributeValue* serial = found[0].attribute(visa::find::kAttrUsbSerialNumber);
    ASSERT_NE(serial, nullptr);
    EXPECT_EQ(serial->text, "MV0042");
  }
  for (const std::string& event : rig.StopAndTakeEvents()) {
    EXPECT_EQ(event.find("CLAIM"), std::string::npos) << event;
  }
  unsetenv("UMOCKDEV_DIR");
}

}  // namespace
}  // namespace usbtest

int main(int argc, char** argv) {
  const char* preload = std::getenv("LD_PRELOAD");
  if (preload == nullptr || std::string(preload).find(usbtest::kPreloadLibrary) == std::string::npos) {
    for (const auto& [name, value] : usbtest::BusEnvironment("")) {
      if (name != "UMOCKDEV_DIR") setenv(name.c_str(), value.c_str(), 1);
    }
    execv("/proc/self/exe", argv);
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
