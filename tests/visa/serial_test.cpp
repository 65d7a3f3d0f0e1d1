// ASRL resources through the exported functions: the names, the attributes
// read back and the pseudo-terminal's termios matching them, END on the
// wire both ways, viFlush on the driver's queue, a last write that outlives
// the close, exclusive access between
// two processes (a killed holder included), and every wait bounded (a
// silent port, a streaming one, one that goes away, paths that are no
// serial port). The port is a pseudo-terminal this test holds the master
// side of, or the simulator's (--serial) where an instrument must answer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "sim_launcher.h"
#include "test_timing.h"
#include "visa/include/visa.h"

namespace {

using visa_test::kSlack;
using visa_test::Millis;
using visa_test::since;

constexpr ViUInt32 kShortTimeoutMs = 300;
// How long the test waits for bytes the other side has sent.
constexpr Millis kArrivalDeadline{5000};

// A pseudo-terminal whose slave side the library opens as a serial port;
// the test reads and writes the master side.
class TestPty {
 public:
  TestPty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    const char* name = ::ptsname(master_);
    if (name != nullptr) slave_path_ = name;
  }
  ~TestPty() { Hangup(); }

  const std::string& slave_path() const { return slave_path_; }
  std::string Resource() const { return "ASRL" + slave_path_ + "::INSTR"; }
  int master() const { return master_; }

  void Send(const std::string& bytes) {
    ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Exactly count bytes, or what came before the deadline.
  std::string Receive(size_t count) {
    std::string got;
    const auto until = std::chrono::steady_clock::now() + kArrivalDeadline;
    while (got.size() < count && std::chrono::steady_clock::now() < until) {
      pollfd fd{master_, POLLIN, 0};
      if (::poll(&fd, 1, 50) <= 0) continue;
      char buffer[256];
      const ssize_t n = ::read(master_, buffer, std::min(sizeof buffer, count - got.size()));
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
    }
    return got;
  }
  // Nothing more arrives within a short wait.
  bool Quiet() {
    pollfd fd{master_, POLLIN, 0};
    return ::poll(&fd, 1, static_cast<int>(kShortTimeoutMs)) == 0;
  }
  // The serial side's termios, as the master sees it.
  termios Modes() const {
    termios modes{};
    ::tcgetattr(master_, &modes);
    return modes;
  }
  // The device goes away: the slave side reads as hung up.
  void Hangup() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }

 private:
  int master_ = -1;
  std::string slave_path_;
};

class SerialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(pty_.slave_path().empty());
    ASSERT_EQ(viOpenDefaultRM(&rm_), VI_SUCCESS);
  }
  void TearDown() override {
    if (rm_ != VI_NULL) viClose(rm_);
  }
  ViSession Open() {
    ViSession vi = VI_NULL;
    EXPECT_EQ(viOpen(rm_, pty_.Resource().c_str(), VI_NO_LOCK, 0, &vi), VI_SUCCESS);
    return vi;
  }
  static ViStatus Write(ViSession vi, const std::string& text) {
    return viWrite(vi, reinterpret_cast<ViConstBuf>(text.data()),
                   static_cast<ViUInt32>(text.size()), nullptr);
  }
  static ViStatus Read(ViSession vi, std::string& text, ViUInt32 count = 256) {
    std::vector<ViByte> buffer(count);
    ViUInt32 got = 0;
    const ViStatus status = viRead(vi, buffer.data(), count, &got);
    text.assign(reinterpret_cast<const char*>(buffer.data()), got);
    return status;
  }
  static int64_t Get(ViSession vi, ViAttr attribute) {
    // Wide enough for every ASRL attribute; the 16-bit states are signed.
    union {
      ViUInt32 u32;
      ViInt16 i16;
      ViUInt16 u16;
      ViUInt8 u8;
    } value{};
    EXPECT_EQ(viGetAttribute(vi, attribute, &value), VI_SUCCESS) << std::hex << attribute;
    switch (attribute) {
      case VI_ATTR_ASRL_BAUD:
      case VI_ATTR_ASRL_AVAIL_NUM:
        return value.u32;
      case VI_ATTR_ASRL_REPLACE_CHAR:
      case VI_ATTR_ASRL_XON_CHAR:
      case VI_ATTR_ASRL_XOFF_CHAR:
        return value.u8;
      case VI_ATTR_ASRL_BREAK_LEN:
      case VI_ATTR_ASRL_BREAK_STATE:
      case VI_ATTR_ASRL_CTS_STATE:
      case VI_ATTR_ASRL_DCD_STATE:
      case VI_ATTR_ASRL_DSR_STATE:
      case VI_ATTR_ASRL_RI_STATE:
      case VI_ATTR_ASRL_DTR_STATE:
      case VI_ATTR_ASRL_RTS_STATE:
        return value.i16;
      default:
        return value.u16;
    }
  }

  TestPty pty_;
  ViSession rm_ = VI_NULL;
};

