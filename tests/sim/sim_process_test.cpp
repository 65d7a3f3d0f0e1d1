// morvelt-sim as a process: started, spoken to with raw ONC RPC over its
// sockets, ended by signal. The test binary runs in a private network
// namespace when it can have one (see private_network_main.cpp), so the
// portmapper can take port 111.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hislip_client.h"
#include "netns.h"
#include "process.h"
#include "rpc_calls.h"
#include "rpc_clients.h"
#include "sim/echo_dialogue.h"
#include "sim/instrument.h"
#include "sim/server.h"
#include "sim/socket_service.h"
#include "sim_launcher.h"

namespace simtest {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kStopDeadline = 10s;
// Generous room on top of a wait the sim must keep, for loaded machines and
// sanitizer builds.
constexpr auto kLateness = 5000ms;
// How early a timed answer may seem to come: clocks of two processes.
constexpr auto kEarliness = 50ms;
// How long a test listens for an answer that must not come.
constexpr auto kSilence = 700ms;

constexpr char kPlqIdentity[] = "Kelvane,PLQ-40,100042,2.1";

std::chrono::milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// What /proc tells about a running process.
std::set<int> OpenDescriptors(pid_t pid) {
  std::set<int> numbers;
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return numbers;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') numbers.insert(std::atoi(entry->d_name));
  }
  ::closedir(dir);
  return numbers;
}

// User plus system time, in clock ticks.
long CpuTicks(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Fields after the command name, which ends at the last ')': state is
  // field 3, utime 14 and stime 15.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  long utime = 0;
  long stime = 0;
  for (int number = 3; number <= 15 && rest >> field; ++number) {
    if (number == 14) utime = std::atol(field.c_str());
    if (number == 15) stime = std::atol(field.c_str());
  }
  return utime + stime;
}

long ResidentKiB(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(file, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// There is nothing to wait on for a count in /proc, so it is looked at
// again and again until it holds or the deadline passes.
template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds deadline) {
  constexpr auto kLookAgain = 20ms;
  const auto until = Clock::now() + deadline;
  while (!condition()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(kLookAgain);
  }
  return true;
}

class Sim {
 public:
  // Adds --portmapper-port 0 and --hislip-port 0 unless the test gives the
  // option itself.
  ::testing::AssertionResult Start(std::vector<std::string> options,
                                   const testproc::Options& process_options = {}) {
    bool portmapper_given = false;
    bool hislip_given = false;
    for (const std::string& option : options) {
      portmapper_given = portmapper_given || option.rfind("--portmapper-port", 0) == 0;
      hislip_given = hislip_given || option.rfind("--hislip-port", 0) == 0;
    }
    if (!portmapper_given) options.insert(options.end(), {"--portmapper-port", "0"});
    if (!hislip_given) options.insert(options.end(), {"--hislip-port", "0"});
    const ::testing::AssertionResult started =
        launcher_.Start(options, testproc::kSimStartDeadline, process_options);
    if (!started) return started;
    if (launcher_.hislip_port() == 0) {
      return ::testing::AssertionFailure() << "expected 'ready PORT hislip PORT'";
    }
    return started;
  }

  uint16_t port() const { return launcher_.port(); }
  uint16_t hislip_port() const { return launcher_.hislip_port(); }
  uint16_t socket_port() const { return launcher_.socket_port(); }
  testproc::Process& process() { return launcher_.process(); }
  testproc::Outcome Stop() { return launcher_.Stop(kStopDeadline); }

 private:
  testproc::SimLauncher launcher_;
};

// One connection with one link.
class Session {
 public:
  ::testing::AssertionResult Open(uint16_t port, const std::string& address = "127.0.0.1") {
    if (!peer_.Connect(address, port))
      return ::testing::AssertionFailure() << "cannot connect to " << address;
    const auto created =
        parse_link_reply(Call(create_link_call(NextXid())).value_or(std::vector<uint8_t>{}));
    if (!created || created->error != vxi11::kErrNone)
      return ::testing::AssertionFailure() << "create_link failed";
    link_ = created->link;
    max_recv_size_ = created->max_recv_size;
    return ::testing::AssertionSuccess();
  }

  std::optional<std::vector<uint8_t>> Call(const std::vector<uint8_t>& record,
                                           std::chrono::milliseconds deadline = kReplyDeadline) {
    return peer_.Call(record, deadline);
  }
  int32_t Write(std::string_view data, uint32_t flags = vxi11::kFlagEnd) {
    const auto reply = parse_write_reply(
        Call(write_call(NextXid(), link_, data, flags)).value_or(std::vector<uint8_t>{}));
    return reply ? reply->error : -1;
  }
  std::optional<ReadReply> Read(uint32_t size, uint32_t io_timeout_ms = kDefaultIoTimeoutMs) {
    return parse_read_reply(
        Call(read_call(NextXid(), link_, size, io_timeout_ms)).value_or(std::vector<uint8_t>{}));
  }
  // Writes a query and reads its whole response.
  std::string Query(std::string_view query) {
    if (Write(query) != vxi11::kErrNone) return "<write failed>";
    std::string response;
    while (true) {
      const std::optional<ReadReply> read = Read(1024);
      if (!read || read->error != vxi11::kErrNone) return response + "<read failed>";
      response += read->data;
      if ((read->reason & vxi11::kReasonEnd) != 0) return response;
    }
  }
  std::optional<uint32_t> StatusByte() {
    const auto reply =
        parse_stb_reply(Call(generic_call(NextXid(), vxi11::kProcDeviceReadStb, link_))
                            .value_or(std::vector<uint8_t>{}));
    if (!reply || reply->error != vxi11::kErrNone) return std::nullopt;
    return reply->stb;
  }

  uint32_t NextXid() { return ++xid_; }
  uint32_t link() const { return link_; }
  uint32_t max_recv_size() const { return max_recv_size_; }
  RpcTcpClient& peer() { return peer_; }

 private:
  RpcTcpClient peer_;
  uint32_t link_ = 0;
  uint32_t max_recv_size_ = 0;
  uint32_t xid_ = 0;
};

TEST(SimProcess, DialogueOverTheCoreChannel) {
  testproc::TempDir dir;
  ASSERT_TRUE(testproc::WriteFile(dir / "Demo.dfl", "setup"));
  Sim sim;
  ASSERT_TRUE(sim.Start({"--store", dir.path(), "--max-recv-size", "64"}));
  Session session;
  ASSERT_TRUE(session.Open(sim.port()));
  EXPECT_EQ(session.max_recv_size(), 64u);

  EXPECT_EQ(session.Write("*IDN?"), vxi11::kErrNone);
  EXPECT_EQ(session.StatusByte(), 16u) << "MAV while the response waits";
  auto read = session.Read(10);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->data, "Kelvane,PL");
  EXPECT_EQ(read->reason, vxi11::kReasonRequestCount);
  read = session.Read(100);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->data, "Q-40,100042,2.1\n");
  EXPECT_EQ(read->reason, vxi11::kReasonEnd);
  EXPECT_EQ(session.StatusByte(), 0u);

  EXPECT_EQ(session.Write("MMEM:LOAD:STAT 1,'C:\\K_V\\Instr\\user\\Demo.dfl'"), vxi11::kErrNone);
  EXPECT_EQ(session.StatusByte(), 0u);
  EXPECT_EQ(session.Write("MMEM:LOAD:STAT 1,'C:\\K_V\\Instr\\user\\Other.dfl'"), vxi11::kErrNone);
  EXPECT_EQ(session.StatusByte(), 36u);
  EXPECT_EQ(session.Query("*ESR?"), "16\n");
  EXPECT_EQ(session.Query("SYST:ERR?"), "-256,\"File name not found\"\n");
  EXPECT_EQ(session.StatusByte(), 0u);

  EXPECT_EQ(parse_error_reply(session.Call(destroy_link_call(session.NextXid(), session.link()))
                                  .value_or(std::vector<uint8_t>{})),
            vxi11::kErrNone);
  EXPECT_EQ(session.Write("*IDN?"), vxi11::kErrInvalidLink);

  const testproc::Outcome end = sim.Stop();
  EXPECT_TRUE(end.finished);
  EXPECT_EQ(end.exit_status, 0);
  EXPECT_EQ(end.out, "") << "nothing but the ready line on stdout";
}

