// Opening through the portmapper. Needs port 111 on a loopback of its own:
// CTest runs this binary under `in-private-network` (see CMakeLists.txt).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "hostile_vxi11_server.h"
#include "proto/portmap.h"
#include "proto/vxi11.h"
#include "test_timing.h"
#include "visa/rpc/portmapper_client.h"
#include "visa/api/visa_abi.h"
#include "visa/links/vxi11/vxi11_link.h"

namespace {

using visa_test::Call;
using visa_test::FakeRpcServer;
using visa_test::HostileVxi11Server;
using visa_test::Peer;
using visa_test::kSlack;
using visa_test::since;

// A portmapper that answers GETPORT for the VXI-11 core channel with port.
visa_test::Handler answer_getport(uint16_t port) {
  return [port](const Call& call, Peer& peer) {
    portmap::Mapping mapping;
    const bool ours =
        call.header.program == portmap::kProgram &&
        call.header.procedure == portmap::kProcGetPort &&
        portmap::decode_getport_args(call.args.data(), call.args.size(), mapping) ==
            oncrpc::DecodeStatus::kOk &&
        mapping.program == vxi11::kCoreProgram && mapping.protocol == portmap::kProtocolTcp;
    peer.reply(call.header.xid, portmap::encode_getport_result(ours ? port : 0));
  };
}

void ignore(const Call&, Peer&) {}

// Zero bytes without end on TCP: an endless run of empty record fragments.
void stream_zeros(const Call&, Peer& peer) { peer.stream(std::vector<uint8_t>(4096, 0)); }

// Replies to the call, but each with an id that is not the call's, without end.
void flood_foreign_replies(const Call& call, Peer& peer) {
  constexpr uint16_t kSomePort = 4242;
  peer.stream(
      oncrpc::encode_success_reply(call.header.xid + 1, portmap::encode_getport_result(kSomePort)));
}

class PortmapperTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(viOpenDefaultRM(&rm_), VI_SUCCESS); }
  void TearDown() override { viClose(rm_); }

  std::unique_ptr<FakeRpcServer> portmapper(FakeRpcServer::Transport transport,
                                            visa_test::Handler handler) {
    auto server =
        std::make_unique<FakeRpcServer>(transport, "127.0.0.1", portmap::kPort, std::move(handler));
    EXPECT_TRUE(server->ok()) << "port 111 is taken: run under in-private-network";
    return server;
  }
  ViStatus open(const char* resource, ViSession& vi) {
    return viOpen(rm_, resource, VI_NULL, 0, &vi);
  }

  HostileVxi11Server device_;
  ViSession rm_ = VI_NULL;
};

TEST_F(PortmapperTest, FindsTheCoreChannelOverTcp) {
  const auto tcp = portmapper(FakeRpcServer::Transport::kTcp, answer_getport(device_.port()));
  ViSession vi = VI_NULL;
  ASSERT_EQ(open("TCPIP::127.0.0.1::INSTR", vi), VI_SUCCESS);
  EXPECT_EQ(tcp->connections(), 1);
  EXPECT_EQ(viWrite(vi, reinterpret_cast<ViConstBuf>("x\n"), 2, nullptr), VI_SUCCESS);
}

TEST_F(PortmapperTest, FallsBackToUdpWhenTcpIsRefused) {
  const auto udp = portmapper(FakeRpcServer::Transport::kUdp, answer_getport(device_.port()));
  ViSession vi = VI_NULL;
  ASSERT_EQ(open("TCPIP::127.0.0.1::INSTR", vi), VI_SUCCESS);
  EXPECT_EQ(device_.connections(), 1);
}

TEST_F(PortmapperTest, TriesEveryAddressOfAName) {
  // Only IPv4 answers; if localhost also names ::1, that one is refused.
  const auto tcp = portmapper(FakeRpcServer::Transport::kTcp, answer_getport(device_.port()));
  ViSession vi = VI_NULL;
  EXPECT_EQ(open("TCPIP::localhost::inst0::INSTR", vi), VI_SUCCESS);
}

