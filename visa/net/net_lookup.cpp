#include "visa/net/net_lookup.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <chrono>
#include <cstring>
#include <string_view>

#include "proto/ascii.h"

namespace visa::net {

namespace {

// "localhost" names this machine's loopback and nothing else (RFC 6761,
// section 6.3), so it needs no lookup: the default address of every run
// neither starts a lookup thread nor reads the resolver's configuration.
bool is_localhost(std::string_view host) {
  // A final dot only marks the name as absolute.
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return ascii::equals_nocase(host, "localhost");
}

// length is at most sizeof(Address::storage).
void add_address(const void* socket_address, size_t length, std::vector<Address>& out) {
  Address address;
  std::memcpy(address.storage, socket_address, length);
  address.length = static_cast<uint32_t>(length);
  out.push_back(address);
}

// IPv4 first: what a loopback service is likeliest to listen on.
void add_loopback_addresses(std::vector<Address>& out) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  add_address(&v4, sizeof v4, out);
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_addr.s6_addr[sizeof v6.sin6_addr.s6_addr - 1] = 1;  // ::1
  add_address(&v6, sizeof v6, out);
}

}  // namespace

bool lookup_addresses(const std::string& host, bool numeric_only, std::vector<Address>& out) {
  if (!sockets_ready()) return false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = numeric_only ? AI_NUMERICHOST : 0;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return false;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if ((entry->ai_family != AF_INET && entry->ai_family != AF_INET6) ||
        entry->ai_addrlen > sizeof(Address::storage)) {
      continue;
    }
    add_address(entry->ai_addr, entry->ai_addrlen, out);
  }
  ::freeaddrinfo(found);
  return !out.empty();
}

void run_lookup(NameLookup& lookup) {
  std::vector<Address> addresses;
  const bool found = lookup_addresses(lookup.host, false, addresses);
  std::lock_guard<std::mutex> lock(lookup.mutex);
  lookup.addresses = std::move(addresses);
  lookup.found = found;
  lookup.done = true;
  lookup.finished.notify_all();
}

NetStatus resolve(const std::string& host, bool numeric_only, const Deadline& deadline,
                  std::vector<Address>& out) {
  out.clear();
  if (numeric_only) {
    return lookup_addresses(host, true, out) ? NetStatus::kOk : NetStatus::kError;
  }
  if (is_localhost(host)) {
    add_loopback_addresses(out);
    return NetStatus::kOk;
  }
  // getaddrinfo() has no timeout of its own and may wait on an unreachable
  // name server for many seconds: it runs on a thread of its own, which is
  // left to finish alone when the deadline passes first.
  auto lookup = std::make_shared<NameLookup>();
  lookup->host = host;
  if (!start_lookup_thread(lookup)) {
    return lookup_addresses(host, false, out) ? NetStatus::kOk : NetStatus::kError;
  }
  std::unique_lock<std::mutex> lock(lookup->mutex);
  while (!lookup->done) {
    if (!deadline.limited()) {
      lookup->finished.wait(lock);
    } else if (deadline.expired()) {
      return NetStatus::kTimeout;
    } else {
      lookup->finished.wait_for(lock, std::chrono::milliseconds(deadline.wait_ms()));
    }
  }
  out = std::move(lookup->addresses);
  return lookup->found ? NetStatus::kOk : NetStatus::kError;
}

void set_port(Address& address, uint16_t port) {
  auto* sa = reinterpret_cast<sockaddr*>(address.storage);
  if (sa->sa_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(sa)->sin_port = htons(port);
  } else if (sa->sa_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(sa)->sin6_port = htons(port);
  }
}

std::string address_text(const Address& address) {
  char text[NI_MAXHOST] = {};
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(address.storage),
                    static_cast<socklen_t>(address.length), text, sizeof text, nullptr, 0,
                    NI_NUMERICHOST) != 0) {
    return std::string();
  }
  return text;
}

uint16_t port_of(const Address& address) {
  const auto* sa = reinterpret_cast<const sockaddr*>(address.storage);
  if (sa->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(sa)->sin_port);
  if (sa->sa_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port);
  }
  return 0;
}

}  // namespace visa::net
