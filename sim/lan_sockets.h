// The simulator's sockets on a test LAN (an address of a network namespace's
// interface, never loopback): the portmapper's broadcast socket, which
// receives the VXI-11 broadcast search, and the mDNS socket. The protocol
// answers come from portmap_reply() and MdnsResponder; this only binds,
// joins and sends.
#ifndef MORVELT_SIM_LAN_SOCKETS_H
#define MORVELT_SIM_LAN_SOCKETS_H

#include <cstdint>
#include <string>
#include <vector>

#include "sim/mdns_responder.h"

namespace sim {

// A UDP socket on the broadcast address of the interface that has
// lan_address, at port; -1 with the reason in error.
int open_broadcast_socket(const std::string& lan_address, uint16_t port, std::string& error);

// A UDP socket on port 5353 of every address (shared with any other
// responder on the host), in the mDNS group on the interfaces of the LAN
// addresses; -1 with the reason in error.
int open_mdns_socket(const std::vector<std::string>& lan_addresses, std::string& error);

// Sends an answer from the mDNS socket: to the querier, or to the group
// through the interface of lan_address.
void send_mdns_reply(int fd, const MdnsReply& reply, const void* querier, unsigned querier_length,
                     const std::string& lan_address);

}  // namespace sim

#endif
