// The HiSLIP link against the simulated instrument, at its HiSLIP port: the
// dialogue, each HiSLIP fault of the simulator, locks between sessions,
// device clear and the status byte.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "link_io.h"
#include "sim_launcher.h"
#include "test_timing.h"
#include "visa/links/hislip/hislip_link.h"
#include "visa/links/link.h"

namespace {

using testproc::SimLauncher;
using visa_test::io_with_timeout;
using visa_test::kLanMargin;
using visa_test::kSlack;
using visa_test::Millis;
using visa_test::query;
using visa_test::read;
using visa_test::since;
using visa_test::write;

constexpr char kIdentity[] = "Morvelt,Sim,42,1.0";
constexpr uint32_t kShortTimeoutMs = 200;
// Status byte bits (IEEE 488.2): error queue not empty, message available.
constexpr uint8_t kErrorQueue = 0x04;
constexpr uint8_t kMessageAvailable = 0x10;

class HislipSimTest : public ::testing::Test {
 protected:
  void start(std::vector<std::string> options) {
    options.insert(options.end(), {"--identity", kIdentity, "--port", "0", "--portmapper-port", "0",
                                   "--hislip-port", "0"});
    sim_ = std::make_unique<SimLauncher>();
    ASSERT_TRUE(sim_->Start(options));
    ASSERT_NE(sim_->hislip_port(), 0);
  }
  ViStatus open(std::unique_ptr<visa::Link>& link, const std::string& sub_address = "hislip0",
                const visa::LinkOptions& options = {}) {
    return visa_test::open(sim_->HislipAddress(sub_address), link, options);
  }

  std::unique_ptr<SimLauncher> sim_;
};

TEST_F(HislipSimTest, DialogueWithSmallMessagesBothWays) {
  const std::string log = ::testing::TempDir() + "visa_hislip_sim.log";
  // 20 bytes a message from us, 3 bytes of reply a message from it.
  start({"--hislip-max-message-size", "20", "--hislip-split-reply", "3", "--log", log});
  std::unique_ptr<visa::Link> link;
  ASSERT_EQ(open(link, "HISLIP0"), VI_SUCCESS);
  EXPECT_EQ(static_cast<visa::HislipLink&>(*link).max_write_payload(), 4u);
  EXPECT_EQ(query(*link, "*IDN?\n"), std::string(kIdentity) + "\n");

  std::string message = "*CLS";
  while (message.size() < 300) message += ";*CLS";
  ASSERT_EQ(write(*link, message), VI_SUCCESS);
  // Part of a reply now, the rest with the next read.
  ASSERT_EQ(write(*link, "*IDN?"), VI_SUCCESS);
  std::string first;
  std::string rest;
  EXPECT_EQ(read(*link, first, 5), VI_SUCCESS_MAX_CNT);
  EXPECT_EQ(read(*link, rest), VI_SUCCESS);
  EXPECT_EQ(first + rest, std::string(kIdentity) + "\n");
  EXPECT_EQ(link->close(), VI_SUCCESS);
  EXPECT_TRUE(sim_->StopCleanly());

  std::ifstream file(log);
  std::stringstream logged;
  logged << file.rdbuf();
  EXPECT_EQ(logged.str(), "*IDN?\\x0a\n" + message + "\n*IDN?\n");
}

TEST_F(HislipSimTest, StaleRepliesAndOverlappedPreferenceDoNotDisturbTheDialogue) {
  for (const char* fault : {"--hislip-stale-reply", "--hislip-overlapped"}) {
    SCOPED_TRACE(fault);
    start({fault});
    std::unique_ptr<visa::Link> link;
    ASSERT_EQ(open(link), VI_SUCCESS);
    EXPECT_FALSE(static_cast<visa::HislipLink&>(*link).overlapped());
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(query(*link, "*IDN?"), std::string(kIdentity) + "\n");
      EXPECT_EQ(query(*link, "*OPC?"), "1\n");
    }
  }
}