TEST(SimProcess, ResponsesBelongToTheOneInstrumentBehindAllLinks) {
  Sim sim;
  ASSERT_TRUE(sim.Start({}));
  Session writer;
  Session reader;
  ASSERT_TRUE(writer.Open(sim.port()));
  ASSERT_TRUE(reader.Open(sim.port()));
  EXPECT_EQ(writer.Write("*IDN?"), vxi11::kErrNone);
  const auto read = reader.Read(100);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->data, std::string(kPlqIdentity) + "\n");
  writer.Write("BOGUS");
  EXPECT_EQ(reader.Query("SYST:ERR?"), "-113,\"Undefined header\"\n");
}

TEST(SimProcess, AnEmptyReadWaitsItsTimeoutWhileOthersAreServed) {
  Sim sim;
  ASSERT_TRUE(sim.Start({}));
  Session waiting;
  Session other;
  ASSERT_TRUE(waiting.Open(sim.port()));
  ASSERT_TRUE(other.Open(sim.port()));

  constexpr uint32_t kIoTimeoutMs = 1500;
  const auto sent = Clock::now();
  // A call sent right behind the read, in the same segment, waits its turn.
  std::vector<uint8_t> both =
      oncrpc::frame_record(read_call(77, waiting.link(), 100, kIoTimeoutMs));
  const std::vector<uint8_t> behind_read =
      oncrpc::frame_record(generic_call(78, vxi11::kProcDeviceReadStb, waiting.link()));
  both.insert(both.end(), behind_read.begin(), behind_read.end());
  ASSERT_TRUE(waiting.peer().SendBytes(both));
  // The other connection is answered at once, well inside that timeout.
  EXPECT_EQ(other.Query("*OPC?"), "1\n");
  EXPECT_LT(since(sent), std::chrono::milliseconds(kIoTimeoutMs));

  const auto record =
      waiting.peer().ReceiveRecord(std::chrono::milliseconds(kIoTimeoutMs) + kLateness);
  const auto elapsed = since(sent);
  ASSERT_TRUE(record);
  const auto read = parse_read_reply(*record);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->error, vxi11::kErrIoTimeout);
  EXPECT_EQ(read->data, "");
  EXPECT_GE(elapsed, std::chrono::milliseconds(kIoTimeoutMs) - kEarliness);
  const auto behind = waiting.peer().ReceiveRecord();
  ASSERT_TRUE(behind);
  const auto stb = parse_stb_reply(*behind);
  ASSERT_TRUE(stb);
  EXPECT_EQ(parse_reply(*behind)->header.xid, 78u);
  EXPECT_EQ(stb->stb, 36u) << "-420 sits in the error queue and the query error in ESR";
  EXPECT_EQ(other.Query("SYST:ERR?"), "-420,\"Query UNTERMINATED\"\n");
}

// A lock request that may wait is answered the moment the lock comes free,
// or refused at its lock_timeout; meanwhile the other connections are served.
TEST(SimProcess, WaitingLockRequestsAreAnsweredWhenTheLockFreesOrAtTheirTimeout) {
  Sim sim;
  ASSERT_TRUE(sim.Start({}));
  Session holder;
  Session waiter;
  ASSERT_TRUE(holder.Open(sim.port()));
  ASSERT_TRUE(waiter.Open(sim.port()));
  const auto error_of = [](const std::optional<std::vector<uint8_t>>& record) {
    return parse_error_reply(record.value_or(std::vector<uint8_t>{}));
  };
  ASSERT_EQ(error_of(holder.Call(lock_call(holder.NextXid(), holder.link()))), vxi11::kErrNone);

  // Far longer than the test waits: only the unlock can answer it in time.
  constexpr uint32_t kLongWaitMs = 60000;
  ASSERT_TRUE(waiter.peer().SendRecord(
      lock_call(waiter.NextXid(), waiter.link(), vxi11::kFlagWaitLock, kLongWaitMs)));
  EXPECT_FALSE(waiter.peer().ReceiveRecord(kSilence));
  EXPECT_EQ(holder.Query("*OPC?"), "1\n");
  EXPECT_EQ(error_of(holder.Call(unlock_call(holder.NextXid(), holder.link()))), vxi11::kErrNone);
  EXPECT_EQ(error_of(waiter.peer().ReceiveRecord(kLateness)), vxi11::kErrNone);

  constexpr uint32_t kShortWaitMs = 600;
  const auto asked = Clock::now();
  EXPECT_EQ(error_of(holder.Call(
                lock_call(holder.NextXid(), holder.link(), vxi11::kFlagWaitLock, kShortWaitMs))),
            vxi11::kErrDeviceLocked);
  EXPECT_GE(since(asked), std::chrono::milliseconds(kShortWaitMs) - kEarliness);
  EXPECT_EQ(holder.Write("*CLS"), vxi11::kErrDeviceLocked);
  EXPECT_EQ(sim.Stop().exit_status, 0);
}

TEST(SimProcess, BrokenRecordsEndOnlyTheirConnection) {
  Sim sim;
  ASSERT_TRUE(sim.Start({"--max-recv-size", "16"}));
  Session bystander;
  ASSERT_TRUE(bystander.Open(sim.port()));

  oncrpc::XdrWriter reply_not_call;
  oncrpc::put_accepted_reply(reply_not_call, 1, oncrpc::kSuccess);
  const std::vector<std::vector<uint8_t>> streams = {
      // A fragment announcing 2 GiB.
      {0xFF, 0xFF, 0xFF, 0xFF},
      // A write far beyond the 16 bytes announced plus header room.
      oncrpc::frame_record(write_call(1, bystander.link(), std::string(4096, 'x'))),
      oncrpc::frame_record(reply_not_call.bytes()),
      oncrpc::frame_record({0, 0, 0}),
  };
  for (const auto& bytes : streams) {
    RpcTcpClient peer;
    ASSERT_TRUE(peer.Connect("127.0.0.1", sim.port()));
    ASSERT_TRUE(peer.SendBytes(bytes));
    EXPECT_TRUE(peer.WaitForClose(kLateness));
  }
  EXPECT_EQ(bystander.Query("*OPC?"), "1\n");
  EXPECT_EQ(bystander.StatusByte(), 0u) << "nothing of the broken records reached the instrument";
}

TEST(SimProcess, DelayedReadsAnswerLateOrTimeOut) {
  constexpr uint32_t kDelayMs = 1500;
  Sim sim;
  ASSERT_TRUE(sim.Start({"--delay-ms", std::to_string(kDelayMs)}));
  Session session;
  ASSERT_TRUE(session.Open(sim.port()));
  ASSERT_EQ(session.Write("*IDN?"), vxi11::kErrNone);

  // The delay is past this read's timeout: it fails at the timeout, well
  // before the delay, and the response stays queued.
  auto start = Clock::now();
  auto read = session.Read(100, 200);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->error, vxi11::kErrIoTimeout);
  EXPECT_GE(since(start), 200ms - kEarliness);
  EXPECT_LT(since(start), std::chrono::milliseconds(kDelayMs) - 300ms);

  start = Clock::now();
  read = session.Read(100, kDelayMs * 4);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->error, vxi11::kErrNone);
  EXPECT_EQ(read->data, std::string(kPlqIdentity) + "\n");
  EXPECT_GE(since(start), std::chrono::milliseconds(kDelayMs) - kEarliness);
  EXPECT_LT(since(start), std::chrono::milliseconds(kDelayMs) + kLateness);
}

TEST(SimProcess, NoReadReplyLeavesReadsUnansweredButServesTheRest) {
  Sim sim;
  ASSERT_TRUE(sim.Start({"--no-read-reply"}));
  Session session;
  ASSERT_TRUE(session.Open(sim.port()));
  ASSERT_EQ(session.Write("*IDN?"), vxi11::kErrNone);
  ASSERT_TRUE(session.peer().SendRecord(read_call(500, session.link(), 100)));
  EXPECT_FALSE(session.peer().ReceiveRecord(kSilence));
  const uint32_t stb_xid = session.NextXid();
  const auto record =
      session.Call(generic_call(stb_xid, vxi11::kProcDeviceReadStb, session.link()));
  ASSERT_TRUE(record);
  const auto reply = parse_reply(*record);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header.xid, stb_xid);
}

