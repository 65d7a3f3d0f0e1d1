#include "rpc_calls.h"

namespace simtest {

namespace {

constexpr uint32_t kLockTimeoutMs = 0;

std::optional<oncrpc::XdrReader> results_of(const std::vector<uint8_t>& record,
                                            std::optional<Reply>& holder) {
  holder = parse_reply(record);
  if (!holder || !holder->succeeded()) return std::nullopt;
  return oncrpc::XdrReader(holder->results);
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

std::vector<uint8_t> create_link_call(uint32_t xid, std::string_view device) {
  const uint32_t client_id = 7;
  return CallBuilder(xid, vxi11::kProcCreateLink)
      .word(client_id)
      .word(0)  // lockDevice
      .word(kLockTimeoutMs)
      .opaque(device)
      .bytes();
}

std::vector<uint8_t> write_call(uint32_t xid, uint32_t link, std::string_view data, uint32_t flags,
                                uint32_t io_timeout_ms) {
  return CallBuilder(xid, vxi11::kProcDeviceWrite)
      .word(link)
      .word(io_timeout_ms)
      .word(kLockTimeoutMs)
      .word(flags)
      .opaque(data)
      .bytes();
}

std::vector<uint8_t> read_call(uint32_t xid, uint32_t link, uint32_t request_size,
                               uint32_t io_timeout_ms, uint32_t flags, uint8_t term_char) {
  return CallBuilder(xid, vxi11::kProcDeviceRead)
      .word(link)
      .word(request_size)
      .word(io_timeout_ms)
      .word(kLockTimeoutMs)
      .word(flags)
      .word(term_char)
      .bytes();
}

std::vector<uint8_t> generic_call(uint32_t xid, uint32_t procedure, uint32_t link) {
  return CallBuilder(xid, procedure)
      .word(link)
      .word(0)
      .word(kLockTimeoutMs)
      .word(kDefaultIoTimeoutMs)
      .bytes();
}

std::vector<uint8_t> destroy_link_call(uint32_t xid, uint32_t link) {
  return CallBuilder(xid, vxi11::kProcDestroyLink).word(link).bytes();
}

std::vector<uint8_t> getport_call(uint32_t xid, uint32_t program, uint32_t version,
                                  uint32_t protocol, uint32_t portmap_version) {
  return CallBuilder(xid, portmap::kProcGetPort, portmap::kProgram, portmap_version)
      .word(program)
      .word(version)
      .word(protocol)
      .word(0)
      .bytes();
}

std::optional<Reply> parse_reply(const std::vector<uint8_t>& record) {
  oncrpc::XdrReader in(record);
  Reply reply;
  if (!oncrpc::get_reply_header(in, reply.header)) return std::nullopt;
  const size_t consumed = record.size() - in.remaining();
  reply.results.assign(record.begin() + static_cast<std::ptrdiff_t>(consumed), record.end());
  return reply;
}

std::optional<LinkReply> parse_link_reply(const std::vector<uint8_t>& record) {
  std::optional<Reply> reply;
  std::optional<oncrpc::XdrReader> in = results_of(record, reply);
  LinkReply result;
  if (!in || !in->get_i32(result.error) || !in->get_u32(result.link) ||
      !in->get_u32(result.abort_port) || !in->get_u32(result.max_recv_size)) {
    return std::nullopt;
  }
  return result;
}

std::optional<WriteReply> parse_write_reply(const std::vector<uint8_t>& record) {
  std::optional<Reply> reply;
  std::optional<oncrpc::XdrReader> in = results_of(record, reply);
  WriteReply result;
  if (!in || !in->get_i32(result.error) || !in->get_u32(result.size)) return std::nullopt;
  return result;
}

std::optional<ReadReply> parse_read_reply(const std::vector<uint8_t>& record) {
  std::optional<Reply> reply;
  std::optional<oncrpc::XdrReader> in = results_of(record, reply);
  ReadReply result;
  if (!in || !in->get_i32(result.error) || !in->get_i32(result.reason) ||
      !in->get_string(result.data, record.size())) {
    return std::nullopt;
  }
  return result;
}

std::optional<StbReply> parse_stb_reply(const std::vector<uint8_t>& record) {
  std::optional<Reply> reply;
  std::optional<oncrpc::XdrReader> in = results_of(record, reply);
  StbReply result;
  if (!in || !in->get_i32(result.error) || !in->get_u32(result.stb)) return std::nullopt;
  return result;
}

std::optional<int32_t> parse_error_reply(const std::vector<uint8_t>& record) {
  std::optional<Reply> reply;
  std::optional<oncrpc::XdrReader> in = results_of(record, reply);
  int32_t error = 0;
  if (!in || !in->get_i32(error)) return std::nullopt;
  return error;
}

std::optional<uint32_t> parse_port_reply(const std::vector<uint8_t>& record) {
  std::optional<Reply> reply;
  std::optional<oncrpc::XdrReader> in = results_of(record, reply);
  uint32_t port = 0;
  if (!in || !in->get_u32(port)) return std::nullopt;
  return port;
}

}  // namespace simtest
