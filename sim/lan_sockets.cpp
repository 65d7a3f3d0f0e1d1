#include "sim/lan_sockets.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "proto/dns.h"

namespace sim {

namespace {

// RFC 6762 section 11: mDNS datagrams go out with TTL 255.
constexpr unsigned char kMdnsTtl = 255;

bool parse_ipv4(const std::string& text, in_addr& out) {
  return ::inet_pton(AF_INET, text.c_str(), &out) == 1;
}

bool broadcast_of(const in_addr& address, in_addr& broadcast) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (const ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET ||
        (entry->ifa_flags & IFF_BROADCAST) == 0 || entry->ifa_broadaddr == nullptr) {
      continue;
    }
    const auto* own = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    if (own->sin_addr.s_addr != address.s_addr) continue;
    broadcast = reinterpret_cast<const sockaddr_in*>(entry->ifa_broadaddr)->sin_addr;
    found = true;
  }
  ::freeifaddrs(list);
  return found;
}

std::string failure(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

int open_broadcast_socket(const std::string& lan_address, uint16_t port, std::string& error) {
  in_addr address{};
  in_addr broadcast{};
  if (!parse_ipv4(lan_address, address) || !broadcast_of(address, broadcast)) {
    error = "no interface with a broadcast address has " + lan_address;
    return -1;
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = failure("broadcast socket");
    return -1;
  }
  const int on = 1;
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_port = htons(port);
  bound.sin_addr = broadcast;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0) {
    error = failure("cannot listen on the broadcast address of " + lan_address + " port " +
                    std::to_string(port));
    ::close(fd);
    return -1;
  }
  return fd;
}

int open_mdns_socket(const std::vector<std::string>& lan_addresses, std::string& error) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = failure("mDNS socket");
    return -1;
  }
  const int on = 1;
  // Another responder (a daemon of the host) may have the port too.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &kMdnsTtl, sizeof kMdnsTtl);
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_port = htons(dns::kMdnsPort);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0) {
    error = failure("cannot listen on mDNS port " + std::to_string(dns::kMdnsPort));
    ::close(fd);
    return -1;
  }
  for (const std::string& lan_address : lan_addresses) {
    ip_mreq membership{};
    std::memcpy(&membership.imr_multiaddr, dns::kMdnsGroup.data(), dns::kMdnsGroup.size());
    if (!parse_ipv4(lan_address, membership.imr_interface) ||
        ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) {
      error = failure("cannot join the mDNS group on " + lan_address);
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

void send_to_mdns_group(int fd, const std::vector<uint8_t>& bytes, const std::string& lan_address) {
  in_addr via{};
  if (!parse_ipv4(lan_address, via)) return;
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via);
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(dns::kMdnsPort);
  std::memcpy(&group.sin_addr, dns::kMdnsGroup.data(), dns::kMdnsGroup.size());
  ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&group),
           sizeof group);
}

}  // namespace sim