TEST_F(PortmapperTest, UnregisteredProgramIsNotFound) {
  const auto tcp = portmapper(FakeRpcServer::Transport::kTcp, answer_getport(0));
  ViSession vi = VI_NULL;
  EXPECT_EQ(open("TCPIP::127.0.0.1::INSTR", vi), VI_ERROR_RSRC_NFOUND);
  EXPECT_EQ(device_.connections(), 0);
}

TEST_F(PortmapperTest, NoPortmapperFailsAtOnce) {
  const auto start = std::chrono::steady_clock::now();
  ViSession vi = VI_NULL;
  EXPECT_EQ(open("TCPIP::127.0.0.1::INSTR", vi), VI_ERROR_RSRC_NFOUND);
  EXPECT_LT(since(start), kSlack);
}

TEST_F(PortmapperTest, SilentPortmapperIsBoundedByTheOpenDeadline) {
  const auto tcp = portmapper(FakeRpcServer::Transport::kTcp, ignore);
  const auto udp = portmapper(FakeRpcServer::Transport::kUdp, ignore);
  const auto start = std::chrono::steady_clock::now();
  ViSession vi = VI_NULL;
  EXPECT_EQ(open("TCPIP::127.0.0.1::INSTR", vi), VI_ERROR_TMO);
  EXPECT_LT(since(start), visa::kOpenDeadline + kSlack);
}

TEST_F(PortmapperTest, SilentTcpPortmapperLeavesTimeForUdp) {
  const auto tcp = portmapper(FakeRpcServer::Transport::kTcp, ignore);
  const auto udp = portmapper(FakeRpcServer::Transport::kUdp, answer_getport(device_.port()));
  ViSession vi = VI_NULL;
  EXPECT_EQ(open("TCPIP::127.0.0.1::INSTR", vi), VI_SUCCESS);
}

TEST_F(PortmapperTest, EndlessTcpPortmapperStillLeavesTimeForUdp) {
  const auto tcp = portmapper(FakeRpcServer::Transport::kTcp, stream_zeros);
  const auto udp = portmapper(FakeRpcServer::Transport::kUdp, answer_getport(device_.port()));
  const auto start = std::chrono::steady_clock::now();
  ViSession vi = VI_NULL;
  EXPECT_EQ(open("TCPIP::127.0.0.1::INSTR", vi), VI_SUCCESS);
  EXPECT_LT(since(start), visa::kPortmapperTcpLimit + kSlack);
}

TEST_F(PortmapperTest, EndlessTcpAndFloodedUdpPortmapperAreBoundedByTheOpenDeadline) {
  const auto tcp = portmapper(FakeRpcServer::Transport::kTcp, stream_zeros);
  const auto udp = portmapper(FakeRpcServer::Transport::kUdp, flood_foreign_replies);
  const auto start = std::chrono::steady_clock::now();
  ViSession vi = VI_NULL;
  EXPECT_EQ(open("TCPIP::127.0.0.1::INSTR", vi), VI_ERROR_TMO);
  EXPECT_LT(since(start), visa::kOpenDeadline + kSlack);
  EXPECT_EQ(device_.connections(), 0);
}

TEST_F(PortmapperTest, SilentDeviceIsBoundedByTheOpenDeadline) {
  device_.set_hook([](const Call&, Peer&) { return true; });
  const auto tcp = portmapper(FakeRpcServer::Transport::kTcp, answer_getport(device_.port()));
  const auto start = std::chrono::steady_clock::now();
  ViSession vi = VI_NULL;
  EXPECT_EQ(open("TCPIP::127.0.0.1::INSTR", vi), VI_ERROR_TMO);
  EXPECT_LT(since(start), visa::kOpenDeadline + kSlack);
}

}  // namespace
