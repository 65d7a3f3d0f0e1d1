// Service requests from the simulated instrument over VXI-11 (its interrupt
// channel) and HiSLIP (AsyncServiceRequest), through the link: each way the
// instrument raises one (IEEE 488.2: message available or the event status
// bit, enabled by *SRE; *OPC with *ESE; the echo instrument's slow answer)
// reaches the listener promptly, on a thread of the link's own, once; none
// comes after disable or close; the status byte and the dialogue go on
// meanwhile. Over VXI-11 also from a simulator on a test LAN host, which
// must call back the address it was reached from. In a private network.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lan.h"
#include "link_io.h"
#include "recording_listener.h"
#include "sim_launcher.h"
#include "visa/links/link.h"
#include "visa/links/vxi11/vxi11_link.h"

namespace {

using namespace std::chrono_literals;
using testproc::SimLauncher;
using visa_test::RecordingListener;
using visa_test::WriteAndExpectRequest;
// How long a test waits for a call that must not come.
constexpr auto kQuietSpell = 300ms;
// The echo instrument's slow answer comes this long after its request.
constexpr auto kSlowAnswer = 500ms;
constexpr uint8_t kRequestService = 0x40;
constexpr char kLanInstrument[] = "192.0.2.10";

struct Transport {
  const char* name;
  std::function<std::string(const SimLauncher&)> resource;
};

const Transport kTransports[] = {
    {"VXI-11", [](const SimLauncher& sim) { return sim.FixedPortAddress(); }},
    {"HiSLIP", [](const SimLauncher& sim) { return sim.HislipAddress(); }},
};

// How the instrument is made to raise a service request: what is written,
// when the request comes after the write (at once, or later), and whether
// a reply is to be read after it.
struct Trigger {
  const char* name;
  const char* message;
  std::chrono::milliseconds later;
  bool replies;
};

const Trigger kTriggers[] = {
    // Message available enabled: the reply's arrival requests service.
    {"MAV", "*SRE 16;*IDN?", 0ms, true},
    // Operation complete, through the event status bit.
    {"ESB", "*ESE 1;*SRE 32;*OPC", 0ms, false},
};

// Reads the reply the trigger left and clears the status registers: the
// summary bit falls, so that the next trigger raises a new request.
void settle(visa::Link& link, const Trigger& trigger) {
  if (trigger.replies) {
    std::string reply;
    EXPECT_EQ(visa_test::read(link, reply), VI_SUCCESS);
    EXPECT_EQ(reply.rfind("Kelvane,", 0), 0u) << reply;
  }
  ASSERT_EQ(visa_test::write(link, "*CLS"), VI_SUCCESS);
}

class ServiceRequestSimTest : public ::testing::Test {
 protected:
  void start(std::vector<std::string> options = {}) {
    options.insert(options.end(), {"--port", "0", "--portmapper-port", "0", "--hislip-port", "0"});
    ASSERT_TRUE(sim_.Start(options));
  }

