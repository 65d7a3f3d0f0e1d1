// The exported functions against a scripted VXI-11 server in this process.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "hostile_vxi11_server.h"
#include "proto/vxi11.h"
#include "visa/links/link.h"
#include "test_timing.h"
#include "visa/api/visa_abi.h"
#include "visa/links/transports.h"
#include "visa/links/vxi11/vxi11_link.h"

namespace {

using visa_test::Call;
using visa_test::HostileVxi11Server;
using visa_test::Peer;
using visa_test::kSlack;
using visa_test::Millis;
using visa_test::since;

class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(viOpenDefaultRM(&rm_), VI_SUCCESS); }
  void TearDown() override {
    if (rm_ != VI_NULL) viClose(rm_);
  }

  ViSession open(const std::string& resource) {
    ViSession vi = VI_NULL;
    EXPECT_EQ(viOpen(rm_, resource.c_str(), VI_NULL, 0, &vi), VI_SUCCESS) << resource;
    return vi;
  }
  ViStatus write(ViSession vi, const std::string& text, ViUInt32* count = nullptr) {
    return viWrite(vi, reinterpret_cast<ViConstBuf>(text.data()), static_cast<ViUInt32>(text.size()),
                   count);
  }

  ViSession rm_ = VI_NULL;
};

TEST_F(LibraryTest, WritesAndReadsBack) {
  HostileVxi11Server device;
  const ViSession vi = open(device.resource());
  ViUInt32 count = 0;
  ASSERT_EQ(write(vi, "*IDN?\n", &count), VI_SUCCESS);
  EXPECT_EQ(count, 6u);
  char buffer[64] = {};
  ASSERT_EQ(viRead(vi, reinterpret_cast<ViBuf>(buffer), sizeof buffer, &count), VI_SUCCESS);
  EXPECT_EQ(std::string(buffer, count), "*IDN?\n");
  EXPECT_EQ(device.linked_device(), "inst0");
  // The session timeout is what the device is told to wait.
  ASSERT_EQ(device.writes().size(), 1u);
  EXPECT_EQ(device.writes()[0].io_timeout, visa::kDefaultTimeoutMs);
  EXPECT_EQ(device.writes()[0].flags & vxi11::kFlagEnd, vxi11::kFlagEnd);
  ASSERT_EQ(device.reads().size(), 1u);
  EXPECT_EQ(device.reads()[0].request_size, sizeof buffer);
  EXPECT_EQ(device.reads()[0].flags & vxi11::kFlagTermCharSet, 0u);
  EXPECT_EQ(viClose(vi), VI_SUCCESS);
  EXPECT_EQ(device.destroyed_links(), 1);
}

TEST_F(LibraryTest, NamesAreCaseInsensitiveAndCarryTheDeviceName) {
  HostileVxi11Server device;
  const std::string port = std::to_string(device.port());
  const ViSession vi = open("tcpip0::127.0.0.1," + port + "::inst3::instr");
  EXPECT_NE(vi, VI_NULL);
  EXPECT_EQ(device.linked_device(), "inst3");
  ViSession other = VI_NULL;
  EXPECT_EQ(viOpen(rm_, ("TCPIP::127.0.0.1," + port + "::nosuch::INSTR").c_str(), VI_NULL, 0,
                   &other),
            VI_ERROR_RSRC_NFOUND);
  EXPECT_EQ(other, VI_NULL);
}

TEST_F(LibraryTest, ExclusiveLockIsAskedForWithTheOpenTimeout) {
  HostileVxi11Server device;
  ViSession vi = VI_NULL;
  ASSERT_EQ(viOpen(rm_, device.resource().c_str(), VI_NULL, 0, &vi), VI_SUCCESS);
  EXPECT_EQ(device.lock_timeout_asked(), -1);
  ASSERT_EQ(viOpen(rm_, device.resource().c_str(), VI_EXCLUSIVE_LOCK, 1500, &vi), VI_SUCCESS);
  EXPECT_EQ(device.lock_timeout_asked(), 1500);
  ASSERT_EQ(viClose(vi), VI_SUCCESS);
  // The device is never asked to wait longer than the open does.
  ASSERT_EQ(viOpen(rm_, device.resource().c_str(), VI_EXCLUSIVE_LOCK, VI_TMO_INFINITE, &vi),
            VI_SUCCESS);
  EXPECT_EQ(device.lock_timeout_asked(), visa::kMaxLockWait.count());
}

