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

std::string ipv4_text(const Ipv4& ip) {
  std::string text;
  for (size_t i = 0; i < ip.size(); ++i) {
    if (i > 0) text += '.';
    text += std::to_string(ip[i]);
  }
  return text;
}

}  // namespace visa::net