TEST_F(SerialTest, NamesParseToTheirCanonicalForm) {
  struct Case {
    const char* name;
    ViStatus status;
    const char* canonical;
    ViUInt16 number;
  };
  const Case cases[] = {
      {"ASRL1::INSTR", VI_SUCCESS, "ASRL1::INSTR", 1},
      {"asrl12", VI_ERROR_INV_RSRC_NAME, "", 0},  // no "::" at all
      {"asrl12::instr", VI_SUCCESS, "ASRL12::INSTR", 12},
      {"ASRL/dev/ttyUSB0::INSTR", VI_SUCCESS, "ASRL/dev/ttyUSB0::INSTR", 0},
      {"asrl/dev/serial/by-id/usb-Vendor_Box_01-if00", VI_SUCCESS,
       "ASRL/dev/serial/by-id/usb-Vendor_Box_01-if00::INSTR", 0},
      {"ASRL1::2::INSTR", VI_ERROR_INV_RSRC_NAME, "", 0},
      {"ASRL/dev/ttyS0::SOCKET", VI_ERROR_INV_RSRC_NAME, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ViUInt16 type = 0;
    ViUInt16 number = 0;
    ViChar resource_class[VI_FIND_BUFLEN] = {};
    ViChar canonical[VI_FIND_BUFLEN] = {};
    ViChar alias[VI_FIND_BUFLEN] = {};
    ASSERT_EQ(viParseRsrcEx(rm_, c.name, &type, &number, resource_class, canonical, alias),
              c.status);
    if (c.status != VI_SUCCESS) continue;
    EXPECT_EQ(type, VI_INTF_ASRL);
    EXPECT_EQ(number, c.number);
    EXPECT_STREQ(resource_class, "INSTR");
    EXPECT_STREQ(canonical, c.canonical);
  }
}

TEST_F(SerialTest, AttributesStartAtTheDefaultsAndSetTheLine) {
  const ViSession vi = Open();
  const std::pair<ViAttr, int64_t> defaults[] = {
      {VI_ATTR_ASRL_BAUD, 9600},
      {VI_ATTR_ASRL_DATA_BITS, 8},
      {VI_ATTR_ASRL_PARITY, VI_ASRL_PAR_NONE},
      {VI_ATTR_ASRL_STOP_BITS, VI_ASRL_STOP_ONE},
      {VI_ATTR_ASRL_FLOW_CNTRL, VI_ASRL_FLOW_NONE},
      {VI_ATTR_ASRL_END_IN, VI_ASRL_END_TERMCHAR},
      {VI_ATTR_ASRL_END_OUT, VI_ASRL_END_NONE},
      {VI_ATTR_ASRL_BREAK_LEN, 250},
      {VI_ATTR_ASRL_BREAK_STATE, VI_STATE_UNASSERTED},
      {VI_ATTR_ASRL_DISCARD_NULL, VI_FALSE},
      {VI_ATTR_ASRL_REPLACE_CHAR, 0},
      {VI_ATTR_ASRL_XON_CHAR, 0x11},
      {VI_ATTR_ASRL_XOFF_CHAR, 0x13},
      {VI_ATTR_ASRL_AVAIL_NUM, 0},
      // A pseudo-terminal has no modem lines to tell.
      {VI_ATTR_ASRL_CTS_STATE, VI_STATE_UNKNOWN},
      {VI_ATTR_ASRL_DTR_STATE, VI_STATE_UNKNOWN},
  };
  for (const auto& [attribute, value] : defaults) {
    EXPECT_EQ(Get(vi, attribute), value) << std::hex << attribute;
  }
  // Raw: no echo, no line editing, no translation of line ends.
  termios modes = pty_.Modes();
  EXPECT_EQ(modes.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
  EXPECT_EQ(modes.c_iflag & (ICRNL | INLCR | IGNCR | IXON | IXOFF), 0u);
  EXPECT_EQ(modes.c_oflag & OPOST, 0u);
  EXPECT_EQ(modes.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS), static_cast<tcflag_t>(CS8));
  EXPECT_EQ(cfgetospeed(&modes), static_cast<speed_t>(B9600));

  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_ASRL_BAUD, 19200), VI_SUCCESS);
  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_ASRL_STOP_BITS, VI_ASRL_STOP_TWO), VI_SUCCESS);
  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_ASRL_FLOW_CNTRL, VI_ASRL_FLOW_XON_XOFF | VI_ASRL_FLOW_RTS_CTS),
            VI_SUCCESS);
  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_ASRL_XON_CHAR, 0x01), VI_SUCCESS);
  modes = pty_.Modes();
  EXPECT_EQ(cfgetospeed(&modes), static_cast<speed_t>(B19200));
  EXPECT_EQ(modes.c_cflag & (CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS),
            static_cast<tcflag_t>(CS8 | CSTOPB | CRTSCTS));
  EXPECT_EQ(modes.c_iflag & (IXON | IXOFF), static_cast<tcflag_t>(IXON | IXOFF));
  EXPECT_EQ(modes.c_cc[VSTART], 0x01);
  EXPECT_EQ(Get(vi, VI_ATTR_ASRL_BAUD), 19200);
  EXPECT_EQ(Get(vi, VI_ATTR_ASRL_STOP_BITS), VI_ASRL_STOP_TWO);
  EXPECT_EQ(Get(vi, VI_ATTR_ASRL_FLOW_CNTRL), VI_ASRL_FLOW_XON_XOFF | VI_ASRL_FLOW_RTS_CTS);

  const std::pair<ViAttr, ViAttrState> refused[] = {
      // A pseudo-terminal's driver keeps eight data bits and no parity,
      // and says so when the settings are read back.
      {VI_ATTR_ASRL_DATA_BITS, 7},
      {VI_ATTR_ASRL_PARITY, VI_ASRL_PAR_EVEN},
      {VI_ATTR_ASRL_BAUD, 0},
      {VI_ATTR_ASRL_DATA_BITS, 9},
      {VI_ATTR_ASRL_PARITY, 5},
      {VI_ATTR_ASRL_STOP_BITS, 12},
      {VI_ATTR_ASRL_FLOW_CNTRL, 8},
      {VI_ATTR_ASRL_END_IN, VI_ASRL_END_BREAK},
      {VI_ATTR_ASRL_END_OUT, 4},
      {VI_ATTR_ASRL_BREAK_LEN, 0},
      {VI_ATTR_ASRL_BREAK_LEN, 501},
  };
  for (const auto& [attribute, value] : refused) {
    EXPECT_EQ(viSetAttribute(vi, attribute, value), VI_ERROR_NSUP_ATTR_STATE)
        << std::hex << attribute;
  }
  EXPECT_EQ(viSetAttribute(vi, VI_ATTR_ASRL_CTS_STATE, VI_STATE_ASSERTED), VI_ERROR_ATTR_READONLY);
  // What was refused changed nothing.
  EXPECT_EQ(Get(vi, VI_ATTR_ASRL_DATA_BITS), 8);
  EXPECT_EQ(Get(vi, VI_ATTR_ASRL_PARITY), VI_ASRL_PAR_NONE);
  EXPECT_EQ(Get(vi, VI_ATTR_ASRL_BAUD), 19200);
  EXPECT_EQ(Get(vi, VI_ATTR_ASRL_BREAK_LEN), 250);
  modes = pty_.Modes();
  EXPECT_EQ(cfgetospeed(&modes), static_cast<speed_t>(B19200));
  EXPECT_EQ(viClose(vi), VI_SUCCESS);
}