TEST_F(LibraryTest, LockedOpenEndsAtTheOpenDeadlinePlusTheLockWait) {
  HostileVxi11Server device;
  device.set_hook(
      [](const Call& call, Peer&) { return call.header.procedure == vxi11::kProcCreateLink; });
  constexpr ViUInt32 kLockWaitMs = 500;
  const Millis bound = visa::kOpenDeadline + Millis(kLockWaitMs);
  const auto start = std::chrono::steady_clock::now();
  ViSession vi = VI_NULL;
  EXPECT_EQ(viOpen(rm_, device.resource().c_str(), VI_EXCLUSIVE_LOCK, kLockWaitMs, &vi),
            VI_ERROR_TMO);
  EXPECT_GE(since(start), bound);
  EXPECT_LT(since(start), bound + kSlack);
}

TEST_F(LibraryTest, ReachesAnIpv6Address) {
  HostileVxi11Server device(4096, "::1");
  const ViSession vi = open(device.resource());
  EXPECT_EQ(write(vi, "x\n"), VI_SUCCESS);
}

// localhost is 127.0.0.1 then ::1; nothing listens on the first here.
TEST_F(LibraryTest, TriesEachAddressOfAHostInTurn) {
  HostileVxi11Server device(4096, "::1");
  const ViSession vi = open("TCPIP::localhost," + std::to_string(device.port()) + "::INSTR");
  EXPECT_EQ(write(vi, "x\n"), VI_SUCCESS);
}

TEST_F(LibraryTest, OpenFailures) {
  struct Case {
    const char* resource;
    ViStatus expected;
  };
  const Case cases[] = {
      {"TCPIP::10.0.0.1,99999::INSTR", VI_ERROR_INV_RSRC_NAME},
      {"nonsense", VI_ERROR_INV_RSRC_NAME},
      {"GPIB0::12::INSTR", VI_ERROR_RSRC_NFOUND},
      {"TCPIP::127.0.0.1::5025::SOCKET", VI_ERROR_RSRC_NFOUND},
      {"USB::0x1234::0x5678::SN1::INSTR", VI_ERROR_RSRC_NFOUND},
      {"TCPIP::127.0.0.1::hislip0,1::INSTR", VI_ERROR_RSRC_NFOUND},
  };
  for (const auto& c : cases) {
    ViSession vi = 123;
    EXPECT_EQ(viOpen(rm_, c.resource, VI_NULL, 0, &vi), c.expected) << c.resource;
    EXPECT_EQ(vi, VI_NULL);
  }
  ViSession vi = VI_NULL;
  EXPECT_EQ(viOpen(rm_, "TCPIP::127.0.0.1::INSTR", VI_SHARED_LOCK | VI_EXCLUSIVE_LOCK, 0, &vi),
            VI_ERROR_INV_ACC_MODE);
  EXPECT_EQ(viOpen(rm_, "TCPIP::127.0.0.1::INSTR", 0x100, 0, &vi), VI_ERROR_INV_ACC_MODE);
  EXPECT_EQ(viOpen(rm_, nullptr, VI_NULL, 0, &vi), VI_ERROR_INV_PARAMETER);
  EXPECT_EQ(viOpen(rm_, "TCPIP::127.0.0.1::INSTR", VI_NULL, 0, nullptr), VI_ERROR_INV_PARAMETER);
  EXPECT_EQ(viOpen(rm_ + 1000, "TCPIP::127.0.0.1::INSTR", VI_NULL, 0, &vi), VI_ERROR_INV_OBJECT);
}

TEST_F(LibraryTest, RefusedConnectionFailsAtOnce) {
  const std::string resource =
      "TCPIP::127.0.0.1," + std::to_string(visa_test::closed_tcp_port()) + "::INSTR";
  const auto start = std::chrono::steady_clock::now();
  ViSession vi = VI_NULL;
  EXPECT_EQ(viOpen(rm_, resource.c_str(), VI_NULL, 0, &vi), VI_ERROR_RSRC_NFOUND);
  EXPECT_LT(since(start), kSlack);
}