TEST_F(HislipSimTest, RefusedAtInitializationFailsAtOnce) {
  struct Case {
    std::vector<std::string> options;
    const char* sub_address;
  };
  const Case cases[] = {
      {{"--hislip-fatal-on-initialize"}, "hislip0"},
      {{}, "hislip1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sub_address);
    start(c.options);
    std::unique_ptr<visa::Link> link;
    const auto start_time = std::chrono::steady_clock::now();
    EXPECT_EQ(open(link, c.sub_address), VI_ERROR_RSRC_NFOUND);
    EXPECT_LT(since(start_time), kSlack);
  }
}

TEST_F(HislipSimTest, LateReplyIsDroppedAndTheNextQueryGetsItsOwn) {
  start({"--delay-ms", "400"});
  std::unique_ptr<visa::Link> link;
  ASSERT_EQ(open(link), VI_SUCCESS);
  const visa::IoSettings impatient = io_with_timeout(kShortTimeoutMs);
  ASSERT_EQ(write(*link, "*IDN?", impatient), VI_SUCCESS);
  std::string reply;
  const auto start_time = std::chrono::steady_clock::now();
  EXPECT_EQ(read(*link, reply, 256, impatient), VI_ERROR_TMO);
  EXPECT_LT(since(start_time), Millis(kShortTimeoutMs) + kLanMargin + kSlack);
  // The identity arrives late, before the answer to this query: the slow
  // instrument took the query only once it was done with the last, so
  // nothing was interrupted.
  ASSERT_EQ(write(*link, "*OPC?"), VI_SUCCESS);
  EXPECT_EQ(read(*link, reply), VI_SUCCESS);
  EXPECT_EQ(reply, "1\n");
  EXPECT_EQ(query(*link, "SYST:ERR?"), "0,\"No error\"\n");
}

TEST_F(HislipSimTest, SilentAndDroppingInstruments) {
  start({"--no-read-reply"});
  std::unique_ptr<visa::Link> link;
  ASSERT_EQ(open(link), VI_SUCCESS);
  const visa::IoSettings io = io_with_timeout(kShortTimeoutMs);
  ASSERT_EQ(write(*link, "*IDN?", io), VI_SUCCESS);
  std::string reply;
  const auto start_time = std::chrono::steady_clock::now();
  EXPECT_EQ(read(*link, reply, 256, io), VI_ERROR_TMO);
  EXPECT_LT(since(start_time), Millis(kShortTimeoutMs) + kLanMargin + kSlack);

  start({"--drop-after", "2"});
  ASSERT_EQ(open(link), VI_SUCCESS);
  EXPECT_EQ(query(*link, "*OPC?"), "1\n");
  ASSERT_EQ(write(*link, "*IDN?", io), VI_SUCCESS);
  EXPECT_EQ(read(*link, reply, 256, io), VI_ERROR_CONN_LOST);
  EXPECT_EQ(write(*link, "*IDN?", io), VI_ERROR_CONN_LOST);
}

TEST_F(HislipSimTest, ExclusiveLockKeepsOtherSessionsWaiting) {
  start({});
  visa::LinkOptions exclusive;
  exclusive.lock_device = true;
  exclusive.lock_timeout_ms = kShortTimeoutMs;
  std::unique_ptr<visa::Link> holder;
  ASSERT_EQ(open(holder, "hislip0", exclusive), VI_SUCCESS);

  std::unique_ptr<visa::Link> rival;
  auto start_time = std::chrono::steady_clock::now();
  EXPECT_EQ(open(rival, "hislip0", exclusive), VI_ERROR_RSRC_LOCKED);
  EXPECT_GE(since(start_time), Millis(kShortTimeoutMs));
  EXPECT_LT(since(start_time), Millis(kShortTimeoutMs) + kLanMargin + kSlack);

  // A session without the lock may open, but its query waits.
  std::unique_ptr<visa::Link> bystander;
  ASSERT_EQ(open(bystander), VI_SUCCESS);
  const visa::IoSettings io = io_with_timeout(kShortTimeoutMs);
  ASSERT_EQ(write(*bystander, "*OPC?", io), VI_SUCCESS);
  std::string reply;
  EXPECT_EQ(read(*bystander, reply, 256, io), VI_ERROR_TMO);
  EXPECT_EQ(query(*holder, "*IDN?"), std::string(kIdentity) + "\n");
  // Closing the holder's session releases the lock: the waiting query runs.
  EXPECT_EQ(holder->close(), VI_SUCCESS);
  EXPECT_EQ(read(*bystander, reply), VI_SUCCESS);
  EXPECT_EQ(reply, "1\n");
  exclusive.lock_timeout_ms = 2000;
  start_time = std::chrono::steady_clock::now();
  EXPECT_EQ(open(rival, "hislip0", exclusive), VI_SUCCESS);
  EXPECT_LT(since(start_time), kSlack);
}

TEST_F(HislipSimTest, StatusByteAndDeviceClear) {
  start({"--errors", "1"});
  std::unique_ptr<visa::Link> link;
  ASSERT_EQ(open(link), VI_SUCCESS);
  const visa::IoSettings io = io_with_timeout(kShortTimeoutMs);
  uint8_t status_byte = 0;
  ASSERT_EQ(link->read_status_byte(io, status_byte), VI_SUCCESS);
  EXPECT_EQ(status_byte, kErrorQueue);

  ASSERT_EQ(write(*link, "*IDN?", io), VI_SUCCESS);
  // The query may overtake the message on the other channel: until the
  // instrument has it, no message is available.
  const auto until = std::chrono::steady_clock::now() + kSlack;
  do {
    ASSERT_EQ(link->read_status_byte(io, status_byte), VI_SUCCESS);
  } while (status_byte == kErrorQueue && std::chrono::steady_clock::now() < until);
  EXPECT_EQ(status_byte, kErrorQueue | kMessageAvailable);

  // The reply goes with the clear, and so does message available.
  ASSERT_EQ(link->clear(io), VI_SUCCESS);
  ASSERT_EQ(link->read_status_byte(io, status_byte), VI_SUCCESS);
  EXPECT_EQ(status_byte, kErrorQueue);
  std::string reply;
  EXPECT_EQ(read(*link, reply, 256, io), VI_ERROR_TMO);
  EXPECT_EQ(query(*link, "SYST:ERR?"), "-221,\"Settings conflict\"\n");
  ASSERT_EQ(link->read_status_byte(io, status_byte), VI_SUCCESS);
  EXPECT_EQ(status_byte, 0);
}

}  // namespace
