// The two LAN searches on the network: the VXI-11 broadcast and the mDNS
// one-shot queries (see lan_discovery.h for what they send and find). Each
// sends on every IPv4 interface that can carry it (broadcast: every
// interface with a broadcast address; mDNS: every multicast interface),
// once at the start and again after a third of its bound, and listens for
// answers until its bound has passed. A network that cannot be used gives
// nothing, never an error.
#ifndef MORVELT_VISA_FIND_LAN_SEARCH_H
#define MORVELT_VISA_FIND_LAN_SEARCH_H

#include <chrono>
#include <vector>

#include "visa/find/found_resource.h"

namespace visa::find {

std::vector<FoundResource> search_vxi11_broadcast(std::chrono::milliseconds bound);
std::vector<FoundResource> search_mdns(std::chrono::milliseconds bound);

}  // namespace visa::find

#endif
