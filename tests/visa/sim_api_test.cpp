// The exported functions beyond the tool's six against the simulated
// instrument, over VXI-11 and over HiSLIP: the status byte and device
// clear, the attributes a live link reports, locks between sessions of this
// process and between processes (a library instance of its own stands for
// the other process: its sessions contend with ours only through the
// instrument), trigger and remote/local control, viClose from another
// thread during a read, and fork() while a read waits.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim_launcher.h"
#include "test_timing.h"
#include "visa/api/library.h"
#include "visa/include/visa.h"
#include "visa/links/transports.h"
#include "visa/links/vxi11/vxi11_link.h"

namespace {

using testproc::SimLauncher;
using visa_test::kSlack;
using visa_test::Millis;
using visa_test::since;

constexpr char kIdentity[] = "Morvelt,Sim,42,1.0";
constexpr ViUInt16 kMessageAvailable = 0x10;

enum class Transport { kVxi11, kHislip };

std::string TransportName(const ::testing::TestParamInfo<Transport>& info) {
  return info.param == Transport::kVxi11 ? "Vxi11" : "Hislip";
}

class SimApiTest : public ::testing::TestWithParam<Transport> {
 protected:
  void TearDown() override {
    if (rm_ != VI_NULL) viClose(rm_);
  }

  void Start(std::vector<std::string> options = {}) {
    options.insert(options.end(), {"--identity", kIdentity, "--port", "0", "--portmapper-port", "0",
                                   "--hislip-port", "0"});
    sim_ = std::make_unique<SimLauncher>();
    ASSERT_TRUE(sim_->Start(options));
    ASSERT_EQ(viOpenDefaultRM(&rm_), VI_SUCCESS);
    resource_ = GetParam() == Transport::kVxi11 ? sim_->FixedPortAddress() : sim_->HislipAddress();
  }
  ViSession Open(ViAccessMode mode = VI_NO_LOCK) {
    ViSession vi = VI_NULL;
    EXPECT_EQ(viOpen(rm_, resource_.c_str(), mode, 0, &vi), VI_SUCCESS);
    return vi;
  }
  static ViStatus Query(ViSession vi, const std::string& command, std::string& reply) {
    ViStatus status = viWrite(vi, reinterpret_cast<ViConstBuf>(command.data()),
                              static_cast<ViUInt32>(command.size()), nullptr);
    if (status < VI_SUCCESS) return status;
    char buffer[256];
    ViUInt32 count = 0;
    status = viRead(vi, reinterpret_cast<ViBuf>(buffer), sizeof buffer, &count);
    reply.assign(buffer, count);
    return status;
  }
  std::string Text(ViSession vi, ViAttr attribute) {
    char text[VI_FIND_BUFLEN] = {};
    EXPECT_EQ(viGetAttribute(vi, attribute, text), VI_SUCCESS) << std::hex << attribute;
    return text;
  }