TEST(SimProcess, DropAfterLogsTheMessageAndClosesItsConnection) {
  testproc::TempDir dir;
  Sim sim;
  ASSERT_TRUE(sim.Start({"--drop-after", "2", "--log", dir / "log"}));
  {
    Session dropped;
    ASSERT_TRUE(dropped.Open(sim.port()));
    EXPECT_EQ(dropped.Write("*CLS"), vxi11::kErrNone);
    ASSERT_TRUE(dropped.peer().SendRecord(write_call(900, dropped.link(), "*IDN?")));
    EXPECT_FALSE(dropped.peer().ReceiveRecord(kLateness));
    EXPECT_TRUE(dropped.peer().WaitForClose(kLateness));
  }
  Session next;
  ASSERT_TRUE(next.Open(sim.port()));
  EXPECT_EQ(next.Query("*OPC?"), "1\n");
  EXPECT_EQ(next.StatusByte(), 0u) << "the dropped *IDN? was executed";
  EXPECT_EQ(sim.Stop().exit_status, 0);
  EXPECT_EQ(testproc::ReadFile(dir / "log"), "*CLS\n*IDN?\n*OPC?\n");
}

TEST(SimProcess, OptionsShapeTheInstrument) {
  struct Case {
    std::vector<std::string> options;
    const char* query;
    std::string response;
  };
  const Case cases[] = {
      {{"--family", "QN"}, "*IDN?", "Kelvane,QN-20,100519,1.8\n"},
      {{"--family", "PLT", "--identity", "Someone,Model 7,1,0.1"},
       "*IDN?",
       "Someone,Model 7,1,0.1\n"},
      {{"--errors", "2"},
       "SYST:ERR:ALL?",
       "-221,\"Settings conflict\",-221,\"Settings conflict\"\n"},
      {{"--errors-forever"},
       "*CLS;SYST:ERR?;SYST:ERR?;*STB?",
       "-221,\"Settings conflict\";-221,\"Settings conflict\";20\n"},
      {{"--oversized-reply", "5000"}, "*STB?", "0" + std::string(4999, ' ') + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options[0]);
    Sim sim;
    ASSERT_TRUE(sim.Start(c.options));
    Session session;
    ASSERT_TRUE(session.Open(sim.port()));
    EXPECT_EQ(session.Query(c.query), c.response);
  }
}

TEST(SimProcess, StoreLoadsOnlyRegularFilesInsideIt) {
  testproc::TempDir dir;
  const std::string store = dir / "store";
  ASSERT_EQ(::mkdir(store.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((store + "/folder").c_str(), 0755), 0);
  ASSERT_TRUE(testproc::WriteFile(store + "/Demo.qnd", "setup"));
  ASSERT_TRUE(testproc::WriteFile(dir / "outside.qnd", "setup"));
  ASSERT_EQ(::symlink((dir / "outside.qnd").c_str(), (store + "/link.qnd").c_str()), 0);
  Sim sim;
  ASSERT_TRUE(sim.Start({"--family", "QN", "--store", store}));
  Session session;
  ASSERT_TRUE(session.Open(sim.port()));
  const std::string directory = "C:\\Kelvane\\NWA\\RecallSets\\";
  for (const std::string& refused :
       {directory + "folder", directory + "link.qnd", directory + "..\\outside.qnd",
        std::string("C:\\K_V\\Instr\\user\\Demo.qnd")}) {
    session.Write("*CLS;MMEM:LOAD:STAT 1,'" + refused + "'");
    EXPECT_EQ(session.Query("SYST:ERR?"), "-256,\"File name not found\"\n") << refused;
  }
  session.Write("*CLS;MMEM:LOAD:STAT 1,'" + directory + "Demo.qnd'");
  EXPECT_EQ(session.StatusByte(), 0u);
}

TEST(SimProcess, LogHoldsEachMessageEscapedOnOneLine) {
  testproc::TempDir dir;
  Sim sim;
  ASSERT_TRUE(sim.Start({"--log", dir / "messages.log"}));
  Session session;
  ASSERT_TRUE(session.Open(sim.port()));
  session.Write("DISP:MENU:KEY:SEL 'C:\\a", 0);
  session.Write(std::string("\x01\x7f\xff\t' ~", 7) + "\n");
  session.Write("*IDN?");
  session.Write("");  // an empty message is a message too
  const testproc::Outcome end = sim.Stop();
  EXPECT_EQ(end.exit_status, 0);
  EXPECT_EQ(testproc::ReadFile(dir / "messages.log"),
            "DISP:MENU:KEY:SEL 'C:\\\\a\\x01\\x7f\\xff\\x09' ~\\x0a\n"
            "*IDN?\n"
            "\n");
}

TEST(SimProcess, ListensOnTheLoopbackAddressesItIsGiven) {
  {
    Sim sim;
    ASSERT_TRUE(sim.Start({}));
    Session v4;
    EXPECT_TRUE(v4.Open(sim.port(), "127.0.0.1"));
    if (testproc::InPrivateNetwork()) {  // a private namespace always has ::1
      Session v6;
      EXPECT_TRUE(v6.Open(sim.port(), "::1"));
    }
  }
  Sim sim;
  ASSERT_TRUE(sim.Start({"--listen", "127.0.0.2"}));
  Session elsewhere;
  EXPECT_TRUE(elsewhere.Open(sim.port(), "127.0.0.2"));
  RpcTcpClient not_listening;
  EXPECT_FALSE(not_listening.Connect("127.0.0.1", sim.port()));
}

TEST(SimProcess, RefusalsAndTheirExitStatus) {
  Sim first;
  ASSERT_TRUE(first.Start({"--listen", "127.0.0.1"}));
  struct Case {
    std::vector<std::string> options;
    int exit_status;
    const char* says;
  };
  const Case cases[] = {
      {{"--listen", "192.0.2.1"}, 2, "not a loopback address"},
      {{"--port", "70000"}, 2, "usage:"},
      {{"--store", "/nonexistent/store"}, 2, "not a directory"},
      {{"--frobnicate"}, 2, "usage:"},
      {{"--listen", "127.0.0.1", "--port", std::to_string(first.port()), "--portmapper-port", "0"},
       1,
       "cannot listen on 127.0.0.1"},
      {{"--log", "/nonexistent/dir/log", "--portmapper-port", "0"}, 1, "cannot open log file"},
      {{"--help"}, 0, "--drop-after N"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options[0]);
    std::vector<std::string> argv = {MORVELT_SIM};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    testproc::Options merged;
    merged.merge_stderr = true;
    const testproc::Outcome outcome = testproc::Run(argv, merged, kStopDeadline);
    EXPECT_TRUE(outcome.finished);
    EXPECT_EQ(outcome.exit_status, c.exit_status);
    EXPECT_NE(outcome.out.find(c.says), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.rfind("ready ", 0), 0u) << "refused, yet said it was ready";
  }
}

// Initializes a HiSLIP session on two peers; false when the sim refuses.
bool OpenHislip(uint16_t port, HislipClient& sync, HislipClient& async) {
  if (!sync.Connect(port) ||
      !sync.Send(hislip::encode(hislip::kInitialize, 0,
                                hislip::pack_parameter(hislip::kProtocolVersion, 0), "hislip0"))) {
    return false;
  }
  const auto response = sync.Receive(kReplyDeadline);
  if (!response || response->type != hislip::kInitializeResponse) return false;
  if (!async.Connect(port) ||
      !async.Send(hislip::encode(hislip::kAsyncInitialize, 0,
                                 hislip::lower_half(response->parameter)))) {
    return false;
  }
  const auto attached = async.Receive(kReplyDeadline);
  return attached && attached->type == hislip::kAsyncInitializeResponse;
}

TEST(SimProcess, HislipReachesTheSameInstrumentAndSurvivesBrokenPeers) {
  Sim sim;
  ASSERT_TRUE(sim.Start({"--listen", "127.0.0.1"}));
  HislipClient sync;
  HislipClient async;
  ASSERT_TRUE(OpenHislip(sim.hislip_port(), sync, async));
  ASSERT_TRUE(
      sync.Send(hislip::encode(hislip::kDataEnd, 0, hislip::kFirstMessageId, "*OPC;*OPC?")));
  const auto done = sync.Receive(kReplyDeadline);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->parameter, hislip::kFirstMessageId);
  EXPECT_EQ(std::string(done->payload.begin(), done->payload.end()), "1\n");
  // What HiSLIP did, VXI-11 sees: one box.
  Session core;
  ASSERT_TRUE(core.Open(sim.port()));
  EXPECT_EQ(core.Query("*ESR?"), "1\n");

  // A broken header: FatalError on both channels, both closed.
  std::vector<uint8_t> broken = hislip::encode(hislip::kDataEnd, 0, 0, "*IDN?");
  broken[0] = 'X';
  ASSERT_TRUE(sync.Send(broken));
  for (HislipClient* peer : {&sync, &async}) {
    const auto fatal = peer->Receive(kReplyDeadline);
    ASSERT_TRUE(fatal);
    EXPECT_EQ(fatal->type, hislip::kFatalError);
    EXPECT_EQ(fatal->control, hislip::kFatalBadHeader);
    EXPECT_TRUE(peer->WaitForClose(kReplyDeadline));
  }
  // A payload longer than the sim takes is skipped, with an Error.
  HislipClient next_sync;
  HislipClient next_async;
  ASSERT_TRUE(OpenHislip(sim.hislip_port(), next_sync, next_async));
  std::vector<uint8_t> oversized(hislip::kHeaderSize);
  hislip::put_header(hislip::Header{hislip::kInitialize, 0, 0, uint64_t{1} << 62},
                     oversized.data());
  ASSERT_TRUE(next_async.Send(oversized));
  const auto error = next_async.Receive(kReplyDeadline);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->type, hislip::kError);
  EXPECT_EQ(error->control, hislip::kErrorMessageTooLarge);
  EXPECT_EQ(core.Query("*OPC?"), "1\n");
  EXPECT_EQ(sim.Stop().exit_status, 0);
}