TEST_F(LibraryTest, HandlesAndPointersAreChecked) {
  HostileVxi11Server device;
  const ViSession vi = open(device.resource());
  const ViSession unknown = vi + 1000;
  char buffer[8];
  ViUInt32 count = 99;
  EXPECT_EQ(viWrite(unknown, reinterpret_cast<ViConstBuf>("x"), 1, &count), VI_ERROR_INV_OBJECT);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(viRead(unknown, reinterpret_cast<ViBuf>(buffer), 8, nullptr), VI_ERROR_INV_OBJECT);
  EXPECT_EQ(viSetAttribute(unknown, VI_ATTR_TMO_VALUE, 100), VI_ERROR_INV_OBJECT);
  EXPECT_EQ(viClose(unknown), VI_ERROR_INV_OBJECT);
  EXPECT_EQ(viClose(VI_NULL), VI_WARN_NULL_OBJECT);
  EXPECT_EQ(viOpenDefaultRM(nullptr), VI_ERROR_INV_PARAMETER);

  EXPECT_EQ(viWrite(vi, nullptr, 1, nullptr), VI_ERROR_USER_BUF);
  EXPECT_EQ(viRead(vi, nullptr, 1, nullptr), VI_ERROR_USER_BUF);
  EXPECT_EQ(viRead(rm_, reinterpret_cast<ViBuf>(buffer), 8, nullptr), VI_ERROR_NSUP_OPER);

  EXPECT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE + 1, 100), VI_ERROR_NSUP_ATTR);
  EXPECT_EQ(viSetAttribute(rm_, VI_ATTR_TERMCHAR, 10), VI_ERROR_NSUP_ATTR);
  if (sizeof(ViAttrState) > 4) {
    EXPECT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, ViAttrState{VI_TMO_INFINITE} + 1),
              VI_ERROR_NSUP_ATTR_STATE);
  }

  // ret_count may be NULL.
  EXPECT_EQ(write(vi, "ab\n", nullptr), VI_SUCCESS);
  EXPECT_EQ(viRead(vi, reinterpret_cast<ViBuf>(buffer), 8, nullptr), VI_SUCCESS);

  EXPECT_EQ(viClose(vi), VI_SUCCESS);
  EXPECT_EQ(viClose(vi), VI_ERROR_INV_OBJECT);
}

TEST_F(LibraryTest, HislipNameNeverMakesAVxi11Link) {
  HostileVxi11Server device;
  ViSession vi = VI_NULL;
  const std::string resource =
      "TCPIP::127.0.0.1::hislip0," + std::to_string(device.port()) + "::INSTR";
  // HiSLIP's Initialize is no RPC call: the VXI-11 server hangs up, and no
  // link is ever asked for.
  EXPECT_EQ(viOpen(rm_, resource.c_str(), VI_NULL, 0, &vi), VI_ERROR_RSRC_NFOUND);
  EXPECT_EQ(device.linked_device(), "");
}

TEST_F(LibraryTest, IoAttributeValuesAreChecked) {
  struct Case {
    ViAttr attribute;
    ViAttrState value;
    ViStatus expected;
  };
  const Case cases[] = {
      {VI_ATTR_TERMCHAR, 0, VI_SUCCESS},
      {VI_ATTR_TERMCHAR, 0xFF, VI_SUCCESS},
      {VI_ATTR_TERMCHAR, 0x100, VI_ERROR_NSUP_ATTR_STATE},
      {VI_ATTR_TERMCHAR_EN, VI_TRUE, VI_SUCCESS},
      {VI_ATTR_TERMCHAR_EN, VI_FALSE, VI_SUCCESS},
      {VI_ATTR_TERMCHAR_EN, 2, VI_ERROR_NSUP_ATTR_STATE},
      {VI_ATTR_SEND_END_EN, VI_TRUE, VI_SUCCESS},
      {VI_ATTR_SEND_END_EN, VI_FALSE, VI_SUCCESS},
      {VI_ATTR_SEND_END_EN, 2, VI_ERROR_NSUP_ATTR_STATE},
  };
  HostileVxi11Server device;
  const ViSession vi = open(device.resource());
  for (const auto& c : cases) {
    EXPECT_EQ(viSetAttribute(vi, c.attribute, c.value), c.expected)
        << std::hex << c.attribute << " = " << c.value;
    EXPECT_EQ(viSetAttribute(rm_, c.attribute, c.value), VI_ERROR_NSUP_ATTR) << std::hex
                                                                             << c.attribute;
  }
}