  std::unique_ptr<SimLauncher> sim_;
  std::string resource_;
  ViSession rm_ = VI_NULL;
};

TEST_P(SimApiTest, StatusByteAndDeviceClear) {
  Start();
  const ViSession vi = Open();
  ViUInt16 status_byte = 0xFFFF;
  ASSERT_EQ(viReadSTB(vi, &status_byte), VI_SUCCESS);
  EXPECT_EQ(status_byte & kMessageAvailable, 0);
  const std::string query = "*IDN?\n";
  ASSERT_EQ(viWrite(vi, reinterpret_cast<ViConstBuf>(query.data()), 6, nullptr), VI_SUCCESS);
  ASSERT_EQ(viReadSTB(vi, &status_byte), VI_SUCCESS);
  EXPECT_EQ(status_byte & kMessageAvailable, kMessageAvailable);
  // The clear drops the waiting reply.
  ASSERT_EQ(viClear(vi), VI_SUCCESS);
  ASSERT_EQ(viReadSTB(vi, &status_byte), VI_SUCCESS);
  EXPECT_EQ(status_byte & kMessageAvailable, 0);
  std::string reply;
  ASSERT_EQ(Query(vi, query, reply), VI_SUCCESS);
  EXPECT_EQ(reply, std::string(kIdentity) + "\n");
}

TEST_P(SimApiTest, TheLinkTellsItsAttributes) {
  Start();
  const ViSession vi = Open();
  const bool hislip = GetParam() == Transport::kHislip;
  EXPECT_EQ(Text(vi, VI_ATTR_TCPIP_ADDR), "127.0.0.1");
  EXPECT_EQ(Text(vi, VI_ATTR_TCPIP_HOSTNAME), "");
  EXPECT_EQ(Text(vi, VI_ATTR_TCPIP_DEVICE_NAME), hislip ? "hislip0" : "inst0");
  const std::string expected_name =
      hislip ? "TCPIP0::127.0.0.1::hislip0," + std::to_string(sim_->hislip_port()) + "::INSTR"
             : "TCPIP0::127.0.0.1," + std::to_string(sim_->port()) + "::inst0::INSTR";
  EXPECT_EQ(Text(vi, VI_ATTR_RSRC_NAME), expected_name);
  ViBoolean is_hislip = 2;
  ASSERT_EQ(viGetAttribute(vi, VI_ATTR_TCPIP_IS_HISLIP, &is_hislip), VI_SUCCESS);
  EXPECT_EQ(is_hislip, hislip ? VI_TRUE : VI_FALSE);
  ViVersion version = 0;
  ViBoolean overlapped = 2;
  if (hislip) {
    ASSERT_EQ(viGetAttribute(vi, VI_ATTR_TCPIP_HISLIP_VERSION, &version), VI_SUCCESS);
    EXPECT_EQ(version, 0x00100000u);
    ASSERT_EQ(viGetAttribute(vi, VI_ATTR_TCPIP_HISLIP_OVERLAP_EN, &overlapped), VI_SUCCESS);
    EXPECT_EQ(overlapped, VI_FALSE);
  } else {
    EXPECT_EQ(viGetAttribute(vi, VI_ATTR_TCPIP_HISLIP_VERSION, &version), VI_ERROR_NSUP_ATTR);
  }
}

// Two sessions of this process to one instrument: the library keeps them
// apart before the instrument sees either.
TEST_P(SimApiTest, LocksBetweenSessionsOfThisProcess) {
  Start();
  const ViSession first = Open();
  const ViSession second = Open();
  std::string reply;
  char key[VI_FIND_BUFLEN] = {};
  ASSERT_EQ(viLock(first, VI_SHARED_LOCK, 0, VI_NULL, key), VI_SUCCESS);
  EXPECT_EQ(Query(second, "*IDN?\n", reply), VI_ERROR_RSRC_LOCKED);
  ASSERT_EQ(viLock(second, VI_SHARED_LOCK, 0, key, VI_NULL), VI_SUCCESS);
  EXPECT_EQ(Query(first, "*IDN?\n", reply), VI_SUCCESS);
  EXPECT_EQ(Query(second, "*IDN?\n", reply), VI_SUCCESS);
  ASSERT_EQ(viUnlock(second), VI_SUCCESS);
  ASSERT_EQ(viUnlock(first), VI_SUCCESS);

  ASSERT_EQ(viLock(first, VI_EXCLUSIVE_LOCK, 0, VI_NULL, VI_NULL), VI_SUCCESS);
  EXPECT_EQ(Query(second, "*IDN?\n", reply), VI_ERROR_RSRC_LOCKED);
  EXPECT_EQ(viLock(second, VI_EXCLUSIVE_LOCK, 100, VI_NULL, VI_NULL), VI_ERROR_TMO);
  // Closing the holder releases its lock.
  ASSERT_EQ(viClose(first), VI_SUCCESS);
  EXPECT_EQ(Query(second, "*IDN?\n", reply), VI_SUCCESS);
  EXPECT_EQ(reply, std::string(kIdentity) + "\n");
}

// Another process's library: the transport table, no lock shared with the
// exported functions' library.
class OtherProcess {
 public:
  OtherProcess() : library_(visa::open_link) { EXPECT_EQ(library_.open_default_rm(&rm_), VI_SUCCESS); }
  ~OtherProcess() { library_.close(rm_); }
  ViStatus Open(const std::string& resource, ViAccessMode mode, ViUInt32 timeout, ViSession& vi) {
    return library_.open(rm_, resource.c_str(), mode, timeout, &vi);
  }
  visa::Library& operator*() { return library_; }
  visa::Library* operator->() { return &library_; }

