#include "proto/vxi11.h"

#include <limits>

namespace vxi11 {

namespace {

constexpr uint32_t kMaxStatusByte = 0xFF;
constexpr uint32_t kMaxPort = 0xFFFF;
// Room for the fixed fields in front of a write's or docmd's data.
constexpr size_t kFixedFieldsSize = 32;
// A length read from the wire is bounded by the bytes at hand, never by this.
constexpr size_t kNoLimit = std::numeric_limits<size_t>::max();

DecodeStatus finish(const oncrpc::XdrReader& in) {
  return in.ok() ? DecodeStatus::kOk : DecodeStatus::kMalformed;
}

// Reads a length-prefixed payload as a view, telling an announced length
// above max_data (kTooLong) from a truncated record (kMalformed).
DecodeStatus get_bounded_view(oncrpc::XdrReader& in, size_t max_data, const uint8_t*& data,
                              size_t& size) {
  if (!in.ok()) return DecodeStatus::kMalformed;
  oncrpc::XdrReader peek = in;
  uint32_t announced = 0;
  if (peek.get_u32(announced) && announced > max_data) return DecodeStatus::kTooLong;
  data = nullptr;
  size = 0;
  if (!in.get_opaque_view(data, size, max_data)) return DecodeStatus::kMalformed;
  return DecodeStatus::kOk;
}

}  // namespace

std::vector<uint8_t> encode_create_link(int32_t client_id, bool lock_device, uint32_t lock_timeout,
                                        std::string_view device) {
  oncrpc::XdrWriter out;
  out.put_i32(client_id);
  out.put_bool(lock_device);
  out.put_u32(lock_timeout);
  out.put_string(device);
  return std::move(out.bytes());
}

DecodeStatus decode_create_link_args(const uint8_t* data, size_t size, CreateLinkArgs& out) {
  oncrpc::XdrReader in(data, size);
  in.get_i32(out.client_id);
  in.get_bool(out.lock_device);
  in.get_u32(out.lock_timeout);
  in.get_string(out.device, kNoLimit);
  return finish(in);
}

std::vector<uint8_t> encode_device_write(int32_t link_id, uint32_t io_timeout,
                                         uint32_t lock_timeout, uint32_t flags,
                                         const uint8_t* data, size_t size) {
  oncrpc::XdrWriter out;
  out.bytes().reserve(kFixedFieldsSize + size);
  out.put_i32(link_id);
  out.put_u32(io_timeout);
  out.put_u32(lock_timeout);
  out.put_u32(flags);
  out.put_opaque(data, size);
  return std::move(out.bytes());
}

DecodeStatus decode_device_write_args(const uint8_t* data, size_t size, DeviceWriteArgs& out) {
  oncrpc::XdrReader in(data, size);
  in.get_i32(out.link_id);
  in.get_u32(out.io_timeout);
  in.get_u32(out.lock_timeout);
  in.get_u32(out.flags);
  in.get_opaque_view(out.data, out.size, kNoLimit);
  return finish(in);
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

DecodeStatus decode_device_read_args(const uint8_t* data, size_t size, DeviceReadArgs& out) {
  oncrpc::XdrReader in(data, size);
  uint32_t term_char = 0;
  in.get_i32(out.link_id);
  in.get_u32(out.request_size);
  in.get_u32(out.io_timeout);
  in.get_u32(out.lock_timeout);
  in.get_u32(out.flags);
  in.get_u32(term_char);
  // termChar is an XDR char, a whole word on the wire; only its low byte
  // means anything.
  out.term_char = static_cast<uint8_t>(term_char);
  return finish(in);
}

std::vector<uint8_t> encode_device_generic(int32_t link_id, uint32_t flags, uint32_t lock_timeout,
                                           uint32_t io_timeout) {
  oncrpc::XdrWriter out;
  out.put_i32(link_id);
  out.put_u32(flags);
  out.put_u32(lock_timeout);
  out.put_u32(io_timeout);
  return std::move(out.bytes());
}

DecodeStatus decode_device_generic_args(const uint8_t* data, size_t size, DeviceGenericArgs& out) {
  oncrpc::XdrReader in(data, size);
  in.get_i32(out.link_id);
  in.get_u32(out.flags);
  in.get_u32(out.lock_timeout);
  in.get_u32(out.io_timeout);
  return finish(in);
}

std::vector<uint8_t> encode_device_lock(int32_t link_id, uint32_t flags, uint32_t lock_timeout) {
  oncrpc::XdrWriter out;
  out.put_i32(link_id);
  out.put_u32(flags);
  out.put_u32(lock_timeout);
  return std::move(out.bytes());
}

DecodeStatus decode_device_lock_args(const uint8_t* data, size_t size, DeviceLockArgs& out) {
  oncrpc::XdrReader in(data, size);
  in.get_i32(out.link_id);
  in.get_u32(out.flags);
  in.get_u32(out.lock_timeout);
  return finish(in);
}

std::vector<uint8_t> encode_link(int32_t link_id) {
  oncrpc::XdrWriter out;
  out.put_i32(link_id);
  return std::move(out.bytes());
}

DecodeStatus decode_link_args(const uint8_t* data, size_t size, int32_t& link_id) {
  oncrpc::XdrReader in(data, size);
  in.get_i32(link_id);
  return finish(in);
}

std::vector<uint8_t> encode_device_enable_srq(int32_t link_id, bool enable,
                                              std::string_view handle) {
  oncrpc::XdrWriter out;
  out.put_i32(link_id);
  out.put_bool(enable);
  out.put_string(handle);
  return std::move(out.bytes());
}

DecodeStatus decode_device_enable_srq_args(const uint8_t* data, size_t size,
                                           DeviceEnableSrqArgs& out) {
  oncrpc::XdrReader in(data, size);
  in.get_i32(out.link_id);
  in.get_bool(out.enable);
  in.get_string(out.handle, kMaxSrqHandle);
  return finish(in);
}

std::vector<uint8_t> encode_device_docmd(const DeviceDocmdArgs& args) {
  oncrpc::XdrWriter out;
  out.bytes().reserve(kFixedFieldsSize + args.size);
  out.put_i32(args.link_id);
  out.put_u32(args.flags);
  out.put_u32(args.io_timeout);
  out.put_u32(args.lock_timeout);
  out.put_i32(args.cmd);
  out.put_bool(args.network_order);
  out.put_i32(args.data_size);
  out.put_opaque(args.data, args.size);
  return std::move(out.bytes());
}

DecodeStatus decode_device_docmd_args(const uint8_t* data, size_t size, DeviceDocmdArgs& out) {
  oncrpc::XdrReader in(data, size);
  in.get_i32(out.link_id);
  in.get_u32(out.flags);
  in.get_u32(out.io_timeout);
  in.get_u32(out.lock_timeout);
  in.get_i32(out.cmd);
  in.get_bool(out.network_order);
  in.get_i32(out.data_size);
  in.get_opaque_view(out.data, out.size, kNoLimit);
  return finish(in);
}

std::vector<uint8_t> encode_create_intr_chan(const CreateIntrChanArgs& args) {
  oncrpc::XdrWriter out;
  out.put_u32(args.host_address);
  out.put_u32(args.host_port);
  out.put_u32(args.program);
  out.put_u32(args.version);
  out.put_u32(args.family);
  return std::move(out.bytes());
}

DecodeStatus decode_create_intr_chan_args(const uint8_t* data, size_t size,
                                          CreateIntrChanArgs& out) {
  oncrpc::XdrReader in(data, size);
  uint32_t port = 0;
  uint32_t family = 0;
  in.get_u32(out.host_address);
  in.get_u32(port);
  in.get_u32(out.program);
  in.get_u32(out.version);
  in.get_u32(family);
  if (!in.ok() || port > kMaxPort || (family != kAddrTcp && family != kAddrUdp)) {
    return DecodeStatus::kMalformed;
  }
  out.host_port = static_cast<uint16_t>(port);
  out.family = static_cast<AddrFamily>(family);
  return DecodeStatus::kOk;
}

std::vector<uint8_t> encode_device_intr_srq(std::string_view handle) {
  oncrpc::XdrWriter out;
  out.put_string(handle);
  return std::move(out.bytes());
}

DecodeStatus decode_device_intr_srq_args(const uint8_t* data, size_t size, std::string& handle) {
  oncrpc::XdrReader in(data, size);
  in.get_string(handle, kNoLimit);
  return finish(in);
}

DecodeStatus decode_device_intr_srq_call(const uint8_t* data, size_t size, uint32_t program,
                                         uint32_t version, std::string& handle) {
  handle.clear();
  oncrpc::Call call;
  if (oncrpc::decode_call(data, size, call) != DecodeStatus::kOk) return DecodeStatus::kMalformed;
  const oncrpc::CallHeader& header = call.header;
  if (header.rpc_version != oncrpc::kRpcVersion || header.program != program ||
      header.version != version || header.procedure != kProcDeviceIntrSrq) {
    return DecodeStatus::kMalformed;
  }
  oncrpc::XdrReader in(call.args, call.args_size);
  const uint8_t* bytes = nullptr;
  size_t length = 0;
  const DecodeStatus status = get_bounded_view(in, kMaxSrqHandle, bytes, length);
  if (status != DecodeStatus::kOk) return status;
  handle.assign(reinterpret_cast<const char*>(bytes), length);
  return DecodeStatus::kOk;
}

std::vector<uint8_t> encode_create_link_result(const CreateLinkResult& result) {
  oncrpc::XdrWriter out;
  out.put_i32(result.error);
  out.put_i32(result.link_id);
  out.put_u32(result.abort_port);
  out.put_u32(result.max_recv_size);
  return std::move(out.bytes());
}

DecodeStatus decode_create_link(const uint8_t* data, size_t size, CreateLinkResult& out) {
  oncrpc::XdrReader in(data, size);
  in.get_i32(out.error);
  in.get_i32(out.link_id);
  in.get_u32(out.abort_port);
  in.get_u32(out.max_recv_size);
  return finish(in);
}

std::vector<uint8_t> encode_device_write_result(const WriteResult& result) {
  oncrpc::XdrWriter out;
  out.put_i32(result.error);
  out.put_u32(result.size);
  return std::move(out.bytes());
}

DecodeStatus decode_device_write(const uint8_t* data, size_t size, WriteResult& out) {
  oncrpc::XdrReader in(data, size);
  in.get_i32(out.error);
  in.get_u32(out.size);
  return finish(in);
}

std::vector<uint8_t> encode_device_read_result_head(const ReadResult& result) {
  oncrpc::XdrWriter out;
  out.put_i32(result.error);
  out.put_i32(result.reason);
  out.put_u32(static_cast<uint32_t>(result.size));
  return std::move(out.bytes());
}

std::vector<uint8_t> encode_device_read_result(const ReadResult& result) {
  std::vector<uint8_t> out = encode_device_read_result_head(result);
  out.reserve(out.size() + result.size + oncrpc::xdr_padding(result.size));
  if (result.size != 0) out.insert(out.end(), result.data, result.data + result.size);
  out.insert(out.end(), oncrpc::xdr_padding(result.size), 0);
  return out;
}

DecodeStatus decode_device_read(const uint8_t* data, size_t size, size_t max_data,
                                ReadResult& out) {
  oncrpc::XdrReader in(data, size);
  in.get_i32(out.error);
  in.get_i32(out.reason);
  return get_bounded_view(in, max_data, out.data, out.size);
}

DecodeStatus decode_device_read_fields(const uint8_t* data, size_t size, size_t max_data,
                                       ReadResult& out) {
  oncrpc::XdrReader in(data, size);
  uint32_t announced = 0;
  in.get_i32(out.error);
  in.get_i32(out.reason);
  in.get_u32(announced);
  out.data = nullptr;
  out.size = 0;
  if (!in.ok()) return DecodeStatus::kMalformed;
  if (announced > max_data) return DecodeStatus::kTooLong;
  out.size = announced;
  return DecodeStatus::kOk;
}

std::vector<uint8_t> encode_device_read_stb_result(const ReadStbResult& result) {
  oncrpc::XdrWriter out;
  out.put_i32(result.error);
  out.put_u32(result.status_byte);
  return std::move(out.bytes());
}

DecodeStatus decode_device_read_stb(const uint8_t* data, size_t size, ReadStbResult& out) {
  oncrpc::XdrReader in(data, size);
  uint32_t status_byte = 0;
  in.get_i32(out.error);
  in.get_u32(status_byte);
  if (!in.ok() || status_byte > kMaxStatusByte) return DecodeStatus::kMalformed;
  out.status_byte = static_cast<uint8_t>(status_byte);
  return DecodeStatus::kOk;
}

std::vector<uint8_t> encode_device_error(int32_t error) {
  oncrpc::XdrWriter out;
  out.put_i32(error);
  return std::move(out.bytes());
}

DecodeStatus decode_device_error(const uint8_t* data, size_t size, int32_t& error) {
  oncrpc::XdrReader in(data, size);
  in.get_i32(error);
  return finish(in);
}

std::vector<uint8_t> encode_device_docmd_result(const DocmdResult& result) {
  oncrpc::XdrWriter out;
  out.put_i32(result.error);
  out.put_opaque(result.data, result.size);
  return std::move(out.bytes());
}

DecodeStatus decode_device_docmd(const uint8_t* data, size_t size, size_t max_data,
                                 DocmdResult& out) {
  oncrpc::XdrReader in(data, size);
  in.get_i32(out.error);
  return get_bounded_view(in, max_data, out.data, out.size);
}

}  // namespace vxi11
