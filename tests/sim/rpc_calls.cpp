#include "rpc_calls.h"

#include <limits>

namespace simtest {

namespace {

constexpr int32_t kClientId = 7;
// device_docmd's "send command" (cmd 0x020000), as a gateway to a bus knows it.
constexpr int32_t kDocmdSendCommand = 0x020000;

std::vector<uint8_t> core_call(uint32_t xid, uint32_t procedure, const std::vector<uint8_t>& args) {
  return oncrpc::encode_call(xid, vxi11::kCoreProgram, vxi11::kVersion, procedure, args);
}

// The results of a successful reply, or nothing.
std::optional<Reply> results_of(const std::vector<uint8_t>& record) {
  std::optional<Reply> reply = parse_reply(record);
  if (!reply || !reply->succeeded()) return std::nullopt;
  return reply;
}

}  // namespace

CallBuilder::CallBuilder(uint32_t xid, uint32_t procedure, uint32_t program, uint32_t version) {
  oncrpc::put_call_header(out_, xid, program, version, procedure);
}

CallBuilder& CallBuilder::word(uint32_t value) {
  out_.put_u32(value);
  return *this;
}

CallBuilder& CallBuilder::opaque(std::string_view data) {
  out_.put_opaque(data.data(), data.size());
  return *this;
}

std::vector<uint8_t> create_link_call(uint32_t xid, std::string_view device, bool lock_device,
                                      uint32_t lock_timeout_ms) {
  return core_call(xid, vxi11::kProcCreateLink,
                   vxi11::encode_create_link(kClientId, lock_device, lock_timeout_ms, device));
}

std::vector<uint8_t> write_call(uint32_t xid, uint32_t link, std::string_view data, uint32_t flags,
                                uint32_t io_timeout_ms, uint32_t lock_timeout_ms) {
  return core_call(
      xid, vxi11::kProcDeviceWrite,
      vxi11::encode_device_write(static_cast<int32_t>(link), io_timeout_ms, lock_timeout_ms, flags,
                                 reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

std::vector<uint8_t> read_call(uint32_t xid, uint32_t link, uint32_t request_size,
                               uint32_t io_timeout_ms, uint32_t flags, uint8_t term_char) {
  return core_call(xid, vxi11::kProcDeviceRead,
                   vxi11::encode_device_read(static_cast<int32_t>(link), request_size,
                                             io_timeout_ms, 0, flags, term_char));
}

std::vector<uint8_t> generic_call(uint32_t xid, uint32_t procedure, uint32_t link) {
  return core_call(
      xid, procedure,
      vxi11::encode_device_generic(static_cast<int32_t>(link), 0, 0, kDefaultIoTimeoutMs));
}

std::vector<uint8_t> lock_call(uint32_t xid, uint32_t link, uint32_t flags,
                               uint32_t lock_timeout_ms) {
  return core_call(xid, vxi11::kProcDeviceLock,
                   vxi11::encode_device_lock(static_cast<int32_t>(link), flags, lock_timeout_ms));
}

std::vector<uint8_t> unlock_call(uint32_t xid, uint32_t link) {
  return core_call(xid, vxi11::kProcDeviceUnlock, vxi11::encode_link(static_cast<int32_t>(link)));
}

std::vector<uint8_t> destroy_link_call(uint32_t xid, uint32_t link) {
  return core_call(xid, vxi11::kProcDestroyLink, vxi11::encode_link(static_cast<int32_t>(link)));
}

std::vector<uint8_t> docmd_call(uint32_t xid, uint32_t link, uint32_t flags,
                                uint32_t lock_timeout_ms) {
  vxi11::DeviceDocmdArgs args;
  args.link_id = static_cast<int32_t>(link);
  args.flags = flags;
  args.io_timeout = kDefaultIoTimeoutMs;
  args.lock_timeout = lock_timeout_ms;
  args.cmd = kDocmdSendCommand;
  return core_call(xid, vxi11::kProcDeviceDocmd, vxi11::encode_device_docmd(args));
}

std::vector<uint8_t> getport_call(uint32_t xid, uint32_t program, uint32_t version,
                                  uint32_t protocol, uint32_t portmap_version) {
  return oncrpc::encode_call(xid, portmap::kProgram, portmap_version, portmap::kProcGetPort,
                             portmap::encode_getport(program, version, protocol));
}

std::optional<Reply> parse_reply(const std::vector<uint8_t>& record) {
  Reply reply;
  if (oncrpc::decode_reply(record.data(), record.size(), reply.header) !=
      oncrpc::DecodeStatus::kOk) {
    return std::nullopt;
  }
  reply.results.assign(reply.header.results, reply.header.results + reply.header.results_size);
  reply.header.results = nullptr;
  return reply;
}

std::optional<LinkReply> parse_link_reply(const std::vector<uint8_t>& record) {
  const std::optional<Reply> reply = results_of(record);
  vxi11::CreateLinkResult decoded;
  if (!reply || vxi11::decode_create_link(reply->results.data(), reply->results.size(), decoded) !=
                    oncrpc::DecodeStatus::kOk) {
    return std::nullopt;
  }
  return LinkReply{decoded.error, static_cast<uint32_t>(decoded.link_id), decoded.abort_port,
                   decoded.max_recv_size};
}

std::optional<WriteReply> parse_write_reply(const std::vector<uint8_t>& record) {
  const std::optional<Reply> reply = results_of(record);
  vxi11::WriteResult decoded;
  if (!reply || vxi11::decode_device_write(reply->results.data(), reply->results.size(), decoded) !=
                    oncrpc::DecodeStatus::kOk) {
    return std::nullopt;
  }
  return WriteReply{decoded.error, decoded.size};
}

std::optional<ReadReply> parse_read_reply(const std::vector<uint8_t>& record) {
  const std::optional<Reply> reply = results_of(record);
  vxi11::ReadResult decoded;
  if (!reply || vxi11::decode_device_read(reply->results.data(), reply->results.size(),
                                          std::numeric_limits<size_t>::max(),
                                          decoded) != oncrpc::DecodeStatus::kOk) {
    return std::nullopt;
  }
  return ReadReply{decoded.error, decoded.reason,
                   std::string(reinterpret_cast<const char*>(decoded.data), decoded.size)};
}

std::optional<StbReply> parse_stb_reply(const std::vector<uint8_t>& record) {
  const std::optional<Reply> reply = results_of(record);
  vxi11::ReadStbResult decoded;
  if (!reply || vxi11::decode_device_read_stb(reply->results.data(), reply->results.size(),
                                              decoded) != oncrpc::DecodeStatus::kOk) {
    return std::nullopt;
  }
  return StbReply{decoded.error, decoded.status_byte};
}

std::optional<DocmdReply> parse_docmd_reply(const std::vector<uint8_t>& record) {
  const std::optional<Reply> reply = results_of(record);
  vxi11::DocmdResult decoded;
  if (!reply || vxi11::decode_device_docmd(reply->results.data(), reply->results.size(),
                                           std::numeric_limits<size_t>::max(),
                                           decoded) != oncrpc::DecodeStatus::kOk) {
    return std::nullopt;
  }
  return DocmdReply{decoded.error,
                    std::string(reinterpret_cast<const char*>(decoded.data), decoded.size)};
}

std::optional<int32_t> parse_error_reply(const std::vector<uint8_t>& record) {
  const std::optional<Reply> reply = results_of(record);
  int32_t error = 0;
  if (!reply || vxi11::decode_device_error(reply->results.data(), reply->results.size(), error) !=
                    oncrpc::DecodeStatus::kOk) {
    return std::nullopt;
  }
  return error;
}

std::optional<uint32_t> parse_port_reply(const std::vector<uint8_t>& record) {
  const std::optional<Reply> reply = results_of(record);
  uint16_t port = 0;
  if (!reply || portmap::decode_getport(reply->results.data(), reply->results.size(), port) !=
                    oncrpc::DecodeStatus::kOk) {
    return std::nullopt;
  }
  return port;
}

}  // namespace simtest