// A raw socket client: bytes out, bytes in up to a newline, each wait bounded.
class RawSocket {
 public:
  bool Connect(uint16_t port) { return peer_.Connect("127.0.0.1", port); }
  bool Send(std::string_view text) {
    return peer_.SendBytes(std::vector<uint8_t>(text.begin(), text.end()));
  }
  // Everything up to and with the next newline; what came when the deadline
  // passed or the peer closed.
  // Whatever comes within the deadline, at most `capacity` bytes.
  std::string ReadSome(size_t capacity, std::chrono::milliseconds deadline = kReplyDeadline) {
    pollfd readable{peer_.fd(), POLLIN, 0};
    if (::poll(&readable, 1, static_cast<int>(deadline.count())) <= 0) return {};
    std::string bytes(capacity, '\0');
    const ssize_t got = ::recv(peer_.fd(), &bytes[0], capacity, 0);
    bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return bytes;
  }
  std::string ReadLine(std::chrono::milliseconds deadline = kReplyDeadline) {
    const auto until = Clock::now() + deadline;
    std::string line;
    while (line.empty() || line.back() != '\n') {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      pollfd readable{peer_.fd(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) break;
      char byte = 0;
      if (::recv(peer_.fd(), &byte, 1, 0) != 1) break;
      line.push_back(byte);
    }
    return line;
  }

 private:
  RpcTcpClient peer_;
};

std::string Text(const hislip::Message& message) {
  return std::string(message.payload.begin(), message.payload.end());
}

// The echo instrument of pyvisa's instrument-assisted tests, over each
// transport; its slow answer, and the service request that comes with it
// over HiSLIP.
TEST(SimProcess, EchoInstrumentOverEveryTransport) {
  Sim sim;
  ASSERT_TRUE(sim.Start({"--echo", "--socket-port", "0"}));
  ASSERT_NE(sim.socket_port(), 0u) << "the ready line names the socket port";

  RawSocket raw;
  ASSERT_TRUE(raw.Connect(sim.socket_port()));
  ASSERT_TRUE(raw.Send("RECEIVE\nte\rst\r\n"));
  ASSERT_TRUE(raw.Send("SEND\n*IDN?\n"));
  EXPECT_EQ(raw.ReadLine(), "te\rst\r\n");
  EXPECT_EQ(raw.ReadLine(), std::string(kPlqIdentity) + "\n");
  const auto asked = Clock::now();
  ASSERT_TRUE(raw.Send("RCVSLOWSRQ\n1\nSENDSLOWSRQ\n"));
  EXPECT_EQ(raw.ReadLine(), "1\n");
  EXPECT_GE(since(asked), std::chrono::milliseconds(sim::EchoDialogue::kSlowAnswerDelayMs) -
                              kEarliness);

  Session core;
  ASSERT_TRUE(core.Open(sim.port()));
  for (const char* message : {"RECEIVE\n", "test\r\r", "\n"}) {
    ASSERT_EQ(core.Write(message), vxi11::kErrNone);
  }
  EXPECT_EQ(core.Query("SEND\n"), "test\r\r\n");
  for (const char* message : {"RCVSLOWSRQ\n", "1\n", "SENDSLOWSRQ\n"}) {
    ASSERT_EQ(core.Write(message), vxi11::kErrNone);
  }
  // Message available is enabled for service requests: the status byte
  // shows MAV and MSS once the answer is there.
  constexpr uint32_t kAnswered =
      sim::Instrument::kStbMessageAvailable | sim::Instrument::kStbMasterSummary;
  EXPECT_TRUE(WaitUntil([&] { return core.StatusByte() == kAnswered; }, kLateness));
  const std::optional<ReadReply> slow = core.Read(100);
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->data, "1\n");

  HislipClient sync;
  HislipClient async;
  ASSERT_TRUE(OpenHislip(sim.hislip_port(), sync, async));
  uint32_t id = hislip::kFirstMessageId;
  for (const char* message : {"RCVSLOWSRQ\n", "1\n"}) {
    ASSERT_TRUE(sync.Send(hislip::encode(hislip::kDataEnd, 0, id, message)));
    id = hislip::next_message_id(id);
  }
  ASSERT_TRUE(sync.Send(hislip::encode(hislip::kDataEnd, 0, id, "SENDSLOWSRQ\n")));
  const auto answer = sync.Receive(kLateness);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->type, hislip::kDataEnd);
  EXPECT_EQ(answer->parameter, id);
  EXPECT_EQ(Text(*answer), "1\n");
  const auto request = async.Receive(kReplyDeadline);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->type, hislip::kAsyncServiceRequest);
  EXPECT_EQ(request->control, kAnswered) << "the status byte with RQS";
  EXPECT_EQ(sim.Stop().exit_status, 0);
}

// Without --echo a socket port opens only when asked, and serves the SCPI
// instrument one line a message.
TEST(SimProcess, SocketPortOnlyWhenAskedServesTheScpiInstrument) {
  Sim plain;
  ASSERT_TRUE(plain.Start({}));
  EXPECT_EQ(plain.socket_port(), 0u);
  EXPECT_EQ(plain.Stop().exit_status, 0);

  Sim sim;
  ASSERT_TRUE(sim.Start({"--socket-port", "0"}));
  RawSocket raw;
  ASSERT_TRUE(raw.Connect(sim.socket_port()));
  ASSERT_TRUE(raw.Send("RECEIVE\n*STB?\n"));
  EXPECT_EQ(raw.ReadLine(), "36\n") << "RECEIVE is an undefined header here";
  EXPECT_EQ(sim.Stop().exit_status, 0);
}

TEST(SimProcess, StopSignalsEndCleanlyEvenWithAReplyOutstanding) {
  for (const int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal_number);
    Sim sim;
    ASSERT_TRUE(sim.Start({}));
    Session session;
    ASSERT_TRUE(session.Open(sim.port()));
    ASSERT_TRUE(session.peer().SendRecord(read_call(1, session.link(), 100, 600000)));
    EXPECT_EQ(parse_stb_reply(
                  session.Call(generic_call(2, vxi11::kProcDeviceReadStb, session.link()), kSilence)
                      .value_or(std::vector<uint8_t>{})),
              std::nullopt)
        << "calls queue behind the waiting read";
    ASSERT_EQ(::kill(sim.process().pid(), signal_number), 0);
    const testproc::Outcome end = sim.process().Wait(kStopDeadline);
    EXPECT_TRUE(end.finished);
    EXPECT_EQ(end.exit_status, 0);
    EXPECT_EQ(end.out, "");
  }
}

// What VI_TMO_INFINITE sends as a call's io_timeout.
constexpr uint32_t kInfiniteIoTimeoutMs = 0xFFFFFFFF;

