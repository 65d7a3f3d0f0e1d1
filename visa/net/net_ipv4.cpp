// The IPv4 address helpers of visa/net.h, shared by both platforms.
#include "visa/net/net.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstring>

namespace visa::net {

Address ipv4_address(const Ipv4& ip, uint16_t port) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(port);
  std::memcpy(&v4.sin_addr, ip.data(), ip.size());
  Address address;
  std::memcpy(address.storage, &v4, sizeof v4);
  address.length = sizeof v4;
  return address;
}

bool ipv4_of(const Address& address, Ipv4& ip) {
  const auto* sa = reinterpret_cast<const sockaddr*>(address.storage);
  if (address.length < sizeof(sockaddr_in) || sa->sa_family != AF_INET) return false;
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(address.storage);
  std::memcpy(ip.data(), &v4->sin_addr, ip.size());
  return true;
}

bool same_host(const Address& a, const Address& b) {
  const auto* first = reinterpret_cast<const sockaddr*>(a.storage);
  const auto* second = reinterpret_cast<const sockaddr*>(b.storage);
  if (first->sa_family != second->sa_family) return false;
  if (first->sa_family == AF_INET && a.length >= sizeof(sockaddr_in) &&
      b.length >= sizeof(sockaddr_in)) {
    return std::memcmp(&reinterpret_cast<const sockaddr_in*>(a.storage)->sin_addr,
                       &reinterpret_cast<const sockaddr_in*>(b.storage)->sin_addr,
                       sizeof(in_addr)) == 0;
  }
  if (first->sa_family == AF_INET6 && a.length >= sizeof(sockaddr_in6) &&
      b.length >= sizeof(sockaddr_in6)) {
    const auto* v6a = reinterpret_cast<const sockaddr_in6*>(a.storage);
    const auto* v6b = reinterpret_cast<const sockaddr_in6*>(b.storage);
    // A link-local address is the same host only on the same link.
    return std::memcmp(&v6a->sin6_addr, &v6b->sin6_addr, sizeof(in6_addr)) == 0 &&
           v6a->sin6_scope_id == v6b->sin6_scope_id;
  }
  return false;
}

std::string ipv4_text(const Ipv4& ip) {
  std::string text;
  for (size_t i = 0; i < ip.size(); ++i) {
    if (i > 0) text += '.';
    text += std::to_string(ip[i]);
  }
  return text;
}

}  // namespace visa::net