 private:
  visa::Library library_;
  ViSession rm_ = VI_NULL;
};

TEST_P(SimApiTest, AnExclusiveLockKeepsOtherProcessesOut) {
  Start();
  const ViSession here = Open();
  OtherProcess other;
  ViSession there = VI_NULL;
  ASSERT_EQ(other.Open(resource_, VI_NO_LOCK, 0, there), VI_SUCCESS);

  ASSERT_EQ(viLock(here, VI_EXCLUSIVE_LOCK, 0, VI_NULL, VI_NULL), VI_SUCCESS);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(other->lock(there, VI_EXCLUSIVE_LOCK, 300, VI_NULL, VI_NULL), VI_ERROR_TMO);
  EXPECT_GE(since(start), Millis(300)) << "the instrument did not wait for the lock";
  // I/O of the other session: VXI-11 refuses it, a HiSLIP server holds it
  // back until the lock goes, so the read waits in vain.
  ASSERT_EQ(other->set_attribute(there, VI_ATTR_TMO_VALUE, 200), VI_SUCCESS);
  const std::string query = "*IDN?\n";
  char buffer[64];
  ViUInt32 count = 0;
  if (GetParam() == Transport::kVxi11) {
    EXPECT_EQ(other->write(there, reinterpret_cast<ViConstBuf>(query.data()), 6, &count),
              VI_ERROR_RSRC_LOCKED);
  } else {
    ASSERT_EQ(other->write(there, reinterpret_cast<ViConstBuf>(query.data()), 6, &count),
              VI_SUCCESS);
    EXPECT_EQ(other->read(there, reinterpret_cast<ViBuf>(buffer), sizeof buffer, &count),
              VI_ERROR_TMO);
    ASSERT_EQ(other->clear(there), VI_SUCCESS);
  }
  std::string reply;
  EXPECT_EQ(Query(here, query, reply), VI_SUCCESS);

  // Nested: the device hears of the outer unlock only.
  ASSERT_EQ(viLock(here, VI_EXCLUSIVE_LOCK, 0, VI_NULL, VI_NULL), VI_SUCCESS_NESTED_EXCLUSIVE);
  ASSERT_EQ(viUnlock(here), VI_SUCCESS_NESTED_EXCLUSIVE);
  EXPECT_EQ(other->lock(there, VI_EXCLUSIVE_LOCK, 0, VI_NULL, VI_NULL), VI_ERROR_TMO);
  ASSERT_EQ(viUnlock(here), VI_SUCCESS);
  ASSERT_EQ(other->lock(there, VI_EXCLUSIVE_LOCK, 0, VI_NULL, VI_NULL), VI_SUCCESS);
  EXPECT_EQ(other->write(there, reinterpret_cast<ViConstBuf>(query.data()), 6, &count), VI_SUCCESS);
  EXPECT_EQ(other->read(there, reinterpret_cast<ViBuf>(buffer), sizeof buffer, &count), VI_SUCCESS);
  EXPECT_EQ(std::string(buffer, count), std::string(kIdentity) + "\n");
  // Now ours waits in vain, until the other session closes.
  EXPECT_EQ(viLock(here, VI_EXCLUSIVE_LOCK, 100, VI_NULL, VI_NULL), VI_ERROR_TMO);
  ASSERT_EQ(other->close(there), VI_SUCCESS);
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(viLock(here, VI_EXCLUSIVE_LOCK, 2000, VI_NULL, VI_NULL), VI_SUCCESS);
  EXPECT_LT(since(start), kSlack);
}

// The exclusive lock asked for at viOpen is the device's, and viUnlock
// gives it up there.
TEST_P(SimApiTest, TheOpenTimeLockGoesWithViUnlock) {
  Start();
  const ViSession here = Open(VI_EXCLUSIVE_LOCK);
  OtherProcess other;
  ViSession there = VI_NULL;
  EXPECT_EQ(other.Open(resource_, VI_EXCLUSIVE_LOCK, 200, there), VI_ERROR_RSRC_LOCKED);
  ASSERT_EQ(viUnlock(here), VI_SUCCESS);
  ASSERT_EQ(other.Open(resource_, VI_EXCLUSIVE_LOCK, 0, there), VI_SUCCESS);
  EXPECT_EQ(viLock(here, VI_EXCLUSIVE_LOCK, 100, VI_NULL, VI_NULL), VI_ERROR_TMO);
}

// HiSLIP shares the lock among the sessions that give its key, in any
// process; VXI-11 has no shared lock at the device, so a shared lock keeps
// out only this process's sessions.
TEST_P(SimApiTest, SharedLocksAcrossProcesses) {
  Start();
  const bool hislip = GetParam() == Transport::kHislip;
  const ViSession here = Open();
  OtherProcess other;
  ViSession there = VI_NULL;
  ASSERT_EQ(other.Open(resource_, VI_NO_LOCK, 0, there), VI_SUCCESS);

  char key[VI_FIND_BUFLEN] = {};
  ASSERT_EQ(viLock(here, VI_SHARED_LOCK, 0, "bench-key", key), VI_SUCCESS);
  EXPECT_STREQ(key, "bench-key");
  char other_key[VI_FIND_BUFLEN] = {};
  ASSERT_EQ(other->lock(there, VI_SHARED_LOCK, 0, "bench-key", other_key), VI_SUCCESS);
  std::string reply;
  EXPECT_EQ(Query(here, "*IDN?\n", reply), VI_SUCCESS);
  ASSERT_EQ(other->unlock(there), VI_SUCCESS);
  EXPECT_EQ(other->lock(there, VI_SHARED_LOCK, 200, "another-key", VI_NULL),
            hislip ? VI_ERROR_TMO : VI_SUCCESS);
  if (!hislip) {
    ASSERT_EQ(other->unlock(there), VI_SUCCESS);
  }
  EXPECT_EQ(other->lock(there, VI_EXCLUSIVE_LOCK, 0, VI_NULL, VI_NULL),
            hislip ? VI_ERROR_TMO : VI_SUCCESS);
  if (!hislip) {
    ASSERT_EQ(other->unlock(there), VI_SUCCESS);
  }

  // Exclusive on top of shared, then shared alone again: the shared lock
  // still keeps a different key out.
  ASSERT_EQ(viUnlock(here), VI_SUCCESS);
  ASSERT_EQ(viLock(here, VI_EXCLUSIVE_LOCK, 0, VI_NULL, VI_NULL), VI_SUCCESS);
  ASSERT_EQ(viLock(here, VI_SHARED_LOCK, 0, "bench-key", VI_NULL), VI_SUCCESS);
  EXPECT_EQ(other->lock(there, VI_SHARED_LOCK, 0, "bench-key", VI_NULL),
            hislip ? VI_ERROR_TMO : VI_SUCCESS);
  if (!hislip) {
    ASSERT_EQ(other->unlock(there), VI_SUCCESS);
  }
  ASSERT_EQ(viUnlock(here), VI_SUCCESS_NESTED_SHARED);
  EXPECT_EQ(other->lock(there, VI_SHARED_LOCK, 0, "another-key", VI_NULL),
            hislip ? VI_ERROR_TMO : VI_SUCCESS);
  if (!hislip) {
    ASSERT_EQ(other->unlock(there), VI_SUCCESS);
  }
  EXPECT_EQ(other->lock(there, VI_SHARED_LOCK, 0, "bench-key", VI_NULL), VI_SUCCESS);
  ASSERT_EQ(other->unlock(there), VI_SUCCESS);
  ASSERT_EQ(viUnlock(here), VI_SUCCESS);
  EXPECT_EQ(other->lock(there, VI_EXCLUSIVE_LOCK, 0, VI_NULL, VI_NULL), VI_SUCCESS);
}

TEST_P(SimApiTest, TriggerAndRemoteLocalReachTheInstrument) {
  Start();
  const ViSession vi = Open();
  std::string reply;
  ASSERT_EQ(Query(vi, "TRIG:COUN?\n", reply), VI_SUCCESS);
  EXPECT_EQ(reply, "0\n");
  EXPECT_EQ(viAssertTrigger(vi, VI_TRIG_PROT_DEFAULT), VI_SUCCESS);
  EXPECT_EQ(viAssertTrigger(vi, VI_TRIG_PROT_DEFAULT), VI_SUCCESS);
  EXPECT_EQ(viAssertTrigger(vi, VI_TRIG_PROT_ON), VI_ERROR_INV_PROT);
  ASSERT_EQ(Query(vi, "TRIG:COUN?\n", reply), VI_SUCCESS);
  EXPECT_EQ(reply, "2\n");

  // The IEEE 488.1 state after each mode, in turn. VXI-11 knows remote
  // (device_remote) and local (device_local), no lockout.
  struct Step {
    ViUInt16 mode;
    const char* vxi11;
    const char* hislip;
  };
  const Step steps[] = {
      {VI_GPIB_REN_ASSERT_ADDRESS, "REMS", "REMS"},
      {VI_GPIB_REN_ADDRESS_GTL, "LOCS", "LOCS"},
      {VI_GPIB_REN_ASSERT_LLO, "REMS", "LWLS"},
      {VI_GPIB_REN_ASSERT_ADDRESS_LLO, "REMS", "RWLS"},
      {VI_GPIB_REN_ADDRESS_GTL, "LOCS", "LWLS"},
      {VI_GPIB_REN_DEASSERT, "LOCS", "LOCS"},
      {VI_GPIB_REN_ASSERT, "REMS", "LOCS"},
      {VI_GPIB_REN_ASSERT_ADDRESS, "REMS", "REMS"},
      {VI_GPIB_REN_DEASSERT_GTL, "LOCS", "LOCS"},
  };
  ASSERT_EQ(Query(vi, "SYST:REM:STAT?\n", reply), VI_SUCCESS);
  EXPECT_EQ(reply, "LOCS\n");
  for (const Step& step : steps) {
    EXPECT_EQ(viGpibControlREN(vi, step.mode), VI_SUCCESS) << step.mode;
    ASSERT_EQ(Query(vi, "SYST:REM:STAT?\n", reply), VI_SUCCESS);
    EXPECT_EQ(reply, std::string(GetParam() == Transport::kVxi11 ? step.vxi11 : step.hislip) + "\n")
        << "after mode " << step.mode;
  }
  EXPECT_EQ(viGpibControlREN(vi, VI_GPIB_REN_ADDRESS_GTL + 1), VI_ERROR_INV_MODE);
}

// The close bounds: VXI-11 waits at most kCloseDeadline for destroy_link,
// HiSLIP closes at once; the read ends with VI_ERROR_ABORT at once, even
// with no timeout of its own.
TEST_P(SimApiTest, CloseFromAnotherThreadEndsAReadThatWaitsForever) {
  Start({"--no-read-reply"});
  const ViSession vi = Open();
  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, VI_TMO_INFINITE), VI_SUCCESS);
  const std::string query = "*IDN?\n";
  ASSERT_EQ(viWrite(vi, reinterpret_cast<ViConstBuf>(query.data()), 6, nullptr), VI_SUCCESS);
  ViStatus read_status = VI_SUCCESS;
  std::thread reader([&] {
    char buffer[64];
    read_status = viRead(vi, reinterpret_cast<ViBuf>(buffer), sizeof buffer, nullptr);
  });
  // Long enough for the read to be waiting on the device; if it is not yet,
  // it finds the session closed instead.
  std::this_thread::sleep_for(Millis(200));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(viClose(vi), VI_SUCCESS);
  const Millis close_took = since(start);
  reader.join();
  EXPECT_EQ(read_status, VI_ERROR_ABORT);
  EXPECT_LT(since(start), kSlack);
  EXPECT_LT(close_took,
            (GetParam() == Transport::kVxi11 ? visa::kCloseDeadline : Millis(0)) + kSlack);
}

