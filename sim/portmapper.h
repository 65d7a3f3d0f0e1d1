// The instrument's own portmapper (version 2): it knows one mapping, the
// VXI-11 core channel over TCP.
#ifndef MORVELT_SIM_PORTMAPPER_H
#define MORVELT_SIM_PORTMAPPER_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace sim {

// Largest call a portmapper client sends: header, two authenticators of at
// most 400 bytes, four words of mapping.
constexpr size_t kMaxPortmapRecordSize = 1024;

// The reply to one portmapper call, or nothing when the call is malformed
// (then a TCP connection is dropped and a datagram ignored).
std::optional<std::vector<uint8_t>> portmap_reply(const std::vector<uint8_t>& call,
                                                  uint16_t core_port);

}  // namespace sim

#endif