TEST_F(LibraryTest, ReadEndsOnTheTerminationCharacterWhenEnabled) {
  HostileVxi11Server device;
  const ViSession vi = open(device.resource());
  device.queue_output("ab\ncd:ef\n");
  char buffer[32] = {};
  ViUInt32 count = 0;
  // Enabled alone, it ends on the default, a line feed.
  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, VI_TRUE), VI_SUCCESS);
  EXPECT_EQ(viRead(vi, reinterpret_cast<ViBuf>(buffer), sizeof buffer, &count),
            VI_SUCCESS_TERM_CHAR);
  EXPECT_EQ(std::string(buffer, count), "ab\n");
  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TERMCHAR, ':'), VI_SUCCESS);
  EXPECT_EQ(viRead(vi, reinterpret_cast<ViBuf>(buffer), sizeof buffer, &count),
            VI_SUCCESS_TERM_CHAR);
  EXPECT_EQ(std::string(buffer, count), "cd:");
  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, VI_FALSE), VI_SUCCESS);
  device.queue_output("gh:ij\n");
  EXPECT_EQ(viRead(vi, reinterpret_cast<ViBuf>(buffer), sizeof buffer, &count), VI_SUCCESS);
  EXPECT_EQ(std::string(buffer, count), "ef\ngh:ij\n");

  const auto reads = device.reads();
  ASSERT_EQ(reads.size(), 3u);
  EXPECT_EQ(reads[0].flags & vxi11::kFlagTermCharSet, vxi11::kFlagTermCharSet);
  EXPECT_EQ(reads[0].term_char, '\n');
  EXPECT_EQ(reads[1].flags & vxi11::kFlagTermCharSet, vxi11::kFlagTermCharSet);
  EXPECT_EQ(reads[1].term_char, ':');
  EXPECT_EQ(reads[2].flags & vxi11::kFlagTermCharSet, 0u);
}

TEST_F(LibraryTest, EndGoesWithTheLastWriteOnlyWhenSendEndIsEnabled) {
  HostileVxi11Server device(4);
  const ViSession vi = open(device.resource());
  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_SEND_END_EN, VI_FALSE), VI_SUCCESS);
  ASSERT_EQ(write(vi, "abcdef"), VI_SUCCESS);
  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_SEND_END_EN, VI_TRUE), VI_SUCCESS);
  ASSERT_EQ(write(vi, "gh\n"), VI_SUCCESS);
  const auto fragments = device.writes();
  ASSERT_EQ(fragments.size(), 3u);
  EXPECT_EQ(fragments[0].flags & vxi11::kFlagEnd, 0u);
  EXPECT_EQ(fragments[1].flags & vxi11::kFlagEnd, 0u);
  EXPECT_EQ(fragments[2].flags & vxi11::kFlagEnd, vxi11::kFlagEnd);
  // The device saw one message.
  char buffer[32] = {};
  ViUInt32 count = 0;
  EXPECT_EQ(viRead(vi, reinterpret_cast<ViBuf>(buffer), sizeof buffer, &count), VI_SUCCESS);
  EXPECT_EQ(std::string(buffer, count), "abcdefgh\n");
}

TEST_F(LibraryTest, ClosingTheManagerClosesItsSessions) {
  HostileVxi11Server device;
  const ViSession first = open(device.resource());
  const ViSession second = open(device.resource());
  ViSession other_rm = VI_NULL;
  ASSERT_EQ(viOpenDefaultRM(&other_rm), VI_SUCCESS);
  ViSession survivor = VI_NULL;
  ASSERT_EQ(viOpen(other_rm, device.resource().c_str(), VI_NULL, 0, &survivor), VI_SUCCESS);

  EXPECT_EQ(viClose(rm_), VI_SUCCESS);
  rm_ = VI_NULL;
  EXPECT_EQ(device.destroyed_links(), 2);
  EXPECT_EQ(write(first, "x\n"), VI_ERROR_INV_OBJECT);
  EXPECT_EQ(write(second, "x\n"), VI_ERROR_INV_OBJECT);
  EXPECT_EQ(write(survivor, "x\n"), VI_SUCCESS);
  EXPECT_EQ(viClose(other_rm), VI_SUCCESS);
  EXPECT_EQ(viClose(survivor), VI_ERROR_INV_OBJECT);
}

TEST_F(LibraryTest, ReadStopsAtCountAndLeavesTheRest) {
  HostileVxi11Server device;
  const ViSession vi = open(device.resource());
  device.queue_output("0123456789\n");
  char buffer[32] = {};
  ViUInt32 count = 0;
  ASSERT_EQ(viRead(vi, reinterpret_cast<ViBuf>(buffer), 4, &count), VI_SUCCESS_MAX_CNT);
  EXPECT_EQ(std::string(buffer, count), "0123");
  ASSERT_EQ(viRead(vi, reinterpret_cast<ViBuf>(buffer), sizeof buffer, &count), VI_SUCCESS);
  EXPECT_EQ(std::string(buffer, count), "456789\n");
  ASSERT_EQ(device.reads().size(), 2u);
  EXPECT_EQ(device.reads()[0].request_size, 4u);
  EXPECT_EQ(device.reads()[1].request_size, sizeof buffer);
}