TEST(SimProcess, ReadersThatLeaveWhileOwedAReplyReleaseTheirConnection) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    // Written before the read, so the read finds a response to delay.
    const char* query;
  };
  const Case cases[] = {
      {"read of nothing", {}, nullptr},
      {"delayed read", {"--delay-ms", "86400000"}, "*IDN?"},
  };
  constexpr int kReaders = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sim sim;
    ASSERT_TRUE(sim.Start(c.options));
    const pid_t pid = sim.process().pid();
    const size_t idle = OpenDescriptors(pid).size();
    for (int i = 0; i < kReaders; ++i) {
      Session reader;
      ASSERT_TRUE(reader.Open(sim.port()));
      if (c.query != nullptr) {
        ASSERT_EQ(reader.Write(c.query), vxi11::kErrNone);
      }
      ASSERT_TRUE(reader.peer().SendRecord(
          read_call(reader.NextXid(), reader.link(), 100, kInfiniteIoTimeoutMs)));
      // Leaving the scope closes the connection with the reply still owed.
    }
    Session next;
    ASSERT_TRUE(next.Open(sim.port()));
    EXPECT_TRUE(next.StatusByte());
    const size_t with_next = idle + 1;
    EXPECT_TRUE(WaitUntil([&] { return OpenDescriptors(pid).size() == with_next; }, kLateness))
        << OpenDescriptors(pid).size() - with_next << " descriptors of departed readers kept";
  }
}

// A client that connects and says nothing until told to leave.
std::vector<std::unique_ptr<RpcTcpClient>> ConnectIdle(uint16_t port, int count) {
  std::vector<std::unique_ptr<RpcTcpClient>> peers;
  for (int i = 0; i < count; ++i) {
    peers.push_back(std::make_unique<RpcTcpClient>());
    if (!peers.back()->Connect("127.0.0.1", port)) peers.pop_back();
  }
  return peers;
}

// Opens clients until the simulator, limited to `room` descriptors beyond
// those it has, holds `room` connections and `waiting` more wait in its
// listen backlog.
struct ClientsAtTheLimit {
  std::vector<std::unique_ptr<Session>> held;
  std::vector<std::unique_ptr<RpcTcpClient>> waiting;
};
::testing::AssertionResult FillDescriptorTable(Sim& sim, int room, int waiting,
                                               ClientsAtTheLimit& clients) {
  const pid_t pid = sim.process().pid();
  // New descriptors take the lowest free numbers: the limit leaves exactly
  // `room` of them free below it.
  const std::set<int> open = OpenDescriptors(pid);
  int limit_number = 0;
  for (int free_below = 0; free_below < room; ++limit_number) {
    if (open.count(limit_number) == 0) ++free_below;
  }
  const rlim_t limit_value = static_cast<rlim_t>(limit_number);
  const rlimit limit{limit_value, limit_value};
  if (::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr) != 0) {
    return ::testing::AssertionFailure() << "prlimit: " << std::strerror(errno);
  }
  for (int i = 0; i < room; ++i) {
    clients.held.push_back(std::make_unique<Session>());
    if (!clients.held.back()->Open(sim.port())) {
      return ::testing::AssertionFailure() << "client " << i << " below the limit refused";
    }
  }
  clients.waiting = ConnectIdle(sim.port(), waiting);
  if (clients.waiting.size() != static_cast<size_t>(waiting)) {
    return ::testing::AssertionFailure() << "the backlog took fewer clients than asked";
  }
  return ::testing::AssertionSuccess();
}

// A process that spins takes about one tick per tick of the window; one
// that waits takes next to none.
constexpr auto kCpuWindow = 1000ms;
constexpr long kMaxTicksInWindow = 10;

long TicksOverWindow(pid_t pid) {
  const long before = CpuTicks(pid);
  // The window itself: the simulator is meant to do nothing in it.
  std::this_thread::sleep_for(kCpuWindow);
  return CpuTicks(pid) - before;
}

TEST(SimProcess, AtTheDescriptorLimitItWaitsAndRecovers) {
  constexpr int kRoom = 8;
  constexpr int kWaiting = 4;
  Sim sim;
  ASSERT_TRUE(sim.Start({}));
  const pid_t pid = sim.process().pid();
  const size_t idle = OpenDescriptors(pid).size();
  {
    ClientsAtTheLimit clients;
    ASSERT_TRUE(FillDescriptorTable(sim, kRoom, kWaiting, clients));
    EXPECT_LE(TicksOverWindow(pid), kMaxTicksInWindow) << "spins while clients wait to be accepted";
    EXPECT_EQ(clients.held.front()->Query("*OPC?"), "1\n") << "held clients are still served";
  }
  Session after;
  ASSERT_TRUE(after.Open(sim.port())) << "accepts again once the clients left";
  EXPECT_EQ(after.Query("*OPC?"), "1\n");
  EXPECT_TRUE(WaitUntil([&] { return OpenDescriptors(pid).size() == idle + 1; }, kLateness));
  EXPECT_LE(TicksOverWindow(pid), kMaxTicksInWindow) << "spins after the clients left";
  const testproc::Outcome end = sim.Stop();
  EXPECT_TRUE(end.finished);
  EXPECT_EQ(end.exit_status, 0);
}

// The options that keep the sanitizer's quarantine from holding on to
// every block freed, for tests that look at the simulator's memory.
testproc::Options WithoutQuarantine() {
  testproc::Options process_options;
  const char* given = std::getenv("ASAN_OPTIONS");
  process_options.environment["ASAN_OPTIONS"] =
      (given != nullptr && *given != '\0' ? std::string(given) + ":" : std::string()) +
      "quarantine_size_mb=0";
  return process_options;
}

TEST(SimProcess, MemoryStaysBoundedOverManyMessages) {
  constexpr size_t kKeySize = 2000;
  constexpr int kWarmUp = 1000;
  constexpr int kMessages = 25000;
  // Sent back to back before their replies are read.
  constexpr int kBatch = 50;
  // Far below what remembering every key would take (kMessages * kKeySize,
  // about 50 MB).
  constexpr long kMaxGrowthKiB = 16 * 1024;
  Sim sim;
  ASSERT_TRUE(sim.Start({}, WithoutQuarantine()));
  Session session;
  ASSERT_TRUE(session.Open(sim.port()));
  const std::string message = "DISP:MENU:KEY:SEL '" + std::string(kKeySize, 'k') + "'";
  const auto send = [&](int count) -> ::testing::AssertionResult {
    for (int sent = 0; sent < count; sent += kBatch) {
      std::vector<uint8_t> batch;
      for (int i = 0; i < kBatch; ++i) {
        const auto record =
            oncrpc::frame_record(write_call(session.NextXid(), session.link(), message));
        batch.insert(batch.end(), record.begin(), record.end());
      }
      if (!session.peer().SendBytes(batch)) return ::testing::AssertionFailure() << "send failed";
      for (int i = 0; i < kBatch; ++i) {
        const auto reply =
            parse_write_reply(session.peer().ReceiveRecord().value_or(std::vector<uint8_t>{}));
        if (!reply || reply->error != vxi11::kErrNone) {
          return ::testing::AssertionFailure() << "write " << sent + i << " failed";
        }
      }
    }
    return ::testing::AssertionSuccess();
  };
  ASSERT_TRUE(send(kWarmUp));
  const long before = ResidentKiB(sim.process().pid());
  ASSERT_TRUE(send(kMessages));
  const long after = ResidentKiB(sim.process().pid());
  EXPECT_LT(after - before, kMaxGrowthKiB) << "from " << before << " KiB to " << after << " KiB";
  EXPECT_EQ(session.Query("SYST:ERR?"), "0,\"No error\"\n");
}

std::string Repeated(std::string_view unit, size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) text += unit;
  return text;
}

