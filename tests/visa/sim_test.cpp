// The library against the simulated instrument, reached at its core
// channel's port without the portmapper.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "sim_launcher.h"
#include "test_timing.h"
#include "visa/api/visa_abi.h"
#include "visa/links/transports.h"

namespace {

using testproc::SimLauncher;
using visa_test::kSlack;
using visa_test::Millis;
using visa_test::since;

class SimTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (rm_ != VI_NULL) viClose(rm_);
  }

  // Starts the simulator with options and opens a session to it.
  void start(std::vector<std::string> options) {
    options.insert(options.end(), {"--port", "0", "--portmapper-port", "0", "--hislip-port", "0"});
    sim_ = std::make_unique<SimLauncher>();
    ASSERT_TRUE(sim_->Start(options));
    ASSERT_EQ(viOpenDefaultRM(&rm_), VI_SUCCESS);
    ASSERT_EQ(viOpen(rm_, sim_->FixedPortAddress().c_str(), VI_NULL, 0, &vi_), VI_SUCCESS);
  }
  ViStatus write(const std::string& text) {
    ViUInt32 count = 0;
    const ViStatus status = viWrite(vi_, reinterpret_cast<ViConstBuf>(text.data()),
                                    static_cast<ViUInt32>(text.size()), &count);
    if (status == VI_SUCCESS) {
      EXPECT_EQ(count, text.size());
    }
    return status;
  }
  ViStatus read(std::string& text, ViUInt32 count = 256) {
    std::string buffer(count, '\0');
    ViUInt32 got = 0;
    const ViStatus status = viRead(vi_, reinterpret_cast<ViBuf>(buffer.data()), count, &got);
    text.assign(buffer.data(), got);
    return status;
  }

  std::unique_ptr<SimLauncher> sim_;
  ViSession rm_ = VI_NULL;
  ViSession vi_ = VI_NULL;
};

TEST_F(SimTest, QueriesTheIdentity) {
  start({"--identity", "Morvelt,Sim,42,1.0"});
  ASSERT_EQ(write("*IDN?\n"), VI_SUCCESS);
  std::string reply;
  EXPECT_EQ(read(reply), VI_SUCCESS);
  EXPECT_EQ(reply, "Morvelt,Sim,42,1.0\n");
  EXPECT_EQ(viClose(vi_), VI_SUCCESS);
  EXPECT_TRUE(sim_->StopCleanly());
}

TEST_F(SimTest, ShortReadsLeaveTheRestForTheNext) {
  start({"--identity", "Morvelt,Sim,42,1.0"});
  ASSERT_EQ(write("*IDN?\n"), VI_SUCCESS);
  std::string first;
  std::string second;
  EXPECT_EQ(read(first, 7), VI_SUCCESS_MAX_CNT);
  EXPECT_EQ(read(second), VI_SUCCESS);
  EXPECT_EQ(first + second, "Morvelt,Sim,42,1.0\n");
  EXPECT_EQ(first.size(), 7u);
}

TEST_F(SimTest, LongMessageArrivesWholeInSmallFragments) {
  const std::string log = ::testing::TempDir() + "visa_sim_long_message.log";
  start({"--max-recv-size", "64", "--log", log});
  std::string message = "*CLS;*CLS;*CLS";
  while (message.size() < 1000) message += ";*CLS";
  ASSERT_EQ(write(message + "\n"), VI_SUCCESS);
  ASSERT_EQ(write("*IDN?\n"), VI_SUCCESS);
  std::string reply;
  ASSERT_EQ(read(reply), VI_SUCCESS);
  std::ifstream file(log);
  std::stringstream logged;
  logged << file.rdbuf();
  EXPECT_NE(logged.str().find(message), std::string::npos);
}

TEST_F(SimTest, OversizedReplyIsReadInPieces) {
  constexpr size_t kPadded = 100000;
  start({"--oversized-reply", std::to_string(kPadded)});
  ASSERT_EQ(write("*IDN?\n"), VI_SUCCESS);
  std::string whole;
  ViStatus status = VI_SUCCESS_MAX_CNT;
  for (int pieces = 0; status == VI_SUCCESS_MAX_CNT && pieces < 100; ++pieces) {
    std::string piece;
    status = read(piece, 4096);
    ASSERT_LE(piece.size(), 4096u);
    whole += piece;
  }
  EXPECT_EQ(status, VI_SUCCESS);
  EXPECT_GE(whole.size(), kPadded);
  EXPECT_EQ(whole.back(), '\n');
}