TEST_F(LibraryTest, ReadCollectsPartialRepliesUntilAReason) {
  HostileVxi11Server device;
  int part = 0;
  device.set_hook([&part](const Call& call, Peer& peer) {
    if (call.header.procedure != vxi11::kProcDeviceRead) return false;
    // Two pieces with no reason, then one ending with the termination
    // character.
    const char* pieces[] = {"ab", "cd", "e\n"};
    const int32_t reason = part == 2 ? vxi11::kReasonTermChar : 0;
    peer.reply(call.header.xid, visa_test::read_results(0, reason, pieces[part++ % 3]));
    return true;
  });
  const ViSession vi = open(device.resource());
  // The termination character ends a read only when the session says so.
  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, VI_TRUE), VI_SUCCESS);
  char buffer[32] = {};
  ViUInt32 count = 0;
  ASSERT_EQ(viRead(vi, reinterpret_cast<ViBuf>(buffer), sizeof buffer, &count),
            VI_SUCCESS_TERM_CHAR);
  EXPECT_EQ(std::string(buffer, count), "abcde\n");
}

TEST_F(LibraryTest, LongWritesAreSplitIntoMaxRecvSizeFragments) {
  HostileVxi11Server device(1024);
  const ViSession vi = open(device.resource());
  std::string message(2500, 'x');
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>('a' + i % 26);
  ViUInt32 count = 0;
  ASSERT_EQ(write(vi, message, &count), VI_SUCCESS);
  EXPECT_EQ(count, message.size());
  const auto fragments = device.writes();
  ASSERT_EQ(fragments.size(), 3u);
  EXPECT_EQ(fragments[0].data.size(), 1024u);
  EXPECT_EQ(fragments[1].data.size(), 1024u);
  EXPECT_EQ(fragments[2].data.size(), 452u);
  EXPECT_EQ(fragments[0].flags & vxi11::kFlagEnd, 0u);
  EXPECT_EQ(fragments[1].flags & vxi11::kFlagEnd, 0u);
  EXPECT_EQ(fragments[2].flags & vxi11::kFlagEnd, vxi11::kFlagEnd);
  EXPECT_EQ(fragments[0].data + fragments[1].data + fragments[2].data, message);
}

TEST_F(LibraryTest, WriteResendsWhatTheDeviceDidNotTake) {
  HostileVxi11Server device;
  device.set_write_limit(3);
  const ViSession vi = open(device.resource());
  ViUInt32 count = 0;
  ASSERT_EQ(write(vi, "abcdefgh", &count), VI_SUCCESS);
  EXPECT_EQ(count, 8u);
  std::string taken;
  for (const auto& fragment : device.writes()) taken += fragment.data;
  EXPECT_EQ(taken, "abcdefgh");
  EXPECT_EQ(device.writes().back().flags & vxi11::kFlagEnd, vxi11::kFlagEnd);
}

// END goes with the last byte, and an empty write has none: it sends
// nothing, as over HiSLIP and USB.
TEST_F(LibraryTest, EmptyWriteSendsNothing) {
  HostileVxi11Server device;
  const ViSession vi = open(device.resource());
  ViUInt32 count = 5;
  ASSERT_EQ(viWrite(vi, reinterpret_cast<ViConstBuf>(""), 0, &count), VI_SUCCESS);
  EXPECT_EQ(count, 0u);
  ASSERT_EQ(write(vi, "a\n"), VI_SUCCESS);
  ASSERT_EQ(device.writes().size(), 1u);
  EXPECT_EQ(device.writes()[0].data, "a\n");
}

TEST_F(LibraryTest, TimeoutIsSentAndInfiniteMeansNoLimit) {
  HostileVxi11Server device;
  const ViSession vi = open(device.resource());
  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, 1234), VI_SUCCESS);
  ASSERT_EQ(write(vi, "a\n"), VI_SUCCESS);
  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, VI_TMO_INFINITE), VI_SUCCESS);
  char buffer[8];
  ASSERT_EQ(viRead(vi, reinterpret_cast<ViBuf>(buffer), sizeof buffer, nullptr), VI_SUCCESS);
  EXPECT_EQ(device.writes()[0].io_timeout, 1234u);
  EXPECT_EQ(device.reads()[0].io_timeout, VI_TMO_INFINITE);
}

