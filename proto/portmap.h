// The portmapper, version 2 (RFC 1833): program and procedure numbers, and
// the GETPORT call's arguments and result in both directions.
#ifndef MORVELT_PROTO_PORTMAP_H
#define MORVELT_PROTO_PORTMAP_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "proto/oncrpc.h"

namespace portmap {

constexpr uint32_t kProgram = 100000;
constexpr uint32_t kVersion = 2;
constexpr uint16_t kPort = 111;
constexpr uint32_t kProcNull = oncrpc::kProcNull;
constexpr uint32_t kProcGetPort = 3;
constexpr uint32_t kProtocolTcp = 6;
constexpr uint32_t kProtocolUdp = 17;

using oncrpc::DecodeStatus;

// struct mapping: GETPORT's argument. The port is ignored in a query.
struct Mapping {
  uint32_t program = 0;
  uint32_t version = 0;
  uint32_t protocol = 0;
  uint32_t port = 0;
};

std::vector<uint8_t> encode_getport(uint32_t program, uint32_t version, uint32_t protocol);
DecodeStatus decode_getport_args(const uint8_t* data, size_t size, Mapping& out);

// 0 means the program is not registered.
std::vector<uint8_t> encode_getport_result(uint16_t port);
// A port above 65535 is malformed.
DecodeStatus decode_getport(const uint8_t* data, size_t size, uint16_t& port);

}  // namespace portmap

#endif
