// BSD socket implementation of visa/net.h.
#include "visa/net/net.h"
#include "visa/net/net_lookup.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

namespace visa::net {

namespace {

int fd_of(SocketHandle socket) { return static_cast<int>(socket); }

bool make_non_blocking(int fd) {
  const int flags = fcntl(fd, F_GETFL, 0);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

int open_socket(const Address& address, int type) {
  const auto* sa = reinterpret_cast<const sockaddr*>(address.storage);
  const int fd = ::socket(sa->sa_family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (!make_non_blocking(fd)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Waits until fd is ready for events. kOk when ready (or in error, which
// the following call then reports), kTimeout when the deadline passed.
NetStatus wait_for(int fd, short events, const Deadline& deadline) {
  for (;;) {
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, deadline.wait_ms());
    if (ready > 0) return NetStatus::kOk;
    if (ready == 0) {
      if (deadline.expired()) return NetStatus::kTimeout;
      continue;
    }
    if (errno != EINTR) return NetStatus::kError;
  }
}

NetStatus status_of_errno(int error) {
  switch (error) {
    case ECONNREFUSED:
      return NetStatus::kRefused;
    case ECONNRESET:
    case EPIPE:
    case ENOTCONN:
      return NetStatus::kClosed;
    case ETIMEDOUT:
      return NetStatus::kTimeout;
    default:
      return NetStatus::kError;
  }
}

void* run_name_lookup(void* argument) {
  std::unique_ptr<std::shared_ptr<NameLookup>> share(
      static_cast<std::shared_ptr<NameLookup>*>(argument));
  run_lookup(**share);
  return nullptr;
}

}  // namespace

bool sockets_ready() { return true; }

bool start_lookup_thread(const std::shared_ptr<NameLookup>& lookup) {
  auto* thread_share = new (std::nothrow) std::shared_ptr<NameLookup>(lookup);
  if (thread_share == nullptr) return false;
  pthread_t thread;
  if (pthread_create(&thread, nullptr, run_name_lookup, thread_share) != 0) {
    delete thread_share;
    return false;
  }
  pthread_detach(thread);
  return true;
}

NetStatus tcp_connect(const Address& address, const Deadline& deadline, SocketHandle& out) {
  out = kNoSocket;
  const int fd = open_socket(address, SOCK_STREAM);
  if (fd < 0) return NetStatus::kError;
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  const auto* sa = reinterpret_cast<const sockaddr*>(address.storage);
  if (::connect(fd, sa, address.length) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) {
      const NetStatus status = status_of_errno(errno);
      ::close(fd);
      return status == NetStatus::kError ? NetStatus::kRefused : status;
    }
    const NetStatus waited = wait_for(fd, POLLOUT, deadline);
    if (waited != NetStatus::kOk) {
      ::close(fd);
      return waited;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error != 0) {
      ::close(fd);
      // Unreachable hosts and networks are as good as a refusal: move on.
      const NetStatus status = status_of_errno(error);
      return status == NetStatus::kTimeout ? status : NetStatus::kRefused;
    }
  }
  out = fd;
  return NetStatus::kOk;
}

NetStatus send_all(SocketHandle socket, const uint8_t* data, size_t size, const Deadline& deadline,
                   size_t& sent) {
  sent = 0;
  const int fd = fd_of(socket);
  for (bool first = true; sent < size; first = false) {
    // A passed deadline still lets the first pass take what the socket
    // takes at once (a zero timeout means "what can be done at once"); later
    // passes check it, so a peer that keeps the socket ready cannot hold the
    // caller past its deadline.
    if (!first && deadline.expired()) return NetStatus::kTimeout;
    // MSG_NOSIGNAL: a closed peer must give an error status, never SIGPIPE.
    const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const NetStatus waited = wait_for(fd, POLLOUT, deadline);
      if (waited != NetStatus::kOk) return waited;
      continue;
    }
    return n < 0 ? status_of_errno(errno) : NetStatus::kError;
  }
  return NetStatus::kOk;
}

NetStatus receive_some(SocketHandle socket, uint8_t* buffer, size_t capacity,
                       const Deadline& deadline, size_t& received) {
  received = 0;
  const int fd = fd_of(socket);
  // As in send_all: the first pass takes what has arrived, whatever the
  // deadline.
  for (bool first = true;; first = false) {
    if (!first && deadline.expired()) return NetStatus::kTimeout;
    const ssize_t n = ::recv(fd, buffer, capacity, 0);
    if (n > 0) {
      received = static_cast<size_t>(n);
      return NetStatus::kOk;
    }
    if (n == 0) return NetStatus::kClosed;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return status_of_errno(errno);
    const NetStatus waited = wait_for(fd, POLLIN, deadline);
    if (waited != NetStatus::kOk) return waited;
  }
}

NetStatus udp_connect(const Address& address, SocketHandle& out) {
  out = kNoSocket;
  const int fd = open_socket(address, SOCK_DGRAM);
  if (fd < 0) return NetStatus::kError;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(address.storage), address.length) != 0) {
    const NetStatus status = status_of_errno(errno);
    ::close(fd);
    return status == NetStatus::kError ? NetStatus::kRefused : status;
  }
  out = fd;
  return NetStatus::kOk;
}

NetStatus udp_send(SocketHandle socket, const uint8_t* data, size_t size) {
  for (;;) {
    const ssize_t n = ::send(fd_of(socket), data, size, MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(size)) return NetStatus::kOk;
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? status_of_errno(errno) : NetStatus::kError;
  }
}

NetStatus udp_receive(SocketHandle socket, uint8_t* buffer, size_t capacity,
                      const Deadline& deadline, size_t& received) {
  received = 0;
  const int fd = fd_of(socket);
  for (;;) {
    if (deadline.expired()) return NetStatus::kTimeout;
    const ssize_t n = ::recv(fd, buffer, capacity, 0);
    if (n >= 0) {
      received = static_cast<size_t>(n);
      return NetStatus::kOk;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return status_of_errno(errno);
    const NetStatus waited = wait_for(fd, POLLIN, deadline);
    if (waited != NetStatus::kOk) return waited;
  }
}

void close_socket(SocketHandle socket) {
  if (socket != kNoSocket) ::close(fd_of(socket));
}

void shutdown_socket(SocketHandle socket) {
  if (socket != kNoSocket) ::shutdown(fd_of(socket), SHUT_RDWR);
}

namespace {

NetStatus socket_name(int fd, bool peer, Address& out) {
  sockaddr_storage name{};
  socklen_t length = sizeof name;
  const int result = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&name), &length)
                          : ::getsockname(fd, reinterpret_cast<sockaddr*>(&name), &length);
  if (result != 0 || length > sizeof out.storage) return NetStatus::kError;
  out = Address();
  std::memcpy(out.storage, &name, length);
  out.length = static_cast<uint32_t>(length);
  return NetStatus::kOk;
}

}  // namespace