TEST_F(LibraryTest, DeviceErrorsMapToStatuses) {
  struct Case {
    int32_t error;
    ViStatus expected;
  };
  const Case cases[] = {
      {vxi11::kErrIoTimeout, VI_ERROR_TMO},
      {vxi11::kErrDeviceLocked, VI_ERROR_RSRC_LOCKED},
      {vxi11::kErrInvalidLink, VI_ERROR_CONN_LOST},
      {vxi11::kErrIo, VI_ERROR_IO},
      {vxi11::kErrParameter, VI_ERROR_IO},
  };
  HostileVxi11Server device;
  int32_t error = 0;
  device.set_hook([&error](const Call& call, Peer& peer) {
    if (call.header.procedure == vxi11::kProcDeviceRead) {
      peer.reply(call.header.xid, visa_test::read_results(error, 0, ""));
      return true;
    }
    if (call.header.procedure == vxi11::kProcDeviceWrite) {
      peer.reply(call.header.xid, visa_test::write_results(error, 0));
      return true;
    }
    return false;
  });
  const ViSession vi = open(device.resource());
  for (const auto& c : cases) {
    error = c.error;
    char buffer[8];
    EXPECT_EQ(viRead(vi, reinterpret_cast<ViBuf>(buffer), sizeof buffer, nullptr), c.expected)
        << "read, device error " << c.error;
    EXPECT_EQ(write(vi, "x"), c.expected) << "write, device error " << c.error;
  }
}

TEST_F(LibraryTest, CreateLinkErrorsMapToStatuses) {
  // A device that answers the open with an error refuses the session,
  // unless its lock is held elsewhere.
  const std::pair<int32_t, ViStatus> cases[] = {
      {vxi11::kErrDeviceLocked, VI_ERROR_RSRC_LOCKED},
      {vxi11::kErrDeviceNotAccessible, VI_ERROR_RSRC_NFOUND},
      {vxi11::kErrOutOfResources, VI_ERROR_RSRC_NFOUND},
      {vxi11::kErrParameter, VI_ERROR_RSRC_NFOUND},
  };
  for (const auto& [error, expected] : cases) {
    HostileVxi11Server device;
    device.set_hook([error = error](const Call& call, Peer& peer) {
      if (call.header.procedure != vxi11::kProcCreateLink) return false;
      peer.reply(call.header.xid, visa_test::create_link_results(error, 0, 0));
      return true;
    });
    ViSession vi = VI_NULL;
    EXPECT_EQ(viOpen(rm_, device.resource().c_str(), VI_NULL, 0, &vi), expected) << error;
  }
}

// A device that answers a read with bytes of its own choosing.
struct HostileCase {
  const char* what;
  std::function<void(uint32_t xid, Peer&)> answer;
  ViStatus expected;
};

std::vector<uint8_t> read_message(uint32_t xid, const std::vector<uint8_t>& results) {
  return oncrpc::encode_success_reply(xid, results);
}

