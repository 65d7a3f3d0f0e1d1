#include "visa/links/vxi11/vxi11_link.h"

#include <algorithm>
#include <cstring>

#include "proto/portmap.h"
#include "proto/vxi11.h"
#include "visa/links/lan_open.h"
#include "visa/links/transports.h"
#include "visa/net/tcp.h"
#include "visa/rpc/portmapper_client.h"

namespace visa {

using vxi11::CreateLinkResult;
using vxi11::ReadResult;
using vxi11::ReadStbResult;
using vxi11::WriteResult;
using vxi11::decode_create_link;
using vxi11::decode_device_error;
using vxi11::decode_device_read;
using vxi11::decode_device_read_stb;
using vxi11::decode_device_write;
using vxi11::encode_create_link;
using vxi11::encode_device_generic;
using vxi11::encode_device_read;
using vxi11::encode_device_write;
using vxi11::encode_link;

namespace {

constexpr size_t kMaxCoreRecord = kMaxReadChunk + kReplyOverhead;

// The device answers at its io_timeout, which is the session timeout.
Deadline reply_deadline(uint32_t timeout_ms) {
  return io_deadline(timeout_ms, kVxi11Transport.io_margin);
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

// One rule for errors while opening, on every transport: a device that
// answers with an error refuses the session, unless the error is a lock
// held elsewhere.
ViStatus status_of_create_link_error(int32_t error) {
  return error == vxi11::kErrDeviceLocked ? VI_ERROR_RSRC_LOCKED : VI_ERROR_RSRC_NFOUND;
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

ViStatus Vxi11Link::open(const ResourceName& name, const LinkOptions& options,
                         std::unique_ptr<Link>& out) {
  const Deadline deadline = Deadline::after(kOpenDeadline);
  const auto open_one = [&name, &options, &out](net::Address address, const Deadline& until) {
    uint16_t port = name.port;
    if (port == 0) {
      const PortLookup lookup = lookup_core_port(address, portmap::kPort, until, port);
      if (lookup == PortLookup::kTimeout) return VI_ERROR_TMO;
      if (lookup != PortLookup::kFound) return VI_ERROR_RSRC_NFOUND;
    }
    net::set_port(address, port);
    std::unique_ptr<Vxi11Link> opened;
    const ViStatus status = open_at(address, name.device, options, until, opened);
    if (status == VI_SUCCESS) out = std::move(opened);
    return status;
  };
  return open_at_each_address(name.host, name.host_is_literal, deadline, open_one);
}

ViStatus Vxi11Link::open_at(const net::Address& address, const std::string& device,
                            const LinkOptions& options, const Deadline& deadline,
                            std::unique_ptr<Vxi11Link>& out) {
  std::unique_ptr<net::ByteStream> stream;
  const ViStatus connected = status_of_connect(net::connect_stream(address, deadline, stream));
  if (connected != VI_SUCCESS) return connected;
  auto interrupter = std::make_shared<net::Interrupter>();
  stream->interrupt_with(interrupter);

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
  // A server that rejects the call or hangs up refuses the session.
  if (status == CallStatus::kRejected || status == CallStatus::kConnectionLost) {
    return VI_ERROR_RSRC_NFOUND;
  }
  if (status != CallStatus::kOk) return status_of_call(status);

  CreateLinkResult result;
  if (decode_create_link(reply.results, reply.results_size, result) != DecodeStatus::kOk) {
    return VI_ERROR_IO;
  }
  if (result.error != vxi11::kErrNone) return status_of_create_link_error(result.error);
  uint32_t fragment = result.max_recv_size == 0 ? kFallbackRecvSize : result.max_recv_size;
  fragment = std::min(fragment, kMaxWriteFragment);
  out.reset(new Vxi11Link(std::move(client), result.link_id, fragment));
  out->interrupter_ = std::move(interrupter);
  out->peer_ = address;
  return VI_SUCCESS;
}

void Vxi11Link::describe(LinkFacts& facts) const { facts.tcpip_address = net::address_text(peer_); }

LinkFraming Vxi11Link::framing() const {
  return {kVxi11Transport.marks_end, kVxi11Transport.io_margin};
}

ViStatus Vxi11Link::send(const uint8_t* data, size_t count, bool end, const IoSettings& io,
                         const Deadline& deadline, size_t& written) {
  written = 0;
  std::vector<uint8_t> record;
  RpcReply reply;
  // An empty write sends nothing (link.h): not even an empty fragment with END.
  while (written < count) {
    const uint32_t fragment =
        static_cast<uint32_t>(std::min<size_t>(count - written, max_recv_size_));
    const bool last = written + fragment == count;
    const uint32_t flags = last && end ? vxi11::kFlagEnd : 0;
    const std::vector<uint8_t> args =
        encode_device_write(link_id_, io.timeout_ms, 0, flags, data + written, fragment);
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
    if (result.size > fragment || result.size == 0) return VI_ERROR_IO;
    written += result.size;
  }
  return VI_SUCCESS;
}

ViStatus Vxi11Link::receive(uint8_t* buffer, size_t capacity, const IoSettings& io,
                            const Deadline& deadline, size_t& received, bool& end) {
  received = 0;
  end = false;
  // The device ends the read on the termination character when told to.
  const uint32_t flags = io.term_char_enabled ? vxi11::kFlagTermCharSet : 0;
  const uint32_t request = static_cast<uint32_t>(std::min<size_t>(capacity, kMaxReadChunk));
  const std::vector<uint8_t> args =
      encode_device_read(link_id_, request, io.timeout_ms, 0, flags, io.term_char);
  RpcReply reply;
  const CallStatus status =
      client_->call(vxi11::kProcDeviceRead, args, deadline, read_record_, reply);
  if (status != CallStatus::kOk) return status_of_call(status);
  ReadResult result;
  if (decode_device_read(reply.results, reply.results_size, request, result) !=
      DecodeStatus::kOk) {
    return VI_ERROR_IO;
  }
  if (result.error != vxi11::kErrNone) return status_of_device_error(result.error);
  if (result.size > 0) std::memcpy(buffer, result.data, result.size);
  received = result.size;
  end = (result.reason & vxi11::kReasonEnd) != 0;
  // Nothing and no reason to stop would have us ask again forever.
  if (result.size == 0 && !end) return VI_ERROR_IO;
  return VI_SUCCESS;
}

ViStatus Vxi11Link::clear(const IoSettings& io) {
  std::vector<uint8_t> record;
  RpcReply reply;
  const CallStatus status =
      client_->call(vxi11::kProcDeviceClear, encode_device_generic(link_id_, 0, 0, io.timeout_ms),
                    reply_deadline(io.timeout_ms), record, reply);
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
                                          encode_device_generic(link_id_, 0, 0, io.timeout_ms),
                                          reply_deadline(io.timeout_ms), record, reply);
  if (status != CallStatus::kOk) return status_of_call(status);
  ReadStbResult result;
  if (decode_device_read_stb(reply.results, reply.results_size, result) != DecodeStatus::kOk) {
    return VI_ERROR_IO;
  }
  if (result.error != vxi11::kErrNone) return status_of_device_error(result.error);
  status_byte = result.status_byte;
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
