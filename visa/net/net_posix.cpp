// BSD socket implementation of visa/net.h.
#include "visa/net/net.h"
#include "visa/net/net_lookup.h"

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
  while (sent < size) {
    // Checked on every pass: a peer that keeps the socket ready must not
    // hold the caller past its deadline.
    if (deadline.expired()) return NetStatus::kTimeout;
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
    if (deadline.expired()) return NetStatus::kTimeout;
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

}  // namespace visa::net
