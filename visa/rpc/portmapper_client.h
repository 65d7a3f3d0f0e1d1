// Finding the VXI-11 core channel: GETPORT asked of a host's portmapper
// (version 2), over TCP first, then over UDP, within one deadline.
#ifndef MORVELT_VISA_PORTMAPPER_CLIENT_H
#define MORVELT_VISA_PORTMAPPER_CLIENT_H

#include <chrono>
#include <cstdint>

#include "visa/net/deadline.h"
#include "visa/net/net.h"

namespace visa {

// Of the caller's deadline, the TCP portmapper may use at most this much,
// so that a silent one leaves time to ask over UDP.
constexpr std::chrono::milliseconds kPortmapperTcpLimit{1000};
constexpr std::chrono::milliseconds kUdpRetransmitInterval{250};

enum class PortLookup { kFound, kNotRegistered, kTimeout, kUnreachable };

// Asks the portmapper at host (its port is replaced by portmapper_port) for
// the VXI-11 core channel's TCP port: over TCP first, then over UDP.
PortLookup lookup_core_port(net::Address host, uint16_t portmapper_port, const Deadline& deadline,
                            uint16_t& port);

}  // namespace visa

#endif