TEST_F(SerialTest, EndModesOnTheWire) {
  const ViSession vi = Open();
  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, kShortTimeoutMs), VI_SUCCESS);
  // Out: nothing added by default, the termination character, or the last
  // data bit of the last byte set (and every other byte's cleared).
  ASSERT_EQ(Write(vi, "AB"), VI_SUCCESS);
  EXPECT_EQ(pty_.Receive(2), "AB");
  EXPECT_TRUE(pty_.Quiet());
  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_ASRL_END_OUT, VI_ASRL_END_TERMCHAR), VI_SUCCESS);
  ASSERT_EQ(Write(vi, "AB"), VI_SUCCESS);
  EXPECT_EQ(pty_.Receive(3), "AB\n");
  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TERMCHAR, '\r'), VI_SUCCESS);
  ASSERT_EQ(Write(vi, "AB"), VI_SUCCESS);
  EXPECT_EQ(pty_.Receive(3), "AB\r");
  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_SEND_END_EN, VI_FALSE), VI_SUCCESS);
  ASSERT_EQ(Write(vi, "AB"), VI_SUCCESS);
  EXPECT_EQ(pty_.Receive(2), "AB");
  EXPECT_TRUE(pty_.Quiet());
  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_SEND_END_EN, VI_TRUE), VI_SUCCESS);
  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_ASRL_END_OUT, VI_ASRL_END_LAST_BIT), VI_SUCCESS);
  ASSERT_EQ(Write(vi, "A\xC2"), VI_SUCCESS);
  EXPECT_EQ(pty_.Receive(2), "A\xC2");
  ASSERT_EQ(Write(vi, "\xC1" "B"), VI_SUCCESS);
  EXPECT_EQ(pty_.Receive(2), "A\xC2");

  // In: the termination character ends a read by default, and what came
  // after it waits for the next.
  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TERMCHAR, '\n'), VI_SUCCESS);
  pty_.Send("one\ntwo\nthr");
  std::string text;
  EXPECT_EQ(Read(vi, text), VI_SUCCESS);
  EXPECT_EQ(text, "one\n");
  EXPECT_EQ(Read(vi, text), VI_SUCCESS);
  EXPECT_EQ(text, "two\n");
  EXPECT_EQ(Read(vi, text), VI_ERROR_TMO);
  EXPECT_EQ(text, "thr");
  // The last data bit, or nothing but the count.
  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_ASRL_END_IN, VI_ASRL_END_LAST_BIT), VI_SUCCESS);
  pty_.Send("ab\n\xE3z");
  EXPECT_EQ(Read(vi, text), VI_SUCCESS);
  EXPECT_EQ(text, "ab\n\xE3");
  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_ASRL_END_IN, VI_ASRL_END_NONE), VI_SUCCESS);
  pty_.Send("y\n\xE3x");
  EXPECT_EQ(Read(vi, text, 5), VI_SUCCESS_MAX_CNT);
  EXPECT_EQ(text, "zy\n\xE3x");
  EXPECT_EQ(viClose(vi), VI_SUCCESS);
}