  SimLauncher sim_;
  visa::IoSettings io_;
};

TEST_F(ServiceRequestSimTest, EachWayOfRaisingOneReachesTheListenerPromptlyOnce) {
  start();
  for (const Transport& transport : kTransports) {
    for (const Trigger& trigger : kTriggers) {
      SCOPED_TRACE(std::string(transport.name) + ", " + trigger.name);
      std::unique_ptr<visa::Link> link;
      ASSERT_EQ(visa_test::open(transport.resource(sim_), link), VI_SUCCESS);
      RecordingListener listener;
      ASSERT_EQ(link->enable_service_requests(listener, io_), VI_SUCCESS);
      WriteAndExpectRequest(*link, listener, 0, trigger.message, trigger.later);
      EXPECT_FALSE(listener.called_on(std::this_thread::get_id()));

      // The status byte tells the request (MSS); the dialogue goes on.
      uint8_t status_byte = 0;
      ASSERT_EQ(link->read_status_byte(io_, status_byte), VI_SUCCESS);
      EXPECT_EQ(status_byte & kRequestService, kRequestService);
      settle(*link, trigger);
      // Raised once more: one call more.
      WriteAndExpectRequest(*link, listener, 1, trigger.message, trigger.later);
      EXPECT_FALSE(listener.wait_for_call(2, kQuietSpell)) << "one call per request";
      settle(*link, trigger);

      // Disabled, the next request is not passed on; enabled again, it is.
      ASSERT_EQ(link->disable_service_requests(io_), VI_SUCCESS);
      ASSERT_EQ(visa_test::write(*link, trigger.message), VI_SUCCESS);
      EXPECT_FALSE(listener.wait_for_call(2, kQuietSpell));
      settle(*link, trigger);
      RecordingListener second;
      ASSERT_EQ(link->enable_service_requests(second, io_), VI_SUCCESS);
      WriteAndExpectRequest(*link, second, 0, trigger.message, trigger.later);
      EXPECT_EQ(listener.calls(), 2u);
      // The next case finds the box's status clear.
      settle(*link, trigger);

      // Closed: nothing more, whatever the instrument does.
      EXPECT_EQ(link->close(), VI_SUCCESS);
      link.reset();
      EXPECT_EQ(second.calls(), 1u);
    }
  }
  EXPECT_TRUE(sim_.StopCleanly());
}

TEST_F(ServiceRequestSimTest, EchoInstrumentsSlowAnswerRequestsServiceWhenItComes) {
  start({"--echo", "--socket-port", "0"});
  for (const Transport& transport : kTransports) {
    SCOPED_TRACE(transport.name);
    std::unique_ptr<visa::Link> link;
    ASSERT_EQ(visa_test::open(transport.resource(sim_), link), VI_SUCCESS);
    RecordingListener listener;
    ASSERT_EQ(link->enable_service_requests(listener, io_), VI_SUCCESS);
    WriteAndExpectRequest(*link, listener, 0, "RCVSLOWSRQ\nslow answer\nSENDSLOWSRQ\n", kSlowAnswer);
    std::string reply;
    EXPECT_EQ(visa_test::read(*link, reply), VI_SUCCESS);
    EXPECT_EQ(reply, "slow answer\n");
    EXPECT_EQ(link->close(), VI_SUCCESS);
  }
  EXPECT_TRUE(sim_.StopCleanly());
}

TEST_F(ServiceRequestSimTest, SessionsEachGetTheirOwn) {
  start();
  for (const Transport& transport : kTransports) {
    SCOPED_TRACE(transport.name);
    std::unique_ptr<visa::Link> enabled;
    std::unique_ptr<visa::Link> other;
    ASSERT_EQ(visa_test::open(transport.resource(sim_), enabled), VI_SUCCESS);
    ASSERT_EQ(visa_test::open(transport.resource(sim_), other), VI_SUCCESS);
    RecordingListener listener;
    RecordingListener bystander;
    ASSERT_EQ(enabled->enable_service_requests(listener, io_), VI_SUCCESS);
    ASSERT_EQ(other->enable_service_requests(bystander, io_), VI_SUCCESS);
    ASSERT_EQ(other->disable_service_requests(io_), VI_SUCCESS);
    // One box behind both sessions: the request is the box's, told to the
    // session that still asks for it.
    WriteAndExpectRequest(*other, listener, 0, "*SRE 16;*IDN?", 0ms);
    EXPECT_FALSE(bystander.wait_for_call(0, kQuietSpell));
    std::string reply;
    EXPECT_EQ(visa_test::read(*other, reply), VI_SUCCESS);
    EXPECT_EQ(other->close(), VI_SUCCESS);
    ASSERT_EQ(visa_test::write(*enabled, "*CLS;*SRE 0"), VI_SUCCESS);
    EXPECT_EQ(enabled->close(), VI_SUCCESS);
  }
  EXPECT_TRUE(sim_.StopCleanly());
}

TEST(ServiceRequestLanTest, Vxi11InstrumentCallsBackTheAddressItWasReachedAt) {
  ASSERT_EQ(testproc::MakeLan(), "");
  SimLauncher sim({MORVELT_LAN_HOST, kLanInstrument});
  ASSERT_TRUE(sim.Start({"--lan-address", kLanInstrument, "--port", "0", "--portmapper-port",
                         "0", "--hislip-port", "0"}));
  std::unique_ptr<visa::Link> link;
  ASSERT_EQ(visa_test::open(sim.FixedPortAddress(kLanInstrument), link), VI_SUCCESS);
  RecordingListener listener;
  const visa::IoSettings io;
  ASSERT_EQ(link->enable_service_requests(listener, io), VI_SUCCESS);
  // Our end of the core channel is on the LAN, and so is the server.
  EXPECT_NE(static_cast<visa::Vxi11Link&>(*link).interrupt_port(), 0);
  WriteAndExpectRequest(*link, listener, 0, "*SRE 16;*IDN?", 0ms);
  EXPECT_EQ(link->close(), VI_SUCCESS);
  EXPECT_TRUE(sim.StopCleanly());
}

}  // namespace
