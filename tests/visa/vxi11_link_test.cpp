// The VXI-11 link's operations that the exported functions do not reach:
// device clear and the status byte, against a scripted server.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "hostile_vxi11_server.h"
#include "proto/vxi11.h"
#include "test_timing.h"
#include "visa/links/link.h"
#include "visa/links/resource_name.h"
#include "visa/links/transports.h"
#include "visa/links/vxi11/vxi11_link.h"

namespace {

using visa_test::Call;
using visa_test::HostileVxi11Server;
using visa_test::Millis;
using visa_test::Peer;
using visa_test::kSlack;
using visa_test::since;

// Device_GenericParms as the device received it.
struct GenericCall {
  uint32_t procedure = 0;
  int32_t link_id = 0;
  uint32_t flags = 0;
  uint32_t lock_timeout = 0;
  uint32_t io_timeout = 0;
};

GenericCall generic_call_of(const Call& call) {
  GenericCall seen;
  seen.procedure = call.header.procedure;
  vxi11::DeviceGenericArgs args;
  vxi11::decode_device_generic_args(call.args.data(), call.args.size(), args);
  seen.link_id = args.link_id;
  seen.flags = args.flags;
  seen.lock_timeout = args.lock_timeout;
  seen.io_timeout = args.io_timeout;
  return seen;
}

// Written word by word: it must also carry a status byte above 255, which
// the codec would never encode.
std::vector<uint8_t> readstb_results(int32_t error, uint32_t status_byte) {
  oncrpc::XdrWriter out;
  out.put_i32(error);
  out.put_u32(status_byte);
  return out.bytes();
}

class Vxi11LinkTest : public ::testing::Test {
 protected:
  std::unique_ptr<visa::Link> open() {
    visa::ResourceName name;
    EXPECT_EQ(visa::parse_resource_name(device_.resource(), name), visa::ParseResult::kOk);
    std::unique_ptr<visa::Link> link;
    EXPECT_EQ(visa::Vxi11Link::open(name, visa::LinkOptions(), link), VI_SUCCESS);
    return link;
  }

  HostileVxi11Server device_;
};

TEST_F(Vxi11LinkTest, ClearAndStatusByteAskTheDevice) {
  std::vector<GenericCall> seen;
  device_.set_hook([&seen](const Call& call, Peer& peer) {
    if (call.header.procedure == vxi11::kProcDeviceClear) {
      seen.push_back(generic_call_of(call));
      peer.reply(call.header.xid, visa_test::error_results(vxi11::kErrNone));
      return true;
    }
    if (call.header.procedure == vxi11::kProcDeviceReadStb) {
      seen.push_back(generic_call_of(call));
      peer.reply(call.header.xid, readstb_results(vxi11::kErrNone, 0x50));
      return true;
    }
    return false;
  });
  const auto link = open();
  ASSERT_TRUE(link);
  visa::IoSettings io;
  io.timeout_ms = 1234;
  EXPECT_EQ(link->clear(io), VI_SUCCESS);
  uint8_t status_byte = 0;
  EXPECT_EQ(link->read_status_byte(io, status_byte), VI_SUCCESS);
  EXPECT_EQ(status_byte, 0x50);

  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].procedure, vxi11::kProcDeviceClear);
  EXPECT_EQ(seen[1].procedure, vxi11::kProcDeviceReadStb);
  for (const GenericCall& call : seen) {
    EXPECT_EQ(call.link_id, HostileVxi11Server::kLinkId);
    EXPECT_EQ(call.flags, 0u);
    EXPECT_EQ(call.io_timeout, 1234u);
  }
  EXPECT_EQ(link->close(), VI_SUCCESS);
}

TEST_F(Vxi11LinkTest, ClearAndStatusByteFailures) {
  struct Case {
    const char* what;
    std::vector<uint8_t> clear_results;
    ViStatus clear_expected;
    std::vector<uint8_t> readstb_results;
    ViStatus readstb_expected;
  };
  const Case cases[] = {
      {"device locked", visa_test::error_results(vxi11::kErrDeviceLocked), VI_ERROR_RSRC_LOCKED,
       readstb_results(vxi11::kErrDeviceLocked, 0), VI_ERROR_RSRC_LOCKED},
      {"device timed out", visa_test::error_results(vxi11::kErrIoTimeout), VI_ERROR_TMO,
       readstb_results(vxi11::kErrIoTimeout, 0), VI_ERROR_TMO},
      {"link unknown", visa_test::error_results(vxi11::kErrInvalidLink), VI_ERROR_CONN_LOST,
       readstb_results(vxi11::kErrInvalidLink, 0), VI_ERROR_CONN_LOST},
      {"results cut short", {}, VI_ERROR_IO, visa_test::error_results(vxi11::kErrNone),
       VI_ERROR_IO},
      {"status byte beyond a byte", visa_test::error_results(vxi11::kErrNone), VI_SUCCESS,
       readstb_results(vxi11::kErrNone, 0x100), VI_ERROR_IO},
  };
  const auto link = open();
  ASSERT_TRUE(link);
  const Case* current = nullptr;
  device_.set_hook([&current](const Call& call, Peer& peer) {
    if (call.header.procedure == vxi11::kProcDeviceClear) {
      peer.reply(call.header.xid, current->clear_results);
      return true;
    }
    if (call.header.procedure == vxi11::kProcDeviceReadStb) {
      peer.reply(call.header.xid, current->readstb_results);
      return true;
    }
    return false;
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    current = &c;
    EXPECT_EQ(link->clear(visa::IoSettings()), c.clear_expected);
    uint8_t status_byte = 0x7F;
    EXPECT_EQ(link->read_status_byte(visa::IoSettings(), status_byte), c.readstb_expected);
    EXPECT_EQ(status_byte, 0);
  }
}

TEST_F(Vxi11LinkTest, SilentDeviceTimesOutWithinTheSessionTimeout) {
  const auto link = open();
  ASSERT_TRUE(link);
  device_.set_hook([](const Call& call, Peer&) {
    return call.header.procedure == vxi11::kProcDeviceClear ||
           call.header.procedure == vxi11::kProcDeviceReadStb;
  });
  visa::IoSettings io;
  io.timeout_ms = 200;
  const Millis bound = Millis(io.timeout_ms) + visa::kVxi11Transport.io_margin + kSlack;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(link->clear(io), VI_ERROR_TMO);
  EXPECT_LT(since(start), bound);
  start = std::chrono::steady_clock::now();
  uint8_t status_byte = 0;
  EXPECT_EQ(link->read_status_byte(io, status_byte), VI_ERROR_TMO);
  EXPECT_LT(since(start), bound);
}

}  // namespace