TEST_F(SerialTest, FlushDiscardsWhatTheDriverHolds) {
  const ViSession vi = Open();
  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, kShortTimeoutMs), VI_SUCCESS);
  pty_.Send("stale\n");
  const auto until = std::chrono::steady_clock::now() + kArrivalDeadline;
  while (Get(vi, VI_ATTR_ASRL_AVAIL_NUM) < 6 && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  ASSERT_EQ(Get(vi, VI_ATTR_ASRL_AVAIL_NUM), 6);
  ASSERT_EQ(viFlush(vi, VI_IO_IN_BUF_DISCARD), VI_SUCCESS);
  EXPECT_EQ(Get(vi, VI_ATTR_ASRL_AVAIL_NUM), 0);
  std::string text;
  EXPECT_EQ(Read(vi, text), VI_ERROR_TMO);
  EXPECT_EQ(text, "");
  // The output queue: sent out, or dropped; either way nothing waits.
  EXPECT_EQ(viFlush(vi, VI_IO_OUT_BUF), VI_SUCCESS);
  EXPECT_EQ(viFlush(vi, VI_IO_OUT_BUF_DISCARD), VI_SUCCESS);
  EXPECT_EQ(viClose(vi), VI_SUCCESS);
}

TEST_F(SerialTest, ClearSendsClsWithTheStringsProtocol) {
  const ViSession vi = Open();
  pty_.Send("left over\n");
  // A break, which a pseudo-terminal cannot carry: nothing arrives.
  ASSERT_EQ(viClear(vi), VI_SUCCESS);
  EXPECT_TRUE(pty_.Quiet());
  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_IO_PROT, VI_PROT_4882_STRS), VI_SUCCESS);
  ASSERT_EQ(viClear(vi), VI_SUCCESS);
  EXPECT_EQ(pty_.Receive(5), "*CLS\n");
  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, kShortTimeoutMs), VI_SUCCESS);
  std::string text;
  EXPECT_EQ(Read(vi, text), VI_ERROR_TMO) << "the clear dropped what had come in";
  EXPECT_EQ(viClose(vi), VI_SUCCESS);
}