NetStatus local_address(SocketHandle socket, Address& out) {
  return socket_name(fd_of(socket), false, out);
}

NetStatus peer_address(SocketHandle socket, Address& out) {
  return socket_name(fd_of(socket), true, out);
}

NetStatus tcp_listen(const Address& address, int backlog, SocketHandle& out) {
  out = kNoSocket;
  const int fd = open_socket(address, SOCK_STREAM);
  if (fd < 0) return NetStatus::kError;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(address.storage), address.length) != 0 ||
      ::listen(fd, backlog) != 0) {
    ::close(fd);
    return NetStatus::kError;
  }
  out = fd;
  return NetStatus::kOk;
}

NetStatus accept_connection(SocketHandle listener, SocketHandle& out, Address& peer) {
  out = kNoSocket;
  for (;;) {
    sockaddr_storage name{};
    socklen_t length = sizeof name;
    const int fd = ::accept4(fd_of(listener), reinterpret_cast<sockaddr*>(&name), &length,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      peer = Address();
      const size_t kept = std::min<size_t>(length, sizeof peer.storage);
      std::memcpy(peer.storage, &name, kept);
      peer.length = static_cast<uint32_t>(kept);
      out = fd;
      return NetStatus::kOk;
    }
    // A connection that failed before it was taken: the next may be fine.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return NetStatus::kTimeout;
    return status_of_errno(errno);
  }
}