std::vector<uint8_t> be32(uint32_t value) {
  return {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
          static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
}

TEST_F(LibraryTest, HostileReadRepliesNeverOverrunTheBuffer) {
  constexpr ViUInt32 kAsked = 8;
  const HostileCase cases[] = {
      {"more data than asked for",
       [](uint32_t xid, Peer& peer) {
         peer.reply(xid, visa_test::read_results(0, vxi11::kReasonEnd, std::string(4096, 'A')));
       },
       VI_ERROR_IO},
      {"opaque length beyond the record",
       [](uint32_t xid, Peer& peer) {
         oncrpc::XdrWriter out;
         out.put_u32(0);
         out.put_u32(vxi11::kReasonEnd);
         out.put_u32(kAsked);  // announces 8, carries 4
         out.put_u32(0x41414141);
         peer.reply(xid, out.bytes());
       },
       VI_ERROR_IO},
      {"record beyond any sane size",
       [](uint32_t, Peer& peer) { peer.send_raw(be32(0xFFFFFFFFu)); }, VI_ERROR_IO},
      {"garbage record",
       [](uint32_t, Peer& peer) {
         peer.send_message({0xde, 0xad, 0xbe, 0xef, 0x01, 0x02, 0x03});
       },
       VI_ERROR_IO},
      {"reply to a call never made",
       [](uint32_t xid, Peer& peer) {
         peer.reply(xid + 7, visa_test::read_results(0, vxi11::kReasonEnd, "x"));
       },
       VI_ERROR_IO},
      {"denied reply",
       [](uint32_t xid, Peer& peer) {
         oncrpc::XdrWriter out;
         oncrpc::put_rpc_mismatch_reply(out, xid);
         peer.send_message(out.bytes());
       },
       VI_ERROR_IO},
      {"procedure unavailable",
       [](uint32_t xid, Peer& peer) {
         oncrpc::XdrWriter out;
         oncrpc::put_accepted_reply(out, xid, oncrpc::kProcUnavail);
         peer.send_message(out.bytes());
       },
       VI_ERROR_IO},
      {"results cut short",
       [](uint32_t xid, Peer& peer) { peer.send_message(read_message(xid, be32(0))); },
       VI_ERROR_IO},
      {"stream truncated, then closed",
       [](uint32_t xid, Peer& peer) {
         auto framed = oncrpc::frame_record(
             read_message(xid, visa_test::read_results(0, vxi11::kReasonEnd, "abc")));
         framed.resize(framed.size() - 5);
         peer.send_raw(framed);
         peer.close();
       },
       VI_ERROR_CONN_LOST},
      {"closed without a reply", [](uint32_t, Peer& peer) { peer.close(); }, VI_ERROR_CONN_LOST},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HostileVxi11Server device;
    device.set_hook([&c](const Call& call, Peer& peer) {
      if (call.header.procedure != vxi11::kProcDeviceRead) return false;
      c.answer(call.header.xid, peer);
      return true;
    });
    const ViSession vi = open(device.resource());
    // The caller's buffer sits between guard bytes that must stay intact.
    uint8_t memory[kAsked + 16];
    std::memset(memory, 0x5A, sizeof memory);
    ViUInt32 count = 0;
    EXPECT_EQ(viRead(vi, memory + 8, kAsked, &count), c.expected);
    EXPECT_LE(count, kAsked);
    for (size_t i = 0; i < 8; ++i) {
      EXPECT_EQ(memory[i], 0x5A);
      EXPECT_EQ(memory[8 + kAsked + i], 0x5A);
    }
    EXPECT_EQ(viClose(vi), VI_SUCCESS);
  }
}

TEST_F(LibraryTest, LateReplyIsNotTakenForTheNextCall) {
  HostileVxi11Server device;
  uint32_t unanswered_xid = 0;
  device.set_hook([&unanswered_xid](const Call& call, Peer& peer) {
    if (call.header.procedure != vxi11::kProcDeviceRead) return false;
    if (unanswered_xid == 0) {
      unanswered_xid = call.header.xid;  // answered only later
      return true;
    }
    peer.reply(unanswered_xid, visa_test::read_results(0, vxi11::kReasonEnd, "OLD\n"));
    peer.reply(call.header.xid, visa_test::read_results(0, vxi11::kReasonEnd, "NEW\n"));
    return true;
  });
  const ViSession vi = open(device.resource());
  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, 100), VI_SUCCESS);
  char buffer[16] = {};
  ViUInt32 count = 0;
  ASSERT_EQ(viRead(vi, reinterpret_cast<ViBuf>(buffer), sizeof buffer, &count), VI_ERROR_TMO);
  EXPECT_EQ(count, 0u);
  ASSERT_EQ(viRead(vi, reinterpret_cast<ViBuf>(buffer), sizeof buffer, &count), VI_SUCCESS);
  EXPECT_EQ(std::string(buffer, count), "NEW\n");
}

TEST_F(LibraryTest, HungDeviceTimesOutWithinTheSessionTimeout) {
  HostileVxi11Server device;
  device.set_hook([](const Call& call, Peer&) {
    return call.header.procedure == vxi11::kProcDeviceRead ||
           call.header.procedure == vxi11::kProcDeviceWrite;
  });
  const ViSession vi = open(device.resource());
  constexpr ViUInt32 kTimeoutMs = 400;
  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, kTimeoutMs), VI_SUCCESS);
  const Millis bound = Millis(kTimeoutMs) + visa::kVxi11Transport.io_margin + kSlack;

  char buffer[16];
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(viRead(vi, reinterpret_cast<ViBuf>(buffer), sizeof buffer, nullptr), VI_ERROR_TMO);
  EXPECT_GE(since(start), Millis(kTimeoutMs));
  EXPECT_LT(since(start), bound);

  start = std::chrono::steady_clock::now();
  EXPECT_EQ(write(vi, "x\n"), VI_ERROR_TMO);
  EXPECT_LT(since(start), bound);

  // Closing does not wait for the device either.
  start = std::chrono::steady_clock::now();
  device.set_hook([](const Call&, Peer&) { return true; });
  EXPECT_EQ(viClose(vi), VI_SUCCESS);
  EXPECT_LT(since(start), visa::kCloseDeadline + kSlack);
}