TEST(SimProcess, ConnectionsBeyondTheCapAreRefusedAtOnce) {
  Sim sim;
  ASSERT_TRUE(sim.Start({"--listen", "127.0.0.1"}));
  const pid_t pid = sim.process().pid();
  const size_t idle = OpenDescriptors(pid).size();
  HislipClient sync;
  HislipClient async;
  ASSERT_TRUE(OpenHislip(sim.hislip_port(), sync, async));
  Session core;
  ASSERT_TRUE(core.Open(sim.port()));
  // In batches the simulator takes before the next: a burst of them would
  // overflow its listen backlog on a busy machine, and a connection whose
  // SYN is dropped tries again only a second later.
  constexpr int kBatch = 32;
  std::vector<std::unique_ptr<RpcTcpClient>> others;
  for (size_t held = 3; held < sim::Server::kMaxConnections;) {
    const int batch =
        static_cast<int>(std::min<size_t>(kBatch, sim::Server::kMaxConnections - held));
    for (auto& peer : ConnectIdle(sim.hislip_port(), batch)) others.push_back(std::move(peer));
    held += static_cast<size_t>(batch);
    ASSERT_TRUE(WaitUntil([&] { return OpenDescriptors(pid).size() == idle + held; }, kLateness))
        << "the simulator took " << OpenDescriptors(pid).size() - idle << " of " << held;
  }

  HislipClient refused;
  ASSERT_TRUE(refused.Connect(sim.hislip_port()));
  const auto fatal = refused.Receive(kReplyDeadline);
  ASSERT_TRUE(fatal);
  EXPECT_EQ(fatal->type, hislip::kFatalError);
  EXPECT_EQ(fatal->control, hislip::kFatalTooManyClients);
  EXPECT_TRUE(refused.WaitForClose(kReplyDeadline));
  RpcTcpClient refused_core;
  ASSERT_TRUE(refused_core.Connect("127.0.0.1", sim.port()));
  EXPECT_TRUE(refused_core.WaitForClose(kReplyDeadline));

  // Those taken are served as before.
  ASSERT_TRUE(sync.Send(hislip::encode(hislip::kDataEnd, 0, hislip::kFirstMessageId, "*OPC?")));
  const auto reply = sync.Receive(kReplyDeadline);
  ASSERT_TRUE(reply);
  EXPECT_EQ(std::string(reply->payload.begin(), reply->payload.end()), "1\n");
  EXPECT_EQ(core.Query("*OPC?"), "1\n");

  // Room again once clients leave.
  others.resize(others.size() - 2);
  ASSERT_TRUE(WaitUntil(
      [&] { return OpenDescriptors(pid).size() == idle + sim::Server::kMaxConnections - 2; },
      kLateness));
  HislipClient next_sync;
  HislipClient next_async;
  EXPECT_TRUE(OpenHislip(sim.hislip_port(), next_sync, next_async));
}

// A client taking one byte a message makes a reply 17 times its size on the
// wire; it used to be built whole (a 1 MB reply cost some 70 MB).
TEST(SimProcess, HislipRepliesAreStreamedWithinATinyMaximum) {
  constexpr uint64_t kTinyMaximum = hislip::kHeaderSize + 1;
  // Replies of 104,000 and of 1,040,000 bytes.
  constexpr size_t kQueries = 4000;
  constexpr size_t kLargeQueries = 40000;
  // Each identity with its ';' or newline, one byte a message.
  constexpr size_t kLargeReplyMessages = kLargeQueries * (sizeof kPlqIdentity - 1 + 1);
  // Far below building the large reply's messages at once.
  constexpr long kMaxGrowthKiB = 16 * 1024;
  Sim sim;
  ASSERT_TRUE(sim.Start({"--listen", "127.0.0.1"}, WithoutQuarantine()));
  HislipClient sync;
  HislipClient async;
  ASSERT_TRUE(OpenHislip(sim.hislip_port(), sync, async));
  ASSERT_TRUE(async.Send(
      hislip::encode_maximum_message_size(hislip::kAsyncMaximumMessageSize, kTinyMaximum)));
  ASSERT_TRUE(async.Receive(kReplyDeadline));

  // Whole and in order, and the channel goes on after it.
  uint32_t id = hislip::kFirstMessageId;
  ASSERT_TRUE(sync.Send(hislip::encode(hislip::kDataEnd, 0, id, Repeated("*IDN?;", kQueries))));
  std::string reply;
  for (;;) {
    const auto message = sync.Receive(kReplyDeadline);
    ASSERT_TRUE(message) << "after " << reply.size() << " bytes";
    ASSERT_EQ(message->parameter, id);
    ASSERT_EQ(message->payload.size(), 1u);
    reply.push_back(static_cast<char>(message->payload[0]));
    if (message->type == hislip::kDataEnd) break;
  }
  EXPECT_TRUE(reply ==
              Repeated(std::string(kPlqIdentity) + ";", kQueries - 1) + kPlqIdentity + "\n")
      << reply.size() << " bytes";
  id = hislip::next_message_id(id);
  ASSERT_TRUE(sync.Send(hislip::encode(hislip::kDataEnd, 0, id, "*OPC?")));
  reply.clear();
  for (auto message = sync.Receive(kReplyDeadline); message;
       message = sync.Receive(kReplyDeadline)) {
    reply.append(message->payload.begin(), message->payload.end());
    if (message->type == hislip::kDataEnd) break;
  }
  EXPECT_EQ(reply, "1\n");

  // A large one, not read: the simulator holds little of it.
  const long before = ResidentKiB(sim.process().pid());
  id = hislip::next_message_id(id);
  ASSERT_TRUE(
      sync.Send(hislip::encode(hislip::kDataEnd, 0, id, Repeated("*IDN?;", kLargeQueries))));
  ASSERT_TRUE(sync.Receive(kReplyDeadline)) << "the reply has begun";
  const long after = ResidentKiB(sim.process().pid());
  EXPECT_LT(after - before, kMaxGrowthKiB) << "from " << before << " KiB to " << after << " KiB";

  // A device clear drops the rest of it.
  ASSERT_TRUE(async.Send(hislip::encode(hislip::kAsyncDeviceClear, 0, 0)));
  const auto acknowledged = async.Receive(kReplyDeadline);
  ASSERT_TRUE(acknowledged);
  EXPECT_EQ(acknowledged->type, hislip::kAsyncDeviceClearAcknowledge);
  ASSERT_TRUE(sync.Send(hislip::encode(hislip::kDeviceClearComplete, 0, 0)));
  size_t stale = 1;
  for (auto message = sync.Receive(kReplyDeadline);
       message && message->type != hislip::kDeviceClearAcknowledge;
       message = sync.Receive(kReplyDeadline)) {
    ++stale;
  }
  EXPECT_LT(stale, kLargeReplyMessages);
  ASSERT_TRUE(sync.Send(hislip::encode(hislip::kDataEnd, 0, hislip::kFirstMessageId, "*OPC?")));
  const auto after_clear = sync.Receive(kReplyDeadline);
  ASSERT_TRUE(after_clear);
  EXPECT_EQ(after_clear->type, hislip::kData);
  EXPECT_EQ(after_clear->parameter, hislip::kFirstMessageId);
}

// Checks a TEST:BLOCk? answer as it comes, in pieces of any size.
class BlockAnswer {
 public:
  explicit BlockAnswer(size_t size)
      : header_("#" + std::to_string(std::to_string(size).size()) + std::to_string(size)),
        size_(size) {}
  void Take(std::string_view bytes) {
    for (const char byte : bytes) {
      if (seen_ < header_.size()) {
        wrong_ += byte != header_[seen_];
      } else if (seen_ < header_.size() + size_) {
        wrong_ += static_cast<uint8_t>(byte) != sim::Response::block_byte(seen_ - header_.size());
      } else {
        wrong_ += byte != '\n' || seen_ != header_.size() + size_;
      }
      ++seen_;
    }
  }
  bool Whole() const { return seen_ >= header_.size() + size_ + 1; }
  ::testing::AssertionResult Right() const {
    if (seen_ != header_.size() + size_ + 1 || wrong_ != 0) {
      return ::testing::AssertionFailure() << seen_ << " bytes, " << wrong_ << " wrong";
    }
    return ::testing::AssertionSuccess();
  }

 private:
  std::string header_;
  size_t size_;
  size_t seen_ = 0;
  size_t wrong_ = 0;
};