NetStatus wait_readable(const std::vector<SocketHandle>& sockets, const Deadline& deadline,
                        std::vector<bool>& ready) {
  ready.assign(sockets.size(), false);
  std::vector<pollfd> entries;
  entries.reserve(sockets.size());
  for (SocketHandle socket : sockets) entries.push_back(pollfd{fd_of(socket), POLLIN, 0});
  for (;;) {
    const int count = ::poll(entries.data(), entries.size(), deadline.wait_ms());
    if (count > 0) {
      for (size_t i = 0; i < entries.size(); ++i) ready[i] = entries[i].revents != 0;
      return NetStatus::kOk;
    }
    if (count == 0) {
      if (deadline.expired()) return NetStatus::kTimeout;
      continue;
    }
    if (errno != EINTR) return NetStatus::kError;
  }
}

NetStatus local_ipv4_interfaces(std::vector<LocalInterface>& out) {
  out.clear();
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return NetStatus::kError;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET ||
        (entry->ifa_flags & IFF_UP) == 0) {
      continue;
    }
    LocalInterface local;
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    std::memcpy(local.address.data(), &address->sin_addr, local.address.size());
    local.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
    local.multicast = (entry->ifa_flags & IFF_MULTICAST) != 0;
    if ((entry->ifa_flags & IFF_BROADCAST) != 0 && entry->ifa_netmask != nullptr) {
      const auto* mask = reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask);
      const uint32_t host = ntohl(address->sin_addr.s_addr);
      const uint32_t broadcast = host | ~ntohl(mask->sin_addr.s_addr);
      const uint32_t wire = htonl(broadcast);
      std::memcpy(local.broadcast.data(), &wire, local.broadcast.size());
      local.has_broadcast = true;
    }
    out.push_back(local);
  }
  ::freeifaddrs(list);
  return NetStatus::kOk;
}

NetStatus udp_open_unbound(SocketHandle& out) {
  out = kNoSocket;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return NetStatus::kError;
  const int on = 1;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    ::close(fd);
    return NetStatus::kError;
  }
  out = fd;
  return NetStatus::kOk;
}

NetStatus udp_multicast_via(SocketHandle socket, const Ipv4& interface_address, uint8_t ttl) {
  in_addr via{};
  std::memcpy(&via, interface_address.data(), interface_address.size());
  const unsigned char hops = ttl;
  const int fd = fd_of(socket);
  if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via) != 0 ||
      ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &hops, sizeof hops) != 0) {
    return NetStatus::kError;
  }
  return NetStatus::kOk;
}

NetStatus udp_send_to(SocketHandle socket, const uint8_t* data, size_t size, const Address& to) {
  for (;;) {
    const ssize_t n = ::sendto(fd_of(socket), data, size, MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(to.storage), to.length);
    if (n == static_cast<ssize_t>(size)) return NetStatus::kOk;
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? status_of_errno(errno) : NetStatus::kError;
  }
}

NetStatus udp_receive_from(SocketHandle socket, uint8_t* buffer, size_t capacity,
                           const Deadline& deadline, size_t& received, Address& from) {
  received = 0;
  const int fd = fd_of(socket);
  for (;;) {
    if (deadline.expired()) return NetStatus::kTimeout;
    sockaddr_storage peer{};
    socklen_t peer_length = sizeof peer;
    const ssize_t n =
        ::recvfrom(fd, buffer, capacity, 0, reinterpret_cast<sockaddr*>(&peer), &peer_length);
    if (n >= 0) {
      received = static_cast<size_t>(n);
      const size_t length = std::min<size_t>(peer_length, sizeof from.storage);
      std::memcpy(from.storage, &peer, length);
      from.length = static_cast<uint32_t>(length);
      return NetStatus::kOk;
    }
    if (errno == EINTR) continue;
    // An ICMP error for an earlier datagram (a host with nothing on the
    // port): not a reason to stop listening for the others.
    if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return status_of_errno(errno);
    const NetStatus waited = wait_for(fd, POLLIN, deadline);
    if (waited != NetStatus::kOk) return waited;
  }
}

}  // namespace visa::net