TEST_F(LibraryTest, EndlessStreamsAreCutOffAtTheDeadline) {
  // Zero bytes without end: an endless run of empty record fragments, so
  // the socket is always ready and no reply is ever complete.
  const std::vector<uint8_t> zeros(4096, 0);
  const auto stream_on = [&zeros](uint32_t procedure) {
    return [&zeros, procedure](const Call& call, Peer& peer) {
      if (call.header.procedure != procedure) return false;
      peer.stream(zeros);
      return true;
    };
  };
  {
    HostileVxi11Server device;
    device.set_hook(stream_on(vxi11::kProcDeviceRead));
    const ViSession vi = open(device.resource());
    constexpr ViUInt32 kTimeoutMs = 500;
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, kTimeoutMs), VI_SUCCESS);
    char buffer[16];
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(viRead(vi, reinterpret_cast<ViBuf>(buffer), sizeof buffer, nullptr), VI_ERROR_TMO);
    EXPECT_LT(since(start), Millis(kTimeoutMs) + visa::kVxi11Transport.io_margin + kSlack);
    // destroy_link meets the same stream.
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(viClose(vi), VI_SUCCESS);
    EXPECT_LT(since(start), visa::kCloseDeadline + kSlack);
  }
  {
    HostileVxi11Server device;
    device.set_hook(stream_on(vxi11::kProcCreateLink));
    const auto start = std::chrono::steady_clock::now();
    ViSession vi = VI_NULL;
    EXPECT_EQ(viOpen(rm_, device.resource().c_str(), VI_NULL, 0, &vi), VI_ERROR_TMO);
    EXPECT_LT(since(start), visa::kOpenDeadline + kSlack);
  }
}

// A read the device never answers, ended by viClose of its session or of
// its resource manager from another thread: the read returns
// VI_ERROR_ABORT at once, whatever its timeout, and the close ends within
// the VXI-11 close bound (the connection is shut down under the read, and
// the device forgets the link with it).
TEST_F(LibraryTest, CloseFromAnotherThreadEndsAPendingRead) {
  struct Case {
    const char* what;
    ViUInt32 timeout_ms;
    bool close_manager;
  };
  const Case cases[] = {
      {"session, 5 s timeout", 5000, false},
      {"session, no timeout", VI_TMO_INFINITE, false},
      {"manager, no timeout", VI_TMO_INFINITE, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HostileVxi11Server device;
    std::mutex mutex;
    std::condition_variable read_arrived;
    bool reading = false;
    device.set_hook([&](const Call& call, Peer&) {
      if (call.header.procedure != vxi11::kProcDeviceRead) return false;
      std::lock_guard<std::mutex> lock(mutex);
      reading = true;
      read_arrived.notify_all();
      return true;
    });
    ViSession rm = VI_NULL;
    ASSERT_EQ(viOpenDefaultRM(&rm), VI_SUCCESS);
    ViSession vi = VI_NULL;
    ASSERT_EQ(viOpen(rm, device.resource().c_str(), VI_NULL, 0, &vi), VI_SUCCESS);
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, c.timeout_ms), VI_SUCCESS);
    ViStatus read_status = VI_SUCCESS;
    std::chrono::steady_clock::time_point read_ended;
    std::thread reader([&] {
      char buffer[16];
      read_status = viRead(vi, reinterpret_cast<ViBuf>(buffer), sizeof buffer, nullptr);
      read_ended = std::chrono::steady_clock::now();
    });
    {
      std::unique_lock<std::mutex> lock(mutex);
      ASSERT_TRUE(read_arrived.wait_for(lock, std::chrono::seconds(5), [&] { return reading; }));
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(viClose(c.close_manager ? rm : vi), VI_SUCCESS);
    EXPECT_LT(since(start), visa::kCloseDeadline + kSlack);
    reader.join();
    EXPECT_EQ(read_status, VI_ERROR_ABORT);
    EXPECT_LT(read_ended - start, kSlack);
    char buffer[4];
    EXPECT_EQ(viRead(vi, reinterpret_cast<ViBuf>(buffer), sizeof buffer, nullptr),
              VI_ERROR_INV_OBJECT);
    if (!c.close_manager) {
      EXPECT_EQ(viClose(rm), VI_SUCCESS);
    }
  }
}

}  // namespace
