// The simulator's sockets on a test LAN (an address of a network namespace's
// interface, never loopback): the portmapper's broadcast socket, which
// receives the VXI-11 broadcast search, and the mDNS socket. The protocol
// answers come from their DatagramService (PortmapDatagrams,
// MdnsResponder); this only binds, joins and sends.
#ifndef MORVELT_SIM_LAN_SOCKETS_H
#define MORVELT_SIM_LAN_SOCKETS_H

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// A UDP socket on the broadcast address of the interface that has
// lan_address, at port; -1 with the reason in error.
int open_broadcast_socket(const std::string& lan_address, uint16_t port, std::string& error);

// A UDP socket on port 5353 of every address (shared with any other
// responder on the host), in the mDNS group on the interfaces of the LAN
// addresses; -1 with the reason in error.
int open_mdns_socket(const std::vector<std::string>& lan_addresses, std::string& error);

// Sends bytes from the mDNS socket to the mDNS group, through the
// interface of lan_address.
void send_to_mdns_group(int fd, const std::vector<uint8_t>& bytes, const std::string& lan_address);

}  // namespace sim

#endif