// A child forked while another thread of the parent waits in viRead: the
// inherited session answers at once, and the child's own sessions work.
TEST_P(SimApiTest, AChildForkedDuringAReadNeverBlocks) {
  Start({"--no-read-reply"});
  const ViSession waiting = Open();
  ASSERT_EQ(viSetAttribute(waiting, VI_ATTR_TMO_VALUE, VI_TMO_INFINITE), VI_SUCCESS);
  ViStatus read_status = VI_SUCCESS;
  std::thread reader([&] {
    char buffer[64];
    read_status = viRead(waiting, reinterpret_cast<ViBuf>(buffer), sizeof buffer, nullptr);
  });
  std::this_thread::sleep_for(Millis(200));

  const pid_t child = fork();
  if (child < 0) {
    ADD_FAILURE() << "fork failed";
    viClose(waiting);
    reader.join();
    return;
  }
  if (child == 0) {
    // No test macros here: the child reports by its exit status, one bit
    // per rule broken.
    int broken = 0;
    char buffer[8];
    if (viRead(waiting, reinterpret_cast<ViBuf>(buffer), sizeof buffer, nullptr) !=
        VI_ERROR_CONN_LOST) {
      broken |= 1;
    }
    ViUInt32 timeout = 0;
    if (viGetAttribute(waiting, VI_ATTR_TMO_VALUE, &timeout) != VI_ERROR_CONN_LOST) broken |= 2;
    if (viClose(waiting) != VI_SUCCESS) broken |= 4;
    // The inherited manager still opens sessions of the child's own.
    ViSession own = VI_NULL;
    if (viOpen(rm_, resource_.c_str(), VI_NO_LOCK, 0, &own) != VI_SUCCESS) broken |= 8;
    ViUInt16 status_byte = 0;
    if (viReadSTB(own, &status_byte) != VI_SUCCESS) broken |= 16;
    if (viClose(rm_) != VI_SUCCESS) broken |= 32;
    _exit(broken);
  }
  int status = 0;
  pid_t ended = 0;
  const auto start = std::chrono::steady_clock::now();
  while ((ended = waitpid(child, &status, WNOHANG)) == 0 && since(start) < Millis(10000)) {
    std::this_thread::sleep_for(Millis(10));
  }
  if (ended == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  EXPECT_EQ(ended, child) << "the child blocked";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "rules the child broke (bits): " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  EXPECT_LT(since(start), Millis(5000));

  EXPECT_EQ(viClose(waiting), VI_SUCCESS);
  reader.join();
  EXPECT_EQ(read_status, VI_ERROR_ABORT);
}

INSTANTIATE_TEST_SUITE_P(Transports, SimApiTest,
                         ::testing::Values(Transport::kVxi11, Transport::kHislip), TransportName);

}  // namespace