TEST_F(SerialTest, WhatWasWrittenArrivesAfterTheClose) {
  // The tool closes right after its last command; the other side reads it
  // afterwards.
  const ViSession vi = Open();
  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_ASRL_END_OUT, VI_ASRL_END_TERMCHAR), VI_SUCCESS);
  ASSERT_EQ(Write(vi, "DISP:MENU:KEY:SEL 'TRM_Panel.bat'"), VI_SUCCESS);
  ASSERT_EQ(viClose(vi), VI_SUCCESS);
  EXPECT_EQ(pty_.Receive(34), "DISP:MENU:KEY:SEL 'TRM_Panel.bat'\n");
}

// Whether a child process can open the port now: its viOpen's status.
ViStatus OpenFromAnotherProcess(const std::string& resource) {
  const pid_t child = ::fork();
  if (child == 0) {
    ViSession rm = VI_NULL;
    ViSession vi = VI_NULL;
    if (viOpenDefaultRM(&rm) != VI_SUCCESS) ::_exit(2);
    const ViStatus status = viOpen(rm, resource.c_str(), VI_NO_LOCK, 0, &vi);
    ::_exit(status == VI_SUCCESS ? 0 : status == VI_ERROR_RSRC_BUSY ? 1 : 2);
  }
  int wait_status = 0;
  if (child < 0 || ::waitpid(child, &wait_status, 0) != child || !WIFEXITED(wait_status)) {
    return VI_ERROR_SYSTEM_ERROR;
  }
  switch (WEXITSTATUS(wait_status)) {
    case 0:
      return VI_SUCCESS;
    case 1:
      return VI_ERROR_RSRC_BUSY;
    default:
      return VI_ERROR_SYSTEM_ERROR;
  }
}

