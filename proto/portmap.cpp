#include "proto/portmap.h"

namespace portmap {

namespace {

constexpr uint32_t kMaxPortNumber = 65535;

}  // namespace

std::vector<uint8_t> encode_getport(uint32_t program, uint32_t version, uint32_t protocol) {
  oncrpc::XdrWriter out;
  out.put_u32(program);
  out.put_u32(version);
  out.put_u32(protocol);
  out.put_u32(0);
  return std::move(out.bytes());
}

DecodeStatus decode_getport_args(const uint8_t* data, size_t size, Mapping& out) {
  oncrpc::XdrReader in(data, size);
  in.get_u32(out.program);
  in.get_u32(out.version);
  in.get_u32(out.protocol);
  in.get_u32(out.port);
  return in.ok() ? DecodeStatus::kOk : DecodeStatus::kMalformed;
}

std::vector<uint8_t> encode_getport_result(uint16_t port) {
  oncrpc::XdrWriter out;
  out.put_u32(port);
  return std::move(out.bytes());
}

DecodeStatus decode_getport(const uint8_t* data, size_t size, uint16_t& port) {
  oncrpc::XdrReader in(data, size);
  uint32_t value = 0;
  if (!in.get_u32(value) || value > kMaxPortNumber) return DecodeStatus::kMalformed;
  port = static_cast<uint16_t>(value);
  return DecodeStatus::kOk;
}

}  // namespace portmap
