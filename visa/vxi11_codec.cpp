#include "visa/vxi11_codec.h"

#include "visa/oncrpc.h"

namespace visa {

namespace {

constexpr uint32_t kMaxPortNumber = 65535;

DecodeStatus finish(const oncrpc::XdrReader& in) {
  return in.ok() ? DecodeStatus::kOk : DecodeStatus::kMalformed;
}

}  // namespace

std::vector<uint8_t> encode_getport(uint32_t program, uint32_t version, uint32_t protocol) {
  oncrpc::XdrWriter out;
  out.put_u32(program);
  out.put_u32(version);
  out.put_u32(protocol);
  out.put_u32(0);  // port: ignored in a query
  return std::move(out.bytes());
}

std::vector<uint8_t> encode_create_link(int32_t client_id, bool lock_device, uint32_t lock_timeout,
                                        std::string_view device) {
  oncrpc::XdrWriter out;
  out.put_i32(client_id);
  out.put_bool(lock_device);
  out.put_u32(lock_timeout);
  out.put_string(device);
  return std::move(out.bytes());
}

std::vector<uint8_t> encode_device_write(int32_t link_id, uint32_t io_timeout,
                                         uint32_t lock_timeout, uint32_t flags,
                                         const uint8_t* data, size_t size) {
  oncrpc::XdrWriter out;
  out.bytes().reserve(32 + size);
  out.put_i32(link_id);
  out.put_u32(io_timeout);
  out.put_u32(lock_timeout);
  out.put_u32(flags);
  out.put_opaque(data, size);
  return std::move(out.bytes());
}

std::vector<uint8_t> encode_device_read(int32_t link_id, uint32_t request_size,
                                        uint32_t io_timeout, uint32_t lock_timeout, uint32_t flags,
                                        uint8_t term_char) {
  oncrpc::XdrWriter out;
  out.put_i32(link_id);
  out.put_u32(request_size);
  out.put_u32(io_timeout);
  out.put_u32(lock_timeout);
  out.put_u32(flags);
  out.put_u32(term_char);
  return std::move(out.bytes());
}

std::vector<uint8_t> encode_link(int32_t link_id) {
  oncrpc::XdrWriter out;
  out.put_i32(link_id);
  return std::move(out.bytes());
}

DecodeStatus decode_getport(const uint8_t* data, size_t size, uint16_t& port) {
  oncrpc::XdrReader in(data, size);
  uint32_t value = 0;
  if (!in.get_u32(value) || value > kMaxPortNumber) return DecodeStatus::kMalformed;
  port = static_cast<uint16_t>(value);
  return DecodeStatus::kOk;
}

DecodeStatus decode_create_link(const uint8_t* data, size_t size, CreateLinkResult& out) {
  oncrpc::XdrReader in(data, size);
  in.get_i32(out.error);
  in.get_i32(out.link_id);
  in.get_u32(out.abort_port);
  in.get_u32(out.max_recv_size);
  return finish(in);
}

DecodeStatus decode_device_write(const uint8_t* data, size_t size, WriteResult& out) {
  oncrpc::XdrReader in(data, size);
  in.get_i32(out.error);
  in.get_u32(out.size);
  return finish(in);
}

DecodeStatus decode_device_read(const uint8_t* data, size_t size, size_t max_data,
                                ReadResult& out) {
  oncrpc::XdrReader in(data, size);
  in.get_i32(out.error);
  in.get_i32(out.reason);
  if (!in.ok()) return DecodeStatus::kMalformed;
  // Check the announced length before the reader does, so that an
  // oversized payload is told apart from a truncated one.
  oncrpc::XdrReader peek = in;
  uint32_t announced = 0;
  if (peek.get_u32(announced) && announced > max_data) return DecodeStatus::kTooLong;
  out.data = nullptr;
  out.size = 0;
  if (!in.get_opaque_view(out.data, out.size, max_data)) return DecodeStatus::kMalformed;
  return DecodeStatus::kOk;
}

DecodeStatus decode_device_error(const uint8_t* data, size_t size, int32_t& error) {
  oncrpc::XdrReader in(data, size);
  in.get_i32(error);
  return finish(in);
}

}  // namespace visa