// The largest block over each transport: whole and right, and streamed:
// the simulator's memory hardly grows while it waits to be read.
TEST(SimProcess, LargeBlocksStreamOverEveryTransport) {
  constexpr size_t kSize = sim::Instrument::kMaxBlockSize;
  constexpr uint32_t kReadSize = 1u << 20;
  constexpr long kMaxGrowthKiB = 16 * 1024;
  const std::string query = "TEST:BLOC? " + std::to_string(kSize);
  Sim sim;
  ASSERT_TRUE(sim.Start({"--socket-port", "0"}, WithoutQuarantine()));
  const pid_t pid = sim.process().pid();
  const long idle = ResidentKiB(pid);

  Session core;
  ASSERT_TRUE(core.Open(sim.port()));
  ASSERT_EQ(core.Write(query), vxi11::kErrNone);
  BlockAnswer over_vxi11(kSize);
  for (bool end = false; !end;) {
    const std::optional<ReadReply> read = core.Read(kReadSize);
    ASSERT_TRUE(read && read->error == vxi11::kErrNone);
    over_vxi11.Take(read->data);
    end = (read->reason & vxi11::kReasonEnd) != 0;
  }
  EXPECT_TRUE(over_vxi11.Right()) << "VXI-11";

  HislipClient sync;
  HislipClient async;
  ASSERT_TRUE(OpenHislip(sim.hislip_port(), sync, async));
  ASSERT_TRUE(async.Send(hislip::encode_maximum_message_size(hislip::kAsyncMaximumMessageSize,
                                                             hislip::kHeaderSize + kReadSize)));
  ASSERT_TRUE(async.Receive(kReplyDeadline));
  ASSERT_TRUE(sync.Send(hislip::encode(hislip::kDataEnd, 0, hislip::kFirstMessageId, query)));
  BlockAnswer over_hislip(kSize);
  for (bool end = false; !end;) {
    const auto message = sync.Receive(kReplyDeadline);
    ASSERT_TRUE(message);
    over_hislip.Take(Text(*message));
    end = message->type == hislip::kDataEnd;
    if (!end) {
      EXPECT_LT(ResidentKiB(pid) - idle, kMaxGrowthKiB) << "HiSLIP";
    }
  }
  EXPECT_TRUE(over_hislip.Right()) << "HiSLIP";

  RawSocket raw;
  ASSERT_TRUE(raw.Connect(sim.socket_port()));
  ASSERT_TRUE(raw.Send(query + "\n"));
  BlockAnswer over_socket(kSize);
  over_socket.Take(raw.ReadSome(kReadSize));
  EXPECT_LT(ResidentKiB(pid) - idle, kMaxGrowthKiB) << "socket, its answer unread";
  while (!over_socket.Whole()) {
    const std::string bytes = raw.ReadSome(kReadSize);
    ASSERT_FALSE(bytes.empty());
    over_socket.Take(bytes);
  }
  EXPECT_TRUE(over_socket.Right()) << "socket";
  ASSERT_TRUE(raw.Send("*OPC?\n"));
  EXPECT_EQ(raw.ReadLine(), "1\n") << "the socket goes on after it";
  EXPECT_EQ(sim.Stop().exit_status, 0);
}

// A long read's reply is sent as it is made, in pieces: it arrives whole,
// with its XDR padding, and the calls sent behind it before it was read are
// answered after it, in order.
TEST(SimProcess, LongVxi11ReadsStreamAndCallsBehindThemWait) {
  constexpr size_t kBlock = 10u << 20;
  // Odd, so each long reply ends in padding; more than the sockets buffer
  // while the client does not read, so the reply waits in the middle.
  constexpr uint32_t kLongRead = (4u << 20) + 1;
  Sim sim;
  ASSERT_TRUE(sim.Start({}, WithoutQuarantine()));
  Session core;
  ASSERT_TRUE(core.Open(sim.port()));
  ASSERT_EQ(core.Write("TEST:BLOC? " + std::to_string(kBlock)), vxi11::kErrNone);
  const uint32_t first_xid = core.NextXid();
  std::vector<uint8_t> batch;
  const auto add = [&batch](const std::vector<uint8_t>& call) {
    const std::vector<uint8_t> record = oncrpc::frame_record(call);
    batch.insert(batch.end(), record.begin(), record.end());
  };
  add(read_call(first_xid, core.link(), kLongRead, kDefaultIoTimeoutMs));
  add(generic_call(first_xid + 1, vxi11::kProcDeviceReadStb, core.link()));
  add(read_call(first_xid + 2, core.link(), kLongRead, kDefaultIoTimeoutMs));
  add(read_call(first_xid + 3, core.link(), kLongRead, kDefaultIoTimeoutMs));
  ASSERT_TRUE(core.peer().SendBytes(batch));

  BlockAnswer answer(kBlock);
  std::vector<int32_t> reasons;
  for (uint32_t xid = first_xid; xid < first_xid + 4; ++xid) {
    const std::optional<std::vector<uint8_t>> record = core.peer().ReceiveRecord();
    ASSERT_TRUE(record) << "xid " << xid;
    oncrpc::Reply reply;
    ASSERT_EQ(oncrpc::decode_reply(record->data(), record->size(), reply), oncrpc::DecodeStatus::kOk);
    EXPECT_EQ(reply.xid, xid);
    if (xid == first_xid + 1) {
      const std::optional<StbReply> stb = parse_stb_reply(*record);
      ASSERT_TRUE(stb && stb->error == vxi11::kErrNone);
      continue;
    }
    const std::optional<ReadReply> read = parse_read_reply(*record);
    ASSERT_TRUE(read && read->error == vxi11::kErrNone) << "xid " << xid;
    // The record holds the data and its padding, and nothing more.
    EXPECT_EQ(reply.results_size % 4, 0u);
    EXPECT_EQ(reply.results_size, 12 + read->data.size() + oncrpc::xdr_padding(read->data.size()));
    answer.Take(read->data);
    reasons.push_back(read->reason);
  }
  EXPECT_TRUE(answer.Right());
  EXPECT_EQ(reasons, (std::vector<int32_t>{vxi11::kReasonRequestCount, vxi11::kReasonRequestCount,
                                           vxi11::kReasonEnd}));
  EXPECT_EQ(core.Query("*OPC?"), "1\n") << "the link goes on after them";
  EXPECT_EQ(sim.Stop().exit_status, 0);
}

// Each session keeps within its own bounds (one message gathered, one
// reply); together they may not pass the cap on all that is held.
TEST(SimProcess, BytesHeldForAllClientsHaveACap) {
  // Sessions each gathering the largest message the simulator takes.
  constexpr int kHoarders = 40;
  constexpr size_t kHeld = (1u << 20) - hislip::kHeaderSize;
  constexpr int kFit = static_cast<int>(sim::Server::kMaxBufferedTotal / kHeld);
  // A message the simulator does not know, answered on the same channel:
  // once its Error comes, the data before it has been taken in.
  constexpr uint8_t kVendorMessage = hislip::kFirstVendorSpecific;
  // What they leave behind once gone: a fraction of what they held.
  constexpr long kMaxLeftKiB = 2 * 1024;
  Sim sim;
  ASSERT_TRUE(sim.Start({"--listen", "127.0.0.1"}, WithoutQuarantine()));
  const pid_t pid = sim.process().pid();
  HislipClient sync;
  HislipClient async;
  ASSERT_TRUE(OpenHislip(sim.hislip_port(), sync, async));
  const size_t descriptors = OpenDescriptors(pid).size();
  const long before = ResidentKiB(pid);
  std::vector<std::unique_ptr<HislipClient>> peers;
  for (int i = 0; i < kHoarders; ++i) {
    auto hoarder_sync = std::make_unique<HislipClient>();
    auto hoarder_async = std::make_unique<HislipClient>();
    ASSERT_TRUE(OpenHislip(sim.hislip_port(), *hoarder_sync, *hoarder_async)) << i;
    ASSERT_TRUE(hoarder_sync->Send(
        hislip::encode(hislip::kData, 0, hislip::kFirstMessageId, std::string(kHeld, ' '))));
    ASSERT_TRUE(hoarder_sync->Send(hislip::encode(kVendorMessage, 0, 0)));
    ASSERT_TRUE(hoarder_sync->Receive(kReplyDeadline)) << i;
    peers.push_back(std::move(hoarder_sync));
    peers.push_back(std::move(hoarder_async));
  }
  // The well-behaved session, holding nothing, is served throughout.
  ASSERT_TRUE(sync.Send(hislip::encode(hislip::kDataEnd, 0, hislip::kFirstMessageId, "*OPC?")));
  const auto reply = sync.Receive(kReplyDeadline);
  ASSERT_TRUE(reply);
  EXPECT_EQ(std::string(reply->payload.begin(), reply->payload.end()), "1\n");
  // The asynchronous channel of a session refused has had its FatalError.
  int refused = 0;
  HislipClient* survivor = nullptr;
  for (size_t i = 0; i < peers.size(); i += 2) {
    const auto fatal = peers[i + 1]->Receive(0ms);
    if (fatal && fatal->type == hislip::kFatalError) {
      EXPECT_EQ(fatal->control, hislip::kFatalUnidentified);
      ++refused;
    } else {
      survivor = peers[i].get();
    }
  }
  EXPECT_GE(refused, kHoarders - kFit);
  EXPECT_LE(refused, kHoarders / 2) << "refused more than the cap asks for";
  // Those left finish their messages as any client would.
  ASSERT_NE(survivor, nullptr);
  ASSERT_TRUE(survivor->Send(hislip::encode(
      hislip::kDataEnd, 0, hislip::next_message_id(hislip::kFirstMessageId), "*OPC?")));
  const auto finished = survivor->Receive(kReplyDeadline);
  ASSERT_TRUE(finished);
  EXPECT_EQ(std::string(finished->payload.begin(), finished->payload.end()), "1\n");

  // Their memory goes back once they leave.
  peers.clear();
  ASSERT_TRUE(WaitUntil([&] { return OpenDescriptors(pid).size() == descriptors; }, kLateness));
  ASSERT_TRUE(sync.Send(hislip::encode(hislip::kDataEnd, 0,
                                       hislip::next_message_id(hislip::kFirstMessageId), "*OPC?")));
  ASSERT_TRUE(sync.Receive(kReplyDeadline));
  const long left = ResidentKiB(pid) - before;
  EXPECT_LT(left, kMaxLeftKiB) << "from " << before << " KiB to " << before + left << " KiB";
}