TEST_F(SimTest, UnansweredReadTimesOutWithinTheSessionTimeout) {
  start({"--no-read-reply"});
  ASSERT_EQ(viSetAttribute(vi_, VI_ATTR_TMO_VALUE, 500), VI_SUCCESS);
  ASSERT_EQ(write("*IDN?\n"), VI_SUCCESS);
  const auto start_time = std::chrono::steady_clock::now();
  std::string reply;
  EXPECT_EQ(read(reply), VI_ERROR_TMO);
  EXPECT_LT(since(start_time), Millis(500) + visa::kVxi11Transport.io_margin + kSlack);
  // Writes still get through after the abandoned read.
  EXPECT_EQ(write("*CLS\n"), VI_SUCCESS);
}

TEST_F(SimTest, SlowDeviceWithinAndBeyondTheTimeout) {
  start({"--delay-ms", "300", "--identity", "Morvelt,Sim,42,1.0"});
  ASSERT_EQ(write("*IDN?\n"), VI_SUCCESS);
  std::string reply;
  ASSERT_EQ(viSetAttribute(vi_, VI_ATTR_TMO_VALUE, 100), VI_SUCCESS);
  const auto start_time = std::chrono::steady_clock::now();
  EXPECT_EQ(read(reply), VI_ERROR_TMO);
  EXPECT_LT(since(start_time), Millis(100) + visa::kVxi11Transport.io_margin + kSlack);
  // The response stayed queued; a patient read gets it.
  ASSERT_EQ(viSetAttribute(vi_, VI_ATTR_TMO_VALUE, 2000), VI_SUCCESS);
  EXPECT_EQ(read(reply), VI_SUCCESS);
  EXPECT_EQ(reply, "Morvelt,Sim,42,1.0\n");
}

TEST_F(SimTest, ReadWithNothingQueuedTimesOut) {
  start({});
  ASSERT_EQ(viSetAttribute(vi_, VI_ATTR_TMO_VALUE, 200), VI_SUCCESS);
  std::string reply;
  EXPECT_EQ(read(reply), VI_ERROR_TMO);
}

TEST_F(SimTest, ZeroTimeoutDoesWhatCanBeDoneAtOnce) {
  start({"--identity", "Morvelt,Sim,42,1.0"});
  ASSERT_EQ(viSetAttribute(vi_, VI_ATTR_TMO_VALUE, VI_TMO_IMMEDIATE), VI_SUCCESS);
  ASSERT_EQ(write("*IDN?\n"), VI_SUCCESS);
  std::string reply;
  EXPECT_EQ(read(reply), VI_SUCCESS);
  EXPECT_EQ(reply, "Morvelt,Sim,42,1.0\n");
}

// Another session's exclusive lock: writes and reads are refused, a lock
// asked for in turn is refused after its timeout, and all goes on once the
// lock's session closes.
TEST_F(SimTest, ExclusiveLockKeepsOtherSessionsOut) {
  start({});
  const std::string resource = sim_->FixedPortAddress();
  ViSession locked = VI_NULL;
  ASSERT_EQ(viOpen(rm_, resource.c_str(), VI_EXCLUSIVE_LOCK, 0, &locked), VI_SUCCESS);
  EXPECT_EQ(write("*IDN?\n"), VI_ERROR_RSRC_LOCKED);
  std::string reply;
  EXPECT_EQ(read(reply), VI_ERROR_RSRC_LOCKED);
  constexpr ViUInt32 kLockWaitMs = 200;
  ViSession second = VI_NULL;
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(viOpen(rm_, resource.c_str(), VI_EXCLUSIVE_LOCK, kLockWaitMs, &second),
            VI_ERROR_RSRC_LOCKED);
  EXPECT_GE(since(asked), Millis(kLockWaitMs)) << "the device waited the lock_timeout asked for";
  EXPECT_EQ(second, VI_NULL);

  EXPECT_EQ(viClose(locked), VI_SUCCESS);
  EXPECT_EQ(write("*IDN?\n"), VI_SUCCESS);
  EXPECT_EQ(read(reply), VI_SUCCESS);
  ASSERT_EQ(viOpen(rm_, resource.c_str(), VI_EXCLUSIVE_LOCK, 0, &second), VI_SUCCESS);
  EXPECT_EQ(viClose(second), VI_SUCCESS);
}

TEST_F(SimTest, DeviceOtherThanInst0IsNotFound) {
  start({});
  ViSession other = VI_NULL;
  const std::string resource =
      "TCPIP::127.0.0.1," + std::to_string(sim_->port()) + "::inst1::INSTR";
  EXPECT_EQ(viOpen(rm_, resource.c_str(), VI_NULL, 0, &other), VI_ERROR_RSRC_NFOUND);
}

TEST_F(SimTest, DroppedConnectionIsReported) {
  start({"--drop-after", "2"});
  ASSERT_EQ(write("*CLS\n"), VI_SUCCESS);
  EXPECT_EQ(write("*IDN?\n"), VI_ERROR_CONN_LOST);
  EXPECT_EQ(write("*IDN?\n"), VI_ERROR_CONN_LOST);
  EXPECT_EQ(viClose(vi_), VI_SUCCESS);
}

}  // namespace