TEST_F(SerialTest, OneProgramAtATimeRootIncluded) {
  // The test runs as root, whom the exclusive open alone does not stop.
  const ViSession vi = Open();
  EXPECT_EQ(OpenFromAnotherProcess(pty_.Resource()), VI_ERROR_RSRC_BUSY);
  ViSession second = VI_NULL;
  EXPECT_EQ(viOpen(rm_, pty_.Resource().c_str(), VI_NO_LOCK, 0, &second), VI_ERROR_RSRC_BUSY);
  ASSERT_EQ(viClose(vi), VI_SUCCESS);
  EXPECT_EQ(OpenFromAnotherProcess(pty_.Resource()), VI_SUCCESS);

  // A holder killed with the port open leaves it free.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    ViSession rm = VI_NULL;
    ViSession held = VI_NULL;
    if (viOpenDefaultRM(&rm) != VI_SUCCESS ||
        viOpen(rm, pty_.Resource().c_str(), VI_NO_LOCK, 0, &held) != VI_SUCCESS) {
      ::_exit(1);
    }
    const char byte = 'h';
    [[maybe_unused]] const ssize_t told = ::write(ready[1], &byte, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the holder could not open the port";
  ::close(ready[0]);
  ViSession refused = VI_NULL;
  EXPECT_EQ(viOpen(rm_, pty_.Resource().c_str(), VI_NO_LOCK, 0, &refused), VI_ERROR_RSRC_BUSY);
  ::kill(holder, SIGKILL);
  ASSERT_EQ(::waitpid(holder, nullptr, 0), holder);
  ViSession after = VI_NULL;
  EXPECT_EQ(viOpen(rm_, pty_.Resource().c_str(), VI_NO_LOCK, 0, &after), VI_SUCCESS);
}

TEST_F(SerialTest, EveryWaitIsBounded) {
  const ViSession vi = Open();
  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, kShortTimeoutMs), VI_SUCCESS);
  const Millis bound = Millis(kShortTimeoutMs) + kSlack;

  // Nothing answers.
  std::string text;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Read(vi, text), VI_ERROR_TMO);
  EXPECT_LT(since(start), bound);

  // Bytes stream without end and never the termination character.
  std::atomic<bool> streaming{true};
  std::thread stream([this, &streaming] {
    const std::string chunk(64, 'x');
    while (streaming) {
      pollfd fd{pty_.master(), POLLOUT, 0};
      if (::poll(&fd, 1, 50) > 0) {
        [[maybe_unused]] const ssize_t n = ::write(pty_.master(), chunk.data(), chunk.size());
      }
    }
  });
  start = std::chrono::steady_clock::now();
  const ViStatus streamed = Read(vi, text, 1u << 24);
  EXPECT_LT(since(start), bound);
  EXPECT_EQ(streamed, VI_ERROR_TMO);
  EXPECT_GT(text.size(), 0u);
  streaming = false;
  stream.join();

  // The device goes away while a read waits (or just before it begins).
  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, 10000), VI_SUCCESS);
  ViStatus gone = VI_SUCCESS;
  start = std::chrono::steady_clock::now();
  std::thread reader([&] { gone = Read(vi, text); });
  pty_.Hangup();
  reader.join();
  EXPECT_LT(since(start), Millis(kShortTimeoutMs) + kSlack);
  EXPECT_EQ(gone, VI_ERROR_CONN_LOST);
  EXPECT_EQ(Write(vi, "*IDN?"), VI_ERROR_CONN_LOST);
  EXPECT_EQ(viClose(vi), VI_SUCCESS);
}

TEST_F(SerialTest, WhatIsNoSerialPortIsNotFoundAtOnce) {
  testproc::TempDir dir;
  ASSERT_TRUE(testproc::WriteFile(dir / "file", "not a port\n"));
  const std::string paths[] = {"/dev/null", dir / "file", dir.path(), dir / "absent",
                               "/dev/ttyS999"};
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    const std::string resource = "ASRL" + path + "::INSTR";
    const auto start = std::chrono::steady_clock::now();
    ViSession vi = VI_NULL;
    EXPECT_EQ(viOpen(rm_, resource.c_str(), VI_NO_LOCK, 0, &vi), VI_ERROR_RSRC_NFOUND);
    EXPECT_LT(since(start), kSlack);
  }
}

// The simulator's port: an instrument that answers.
TEST(SerialSimTest, StatusByteByStbQuery) {
  testproc::TempDir dir;
  const std::string link = dir / "port";
  testproc::SimLauncher sim;
  ASSERT_TRUE(sim.Start({"--port", "0", "--portmapper-port", "0", "--hislip-port", "0",
                         "--serial", link, "--log", dir / "log"}));
  ViSession rm = VI_NULL;
  ASSERT_EQ(viOpenDefaultRM(&rm), VI_SUCCESS);
  ViSession vi = VI_NULL;
  ASSERT_EQ(viOpen(rm, ("ASRL" + link + "::INSTR").c_str(), VI_NO_LOCK, 0, &vi), VI_SUCCESS);
  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_ASRL_END_OUT, VI_ASRL_END_TERMCHAR), VI_SUCCESS);
  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_IO_PROT, VI_PROT_4882_STRS), VI_SUCCESS);
  ViUInt16 status_byte = 0xFFFF;
  EXPECT_EQ(viReadSTB(vi, &status_byte), VI_SUCCESS);
  EXPECT_EQ(status_byte, 0);
  EXPECT_EQ(viClose(vi), VI_SUCCESS);
  EXPECT_EQ(viClose(rm), VI_SUCCESS);
  EXPECT_TRUE(sim.StopCleanly());
  EXPECT_EQ(testproc::ReadFile(dir / "log"), "*STB?\\x0a\n");
  EXPECT_NE(::access(link.c_str(), F_OK), 0) << "the simulator left its link behind";
}

}  // namespace
