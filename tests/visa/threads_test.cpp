// Four threads on two sessions of one library, each session to a simulated
// instrument of its own (an instrument has one output queue, which two
// sessions querying at once would share): one over VXI-11, one over
// HiSLIP. On each session
// one thread queries while the other reads the status byte, gets and sets
// attributes, locks and unlocks, and parses names; then each session is
// closed while its querying thread may still be inside a call. Built and
// run under ThreadSanitizer by the tsan preset (scripts/test), where any
// data race fails it; in the other builds it checks the statuses.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim_launcher.h"
#include "visa/include/visa.h"

namespace {

using testproc::SimLauncher;

constexpr int kRounds = 40;
// The queries go on until their session is closed under them.
constexpr int kMaxQueries = 100000;
constexpr char kIdentity[] = "Morvelt,Sim,42,1.0";

bool IsSuccess(ViStatus status) { return status >= VI_SUCCESS; }

// What the threads saw go wrong: the call and its status.
class Failures {
 public:
  void Add(const char* call, ViStatus status) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::ostringstream line;
    line << call << ": status 0x" << std::hex << static_cast<uint32_t>(status) << "\n";
    text_ += line.str();
  }
  std::string Text() {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }

 private:
  std::mutex mutex_;
  std::string text_;
};

// The call fails the test unless its status is one of accepted.
void Expect(Failures& failures, const char* call, ViStatus status,
            std::initializer_list<ViStatus> accepted = {}) {
  if (IsSuccess(status)) return;
  for (ViStatus ok : accepted) {
    if (status == ok) return;
  }
  failures.Add(call, status);
}

// Queries until the session is closed under it;
// after the close, a call may only end as the standard says a call on a
// closed session does.
void Query(ViSession vi, const std::atomic<bool>& closed, Failures& failures) {
  const std::string query = "*IDN?\n";
  for (int round = 0; round < kMaxQueries; ++round) {
    char buffer[128];
    ViUInt32 count = 0;
    const bool closing = closed;
    ViStatus status = viWrite(vi, reinterpret_cast<ViConstBuf>(query.data()),
                              static_cast<ViUInt32>(query.size()), &count);
    if (IsSuccess(status)) {
      status = viRead(vi, reinterpret_cast<ViBuf>(buffer), sizeof buffer, &count);
    }
    if (closing || closed) {
      Expect(failures, "query while closing", status, {VI_ERROR_INV_OBJECT, VI_ERROR_ABORT});
      if (status == VI_ERROR_INV_OBJECT) return;
    } else {
      Expect(failures, "query", status);
    }
  }
}

// Everything but the dialogue on the same session.
void Meddle(ViSession rm, ViSession vi, Failures& failures) {
  for (int round = 0; round < kRounds; ++round) {
    ViUInt16 status_byte = 0;
    Expect(failures, "viReadSTB", viReadSTB(vi, &status_byte));
    ViUInt32 timeout = 0;
    Expect(failures, "viGetAttribute", viGetAttribute(vi, VI_ATTR_TMO_VALUE, &timeout));
    Expect(failures, "viSetAttribute", viSetAttribute(vi, VI_ATTR_TMO_VALUE, 2000 + round));
    char text[VI_FIND_BUFLEN];
    Expect(failures, "viGetAttribute", viGetAttribute(vi, VI_ATTR_RSRC_NAME, text));
    ViAccessMode state = 0;
    Expect(failures, "viGetAttribute", viGetAttribute(vi, VI_ATTR_RSRC_LOCK_STATE, &state));
    char key[VI_FIND_BUFLEN];
    const ViStatus locked =
        viLock(vi, round % 2 ? VI_SHARED_LOCK : VI_EXCLUSIVE_LOCK, 1000, VI_NULL, key);
    Expect(failures, "viLock", locked);
    if (IsSuccess(locked)) Expect(failures, "viUnlock", viUnlock(vi));
    ViUInt16 type = 0;
    ViUInt16 number = 0;
    Expect(failures, "viParseRsrc", viParseRsrc(rm, "TCPIP::127.0.0.1::INSTR", &type, &number));
    Expect(failures, "viStatusDesc", viStatusDesc(vi, VI_ERROR_TMO, text));
  }
}

TEST(Threads, FourThreadsOnTwoSessions) {
  SimLauncher vxi11_instrument;
  SimLauncher hislip_instrument;
  for (SimLauncher* sim : {&vxi11_instrument, &hislip_instrument}) {
    ASSERT_TRUE(sim->Start(
        {"--identity", kIdentity, "--port", "0", "--portmapper-port", "0", "--hislip-port", "0"}));
  }
  ViSession rm = VI_NULL;
  ASSERT_EQ(viOpenDefaultRM(&rm), VI_SUCCESS);
  std::vector<ViSession> sessions(2, VI_NULL);
  ASSERT_EQ(viOpen(rm, vxi11_instrument.FixedPortAddress().c_str(), VI_NO_LOCK, 0, &sessions[0]),
            VI_SUCCESS);
  ASSERT_EQ(viOpen(rm, hislip_instrument.HislipAddress().c_str(), VI_NO_LOCK, 0, &sessions[1]),
            VI_SUCCESS);

  std::atomic<bool> closed{false};
  Failures failures;
  std::vector<std::thread> threads;
  for (ViSession vi : sessions) {
    threads.emplace_back(Query, vi, std::cref(closed), std::ref(failures));
    threads.emplace_back(Meddle, rm, vi, std::ref(failures));
  }
  // The meddlers end first; the queries are closed under.
  threads[1].join();
  threads[3].join();
  closed = true;
  EXPECT_EQ(viClose(sessions[0]), VI_SUCCESS);
  EXPECT_EQ(viClose(rm), VI_SUCCESS);
  threads[0].join();
  threads[2].join();
  EXPECT_EQ(failures.Text(), "");
  EXPECT_TRUE(vxi11_instrument.StopCleanly());
  EXPECT_TRUE(hislip_instrument.StopCleanly());
}

}  // namespace