// Sends calls on one link as fast as the connection takes them until
// destroyed. Against --no-read-reply they are reads that get no answer, so
// nothing comes back to slow the flood down and the simulator always has
// more to read.
class CallFlood {
 public:
  ::testing::AssertionResult Start(uint16_t port) {
    constexpr size_t kCallsPerSend = 1024;
    if (::testing::AssertionResult opened = session_.Open(port); !opened) return opened;
    std::vector<uint8_t> calls;
    for (size_t i = 0; i < kCallsPerSend; ++i) {
      const auto record = oncrpc::frame_record(read_call(session_.NextXid(), session_.link(), 1));
      calls.insert(calls.end(), record.begin(), record.end());
    }
    thread_ = std::thread([this, calls] { Run(calls); });
    return ::testing::AssertionSuccess();
  }
  ~CallFlood() {
    stop_ = true;
    session_.peer().Shutdown();
    if (thread_.joinable()) thread_.join();
  }
  // The socket's buffers were full once: the simulator reads slower than
  // the flood sends.
  bool ahead() const { return ahead_; }

 private:
  void Run(const std::vector<uint8_t>& calls) {
    constexpr int kRoomWaitMs = 100;
    // The stream of calls runs on through the buffer, so a partial send
    // leaves no record cut in two.
    size_t offset = 0;
    while (!stop_) {
      const ssize_t sent = ::send(session_.peer().fd(), calls.data() + offset,
                                  calls.size() - offset, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent > 0) {
        offset = (offset + static_cast<size_t>(sent)) % calls.size();
      } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        ahead_ = true;
        pollfd room{session_.peer().fd(), POLLOUT, 0};
        ::poll(&room, 1, kRoomWaitMs);
      } else {
        return;
      }
    }
  }

  Session session_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> ahead_{false};
  std::thread thread_;
};

TEST(SimProcess, StopSignalEndsItUnderLoad) {
  // The stop signal must end the simulator this soon whatever its clients
  // do; generous for sanitizer builds on a loaded machine.
  constexpr auto kStopBound = 3000ms;
  Sim sim;
  ASSERT_TRUE(sim.Start({"--no-read-reply"}));
  CallFlood flood;
  ASSERT_TRUE(flood.Start(sim.port()));
  ClientsAtTheLimit clients;
  ASSERT_TRUE(FillDescriptorTable(sim, 4, 4, clients));
  ASSERT_TRUE(WaitUntil([&] { return flood.ahead(); }, kLateness));
  const auto sent = Clock::now();
  ASSERT_EQ(::kill(sim.process().pid(), SIGTERM), 0);
  const testproc::Outcome end = sim.process().Wait(kStopBound);
  EXPECT_TRUE(end.finished) << "still running " << since(sent).count() << " ms after SIGTERM";
  EXPECT_EQ(end.exit_status, 0);
}

class Portmapper : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testproc::InPrivateNetwork()) {
      GTEST_SKIP() << "port 111 needs a private network namespace";
    }
  }
};

TEST_F(Portmapper, AnswersOnTcpAndUdpAtEveryAddress) {
  Sim sim;
  ASSERT_TRUE(sim.Start({"--portmapper-port", "111"}));
  for (const char* address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    const auto tcp_call =
        getport_call(1, vxi11::kCoreProgram, vxi11::kVersion, portmap::kProtocolTcp);
    RpcTcpClient peer;
    ASSERT_TRUE(peer.Connect(address, portmap::kPort));
    EXPECT_EQ(parse_port_reply(peer.Call(tcp_call).value_or(std::vector<uint8_t>{})), sim.port());
    // The same connection takes further calls.
    EXPECT_EQ(
        parse_port_reply(peer.Call(getport_call(2, vxi11::kAbortProgram, 1, portmap::kProtocolTcp))
                             .value_or(std::vector<uint8_t>{})),
        0u);

    EXPECT_EQ(parse_port_reply(UdpExchange(address, portmap::kPort, tcp_call, kReplyDeadline)
                                   .value_or(std::vector<uint8_t>{})),
              sim.port());
    const auto version_3 =
        UdpExchange(address, portmap::kPort,
                    getport_call(3, vxi11::kCoreProgram, vxi11::kVersion, portmap::kProtocolTcp, 3),
                    kReplyDeadline);
    ASSERT_TRUE(version_3);
    const auto mismatch = parse_reply(*version_3);
    ASSERT_TRUE(mismatch);
    EXPECT_EQ(mismatch->header.status, oncrpc::kProgMismatch);
    EXPECT_EQ(mismatch->header.low_version, portmap::kVersion);
    EXPECT_EQ(mismatch->header.high_version, portmap::kVersion);
  }
}

TEST_F(Portmapper, DefaultPortsAre111And4880) {
  // Launched directly: Sim::Start would turn the portmapper off.
  testproc::SimLauncher sim;
  ASSERT_TRUE(sim.Start({"--listen", "127.0.0.1"}));
  const uint16_t core_port = sim.port();
  EXPECT_EQ(sim.hislip_port(), hislip::kPort);
  EXPECT_EQ(sim.socket_port(), 0u) << "no socket port unless asked or in echo mode";
  HislipClient sync;
  HislipClient async;
  EXPECT_TRUE(OpenHislip(hislip::kPort, sync, async));
  EXPECT_EQ(parse_port_reply(UdpExchange("127.0.0.1", portmap::kPort,
                                         getport_call(1, vxi11::kCoreProgram, vxi11::kVersion,
                                                      portmap::kProtocolTcp),
                                         kReplyDeadline)
                                 .value_or(std::vector<uint8_t>{})),
            core_port);
}

TEST_F(Portmapper, EchoModeServesTheSocketPort5025) {
  testproc::SimLauncher sim;
  ASSERT_TRUE(sim.Start({"--listen", "127.0.0.1", "--echo"}));
  EXPECT_EQ(sim.socket_port(), sim::kScpiRawPort);
  RawSocket raw;
  ASSERT_TRUE(raw.Connect(sim::kScpiRawPort));
  ASSERT_TRUE(raw.Send("RECEIVE\nx\nSEND\n"));
  EXPECT_EQ(raw.ReadLine(), "x\n");
}

TEST_F(Portmapper, SilentPortmapperTakesCallsAndNeverAnswers) {
  Sim sim;
  ASSERT_TRUE(sim.Start({"--portmapper-port", "111", "--silent-portmapper"}));
  const auto call = getport_call(1, vxi11::kCoreProgram, vxi11::kVersion, portmap::kProtocolTcp);
  RpcTcpClient peer;
  ASSERT_TRUE(peer.Connect("127.0.0.1", portmap::kPort));
  EXPECT_FALSE(peer.Call(call, kSilence));
  EXPECT_FALSE(UdpExchange("127.0.0.1", portmap::kPort, call, kSilence));
  Session core;
  ASSERT_TRUE(core.Open(sim.port()));
  EXPECT_EQ(core.Query("*OPC?"), "1\n");
}

}  // namespace
}  // namespace simtest
