// BSD socket implementation of visa/net.h.
#include "visa/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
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

bool lookup_addresses(const std::string& host, bool numeric_only, std::vector<Address>& out) {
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
    Address address;
    std::memcpy(address.storage, entry->ai_addr, entry->ai_addrlen);
    address.length = static_cast<uint32_t>(entry->ai_addrlen);
    out.push_back(address);
  }
  ::freeaddrinfo(found);
  return !out.empty();
}

// Shared by a name lookup's thread and its caller, who may stop waiting.
struct NameLookup {
  std::string host;
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  bool found = false;
  std::vector<Address> addresses;
};

void* run_name_lookup(void* argument) {
  std::unique_ptr<std::shared_ptr<NameLookup>> share(
      static_cast<std::shared_ptr<NameLookup>*>(argument));
  NameLookup& lookup = **share;
  std::vector<Address> addresses;
  const bool found = lookup_addresses(lookup.host, false, addresses);
  std::lock_guard<std::mutex> lock(lookup.mutex);
  lookup.addresses = std::move(addresses);
  lookup.found = found;
  lookup.done = true;
  lookup.finished.notify_all();
  return nullptr;
}

}  // namespace

NetStatus resolve(const std::string& host, bool numeric_only, const Deadline& deadline,
                  std::vector<Address>& out) {
  out.clear();
  if (numeric_only) {
    return lookup_addresses(host, true, out) ? NetStatus::kOk : NetStatus::kError;
  }
  // getaddrinfo() has no timeout of its own and may wait on an unreachable
  // name server for many seconds: it runs on a thread of its own, which is
  // left to finish alone when the deadline passes first.
  auto lookup = std::make_shared<NameLookup>();
  lookup->host = host;
  auto* thread_share = new (std::nothrow) std::shared_ptr<NameLookup>(lookup);
  pthread_t thread;
  if (thread_share == nullptr ||
      pthread_create(&thread, nullptr, run_name_lookup, thread_share) != 0) {
    delete thread_share;
    return lookup_addresses(host, false, out) ? NetStatus::kOk : NetStatus::kError;
  }
  pthread_detach(thread);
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
  while (sent < size) {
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
  for (;;) {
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

}  // namespace visa::net
