#include "visa/vxi11_link.h"

#include <algorithm>
#include <cstring>

#include "visa/vxi11_proto.h"

namespace visa {

namespace {

constexpr size_t kMaxCoreRecord = kMaxReadChunk + kReplyOverhead;
constexpr size_t kMaxPortmapperRecord = 1024;

Deadline io_deadline(uint32_t timeout_ms) {
  if (timeout_ms == VI_TMO_INFINITE) return Deadline::never();
  return Deadline::after(std::chrono::milliseconds(timeout_ms) + kReplyMargin);
}

ViStatus status_of_call(CallStatus status) {
  switch (status) {
    case CallStatus::kOk:
      return VI_SUCCESS;
    case CallStatus::kTimeout:
      return VI_ERROR_TMO;
    case CallStatus::kConnectionLost:
    case CallStatus::kRefused:
      return VI_ERROR_CONN_LOST;
    case CallStatus::kRejected:
    case CallStatus::kProtocolError:
      break;
  }
  return VI_ERROR_IO;
}

ViStatus status_of_create_link_error(int32_t error) {
  switch (error) {
    case vxi11::kErrDeviceNotAccessible:
    case vxi11::kErrInvalidAddress:
      return VI_ERROR_RSRC_NFOUND;
    default:
      return status_of_device_error(error);
  }
}

// When several addresses fail, the most telling failure is reported: an
// answer from a device beats a timeout, which beats finding nothing.
int open_failure_rank(ViStatus status) {
  if (status == VI_ERROR_RSRC_NFOUND) return 0;
  if (status == VI_ERROR_TMO) return 1;
  return 2;
}

ViStatus worse_open_failure(ViStatus a, ViStatus b) {
  return open_failure_rank(b) > open_failure_rank(a) ? b : a;
}

// Device_GenericParms, the arguments of device_clear and device_readstb
// (and of trigger, remote and local).
std::vector<uint8_t> encode_generic_params(int32_t link_id, uint32_t flags, uint32_t lock_timeout,
                                           uint32_t io_timeout) {
  oncrpc::XdrWriter out;
  out.put_i32(link_id);
  out.put_u32(flags);
  out.put_u32(lock_timeout);
  out.put_u32(io_timeout);
  return std::move(out.bytes());
}

// Device_ReadStbResp; the status byte travels as an XDR unsigned int.
constexpr uint32_t kMaxStatusByte = 0xFF;

DecodeStatus decode_device_readstb(const uint8_t* data, size_t size, int32_t& error,
                                   uint8_t& status_byte) {
  oncrpc::XdrReader in(data, size);
  uint32_t value = 0;
  if (!in.get_i32(error) || !in.get_u32(value) || value > kMaxStatusByte) {
    return DecodeStatus::kMalformed;
  }
  status_byte = static_cast<uint8_t>(value);
  return DecodeStatus::kOk;
}

PortLookup port_from_reply(CallStatus status, const RpcReply& reply, uint16_t& port) {
  if (status != CallStatus::kOk ||
      decode_getport(reply.results, reply.results_size, port) != DecodeStatus::kOk) {
    return PortLookup::kUnreachable;
  }
  return port == 0 ? PortLookup::kNotRegistered : PortLookup::kFound;
}

PortLookup lookup_over_tcp(const net::Address& portmapper, const Deadline& deadline,
                           const std::vector<uint8_t>& args, uint16_t& port) {
  std::unique_ptr<ByteStream> stream;
  const CallStatus connected = connect_stream(portmapper, deadline, stream);
  if (connected != CallStatus::kOk) {
    return connected == CallStatus::kTimeout ? PortLookup::kTimeout : PortLookup::kUnreachable;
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

ViStatus status_of_device_error(int32_t error) {
  switch (error) {
    case vxi11::kErrNone:
      return VI_SUCCESS;
    case vxi11::kErrIoTimeout:
      return VI_ERROR_TMO;
    case vxi11::kErrDeviceLocked:
      return VI_ERROR_RSRC_LOCKED;
    case vxi11::kErrInvalidLink:
      // The device no longer knows our link: the session is as good as gone.
      return VI_ERROR_CONN_LOST;
    default:
      return VI_ERROR_IO;
  }
}

PortLookup lookup_core_port(net::Address host, uint16_t portmapper_port, const Deadline& deadline,
                            uint16_t& port) {
  net::set_port(host, portmapper_port);
  const std::vector<uint8_t> args =
      encode_getport(vxi11::kCoreProgram, vxi11::kVersion, portmap::kProtocolTcp);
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

ViStatus Vxi11Link::open(const ResourceName& name, const LinkOptions& options,
                         std::unique_ptr<Link>& out) {
  const Deadline deadline = Deadline::after(kOpenDeadline);
  std::vector<net::Address> addresses;
  switch (net::resolve(name.host, name.host_is_literal, deadline, addresses)) {
    case net::NetStatus::kOk:
      break;
    case net::NetStatus::kTimeout:
      return VI_ERROR_TMO;
    default:
      return VI_ERROR_RSRC_NFOUND;
  }

  ViStatus failure = VI_ERROR_RSRC_NFOUND;
  for (net::Address address : addresses) {
    if (deadline.expired()) return worse_open_failure(failure, VI_ERROR_TMO);
    uint16_t port = name.port;
    if (port == 0) {
      const PortLookup lookup = lookup_core_port(address, portmap::kPort, deadline, port);
      if (lookup == PortLookup::kTimeout) failure = worse_open_failure(failure, VI_ERROR_TMO);
      if (lookup != PortLookup::kFound) continue;
    }
    net::set_port(address, port);
    std::unique_ptr<Vxi11Link> link;
    const ViStatus status = open_at(address, name.device, options, deadline, link);
    if (status == VI_SUCCESS) {
      out = std::move(link);
      return VI_SUCCESS;
    }
    failure = worse_open_failure(failure, status);
  }
  return failure;
}

ViStatus Vxi11Link::open_at(const net::Address& address, const std::string& device,
                            const LinkOptions& options, const Deadline& deadline,
                            std::unique_ptr<Vxi11Link>& out) {
  std::unique_ptr<ByteStream> stream;
  const CallStatus connected = connect_stream(address, deadline, stream);
  if (connected == CallStatus::kTimeout) return VI_ERROR_TMO;
  if (connected != CallStatus::kOk) return VI_ERROR_RSRC_NFOUND;

  auto client = std::make_unique<RpcClient>(std::move(stream), vxi11::kCoreProgram,
                                            vxi11::kVersion, fresh_xid(), kMaxCoreRecord);
  // Waiting for a lock held elsewhere is what the caller asked for, on top
  // of the open deadline; the device is asked to wait no longer than we do.
  const std::chrono::milliseconds lock_wait = options.lock_wait();
  const Deadline link_deadline = deadline.later_by(lock_wait);
  const std::vector<uint8_t> args =
      encode_create_link(static_cast<int32_t>(fresh_xid() & 0x7FFFFFFF), options.lock_device,
                         static_cast<uint32_t>(lock_wait.count()), device);
  std::vector<uint8_t> record;
  RpcReply reply;
  const CallStatus status =
      client->call(vxi11::kProcCreateLink, args, link_deadline, record, reply);
  if (status == CallStatus::kRejected && reply.kind == ReplyKind::kNotExecuted &&
      (reply.status == oncrpc::kProgUnavail || reply.status == oncrpc::kProgMismatch)) {
    return VI_ERROR_RSRC_NFOUND;
  }
  if (status == CallStatus::kConnectionLost) return VI_ERROR_RSRC_NFOUND;
  if (status != CallStatus::kOk) return status_of_call(status);

  CreateLinkResult result;
  if (decode_create_link(reply.results, reply.results_size, result) != DecodeStatus::kOk) {
    return VI_ERROR_IO;
  }
  if (result.error != vxi11::kErrNone) return status_of_create_link_error(result.error);
  uint32_t fragment = result.max_recv_size == 0 ? kFallbackRecvSize : result.max_recv_size;
  fragment = std::min(fragment, kMaxWriteFragment);
  out.reset(new Vxi11Link(std::move(client), result.link_id, fragment));
  return VI_SUCCESS;
}

ViStatus Vxi11Link::write(const uint8_t* data, uint32_t count, const IoSettings& io,
                          uint32_t& written) {
  written = 0;
  const uint32_t timeout_ms = io.timeout_ms;
  const Deadline deadline = io_deadline(timeout_ms);
  std::vector<uint8_t> record;
  RpcReply reply;
  // An empty write still sends one (empty) fragment carrying END.
  do {
    const uint32_t fragment = std::min(count - written, max_recv_size_);
    const bool last = written + fragment == count;
    const uint32_t flags = last && io.send_end ? vxi11::kFlagEnd : 0;
    const std::vector<uint8_t> args =
        encode_device_write(link_id_, timeout_ms, 0, flags, data + written, fragment);
    const CallStatus status =
        client_->call(vxi11::kProcDeviceWrite, args, deadline, record, reply);
    if (status != CallStatus::kOk) return status_of_call(status);
    WriteResult result;
    if (decode_device_write(reply.results, reply.results_size, result) != DecodeStatus::kOk) {
      return VI_ERROR_IO;
    }
    if (result.error != vxi11::kErrNone) return status_of_device_error(result.error);
    // A device may take part of a fragment; taking more than it was sent,
    // or nothing at all, is not an answer we can act on.
    if (result.size > fragment || (result.size == 0 && fragment != 0)) return VI_ERROR_IO;
    written += result.size;
  } while (written < count);
  return VI_SUCCESS;
}

ViStatus Vxi11Link::read(uint8_t* buffer, uint32_t count, const IoSettings& io,
                         uint32_t& received) {
  received = 0;
  const uint32_t timeout_ms = io.timeout_ms;
  if (count == 0) return VI_SUCCESS_MAX_CNT;
  const Deadline deadline = io_deadline(timeout_ms);
  // The device ends the read on the termination character when told to.
  const uint32_t flags = io.term_char_enabled ? vxi11::kFlagTermCharSet : 0;
  std::vector<uint8_t> record;
  RpcReply reply;
  for (;;) {
    const uint32_t request = std::min(count - received, kMaxReadChunk);
    const std::vector<uint8_t> args =
        encode_device_read(link_id_, request, timeout_ms, 0, flags, io.term_char);
    const CallStatus status =
        client_->call(vxi11::kProcDeviceRead, args, deadline, record, reply);
    if (status != CallStatus::kOk) return status_of_call(status);
    ReadResult result;
    if (decode_device_read(reply.results, reply.results_size, request, result) !=
        DecodeStatus::kOk) {
      return VI_ERROR_IO;
    }
    if (result.error != vxi11::kErrNone) return status_of_device_error(result.error);
    if (result.size > 0) std::memcpy(buffer + received, result.data, result.size);
    received += static_cast<uint32_t>(result.size);
    if (result.reason & vxi11::kReasonEnd) return VI_SUCCESS;
    if (result.reason & vxi11::kReasonTermChar) return VI_SUCCESS_TERM_CHAR;
    if (received == count) return VI_SUCCESS_MAX_CNT;
    // Nothing and no reason to stop would have us ask again forever.
    if (result.size == 0) return VI_ERROR_IO;
  }
}

ViStatus Vxi11Link::clear(const IoSettings& io) {
  std::vector<uint8_t> record;
  RpcReply reply;
  const CallStatus status =
      client_->call(vxi11::kProcDeviceClear, encode_generic_params(link_id_, 0, 0, io.timeout_ms),
                    io_deadline(io.timeout_ms), record, reply);
  if (status != CallStatus::kOk) return status_of_call(status);
  int32_t error = 0;
  if (decode_device_error(reply.results, reply.results_size, error) != DecodeStatus::kOk) {
    return VI_ERROR_IO;
  }
  return status_of_device_error(error);
}

ViStatus Vxi11Link::read_status_byte(const IoSettings& io, uint8_t& status_byte) {
  status_byte = 0;
  std::vector<uint8_t> record;
  RpcReply reply;
  const CallStatus status = client_->call(vxi11::kProcDeviceReadStb,
                                          encode_generic_params(link_id_, 0, 0, io.timeout_ms),
                                          io_deadline(io.timeout_ms), record, reply);
  if (status != CallStatus::kOk) return status_of_call(status);
  int32_t error = 0;
  uint8_t value = 0;
  if (decode_device_readstb(reply.results, reply.results_size, error, value) !=
      DecodeStatus::kOk) {
    return VI_ERROR_IO;
  }
  if (error != vxi11::kErrNone) return status_of_device_error(error);
  status_byte = value;
  return VI_SUCCESS;
}

ViStatus Vxi11Link::close() {
  if (client_ && client_->usable()) {
    std::vector<uint8_t> record;
    RpcReply reply;
    client_->call(vxi11::kProcDestroyLink, encode_link(link_id_),
                  Deadline::after(kCloseDeadline), record, reply);
  }
  client_.reset();
  return VI_SUCCESS;
}

}  // namespace visa
