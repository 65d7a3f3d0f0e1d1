#include "visa/rpc/portmapper_client.h"

#include <memory>
#include <vector>

#include "proto/portmap.h"
#include "proto/vxi11.h"
#include "visa/net/tcp.h"
#include "visa/rpc/rpc_client.h"

namespace visa {

namespace {

constexpr size_t kMaxPortmapperRecord = 1024;

PortLookup port_from_reply(CallStatus status, const RpcReply& reply, uint16_t& port) {
  if (status != CallStatus::kOk ||
      portmap::decode_getport(reply.results, reply.results_size, port) != DecodeStatus::kOk) {
    return PortLookup::kUnreachable;
  }
  return port == 0 ? PortLookup::kNotRegistered : PortLookup::kFound;
}

PortLookup lookup_over_tcp(const net::Address& portmapper, const Deadline& deadline,
                           const std::vector<uint8_t>& args, uint16_t& port) {
  std::unique_ptr<net::ByteStream> stream;
  const net::NetStatus connected = net::connect_stream(portmapper, deadline, stream);
  if (connected != net::NetStatus::kOk) {
    return connected == net::NetStatus::kTimeout ? PortLookup::kTimeout : PortLookup::kUnreachable;
  }
  RpcClient client(std::move(stream), portmap::kProgram, portmap::kVersion, fresh_xid(),
                   kMaxPortmapperRecord);
  std::vector<uint8_t> record;
  RpcReply reply;
  const CallStatus status = client.call(portmap::kProcGetPort, args, deadline, record, reply);
  if (status == CallStatus::kTimeout) return PortLookup::kTimeout;
  return port_from_reply(status, reply, port);
}

}  // namespace

PortLookup lookup_core_port(net::Address host, uint16_t portmapper_port, const Deadline& deadline,
                            uint16_t& port) {
  net::set_port(host, portmapper_port);
  const std::vector<uint8_t> args =
      portmap::encode_getport(vxi11::kCoreProgram, vxi11::kVersion, portmap::kProtocolTcp);
  const Deadline tcp_deadline =
      Deadline::earliest(deadline, Deadline::after(kPortmapperTcpLimit));
  const PortLookup over_tcp = lookup_over_tcp(host, tcp_deadline, args, port);
  if (over_tcp == PortLookup::kFound || over_tcp == PortLookup::kNotRegistered) return over_tcp;

  std::vector<uint8_t> record;
  RpcReply reply;
  const CallStatus status = udp_call(host, portmap::kProgram, portmap::kVersion,
                                     portmap::kProcGetPort, args, deadline,
                                     kUdpRetransmitInterval, record, reply);
  if (status == CallStatus::kTimeout) return PortLookup::kTimeout;
  const PortLookup over_udp = port_from_reply(status, reply, port);
  if (over_udp == PortLookup::kUnreachable && over_tcp == PortLookup::kTimeout) {
    return PortLookup::kTimeout;
  }
  return over_udp;
}

}  // namespace visa
