#include "sim/server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "sim/lan_sockets.h"
#include "sim/portmap_connection.h"
#include "sim/portmapper.h"
#include "sim/socket_connection.h"
#include "sim/vxi11_connection.h"

namespace sim {

namespace {

constexpr const char* kLoopbackV4 = "127.0.0.1";
constexpr const char* kLoopbackV6 = "::1";
// Room for connections the loop has not taken yet: a burst of clients on a
// busy machine would otherwise overflow it, and each connection whose SYN
// is dropped waits a second before it tries again.
constexpr int kListenBacklog = 128;
// An ephemeral core port taken on the first address may be in use on
// another; a fresh one is tried this many times.
constexpr int kPortAttempts = 16;
// Stop reading from a peer that does not collect its replies.
constexpr size_t kMaxUnsentBytes = 256 * 1024;
constexpr size_t kReadChunk = 64 * 1024;
// A connection's send buffer is kept for its next reply up to this size (a
// streamed reply's pieces are no larger); a larger one goes back once sent.
constexpr size_t kKeptOutgoingCapacity = kMaxUnsentBytes;
// Largest UDP payload.
constexpr size_t kMaxDatagram = 65535;
// Work done for one socket in one pass of the loop, so a flood on one of
// them cannot hold up the others or the stop signal.
constexpr int kAcceptsPerPass = 16;
constexpr int kDatagramsPerPass = 64;
// How often accepting is tried again while descriptors are exhausted and
// no connection of ours has closed.
constexpr int64_t kAcceptRetryMs = 100;

// accept() failures that last until descriptors or memory are freed.
bool out_of_resources(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// accept() failures of the one connection being taken: Linux hands a
// connection's own early network errors to accept(). The next may be fine.
bool connection_failed(int error) {
  switch (error) {
    case ECONNABORTED:
    case EPROTO:
    case EINTR:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

timespec to_timespec(int64_t ms) {
  timespec wait{};
  wait.tv_sec = static_cast<time_t>(ms / 1000);
  wait.tv_nsec = static_cast<long>((ms % 1000) * 1000000);
  return wait;
}

int64_t monotonic_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

union SocketAddress {
  sockaddr base;
  sockaddr_in v4;
  sockaddr_in6 v6;
  sockaddr_storage storage;
};

bool make_address(const ListenAddress& listen, uint16_t port, SocketAddress& address,
                  socklen_t& length) {
  std::memset(&address, 0, sizeof address);
  if (listen.family == AF_INET) {
    address.v4.sin_family = AF_INET;
    address.v4.sin_port = htons(port);
    length = sizeof address.v4;
    return ::inet_pton(AF_INET, listen.address.c_str(), &address.v4.sin_addr) == 1;
  }
  address.v6.sin6_family = AF_INET6;
  address.v6.sin6_port = htons(port);
  length = sizeof address.v6;
  return ::inet_pton(AF_INET6, listen.address.c_str(), &address.v6.sin6_addr) == 1;
}

// Returns the socket, or -1 with errno set.
int open_socket(const ListenAddress& listen, int type, uint16_t port) {
  SocketAddress address{};
  socklen_t length = 0;
  if (!make_address(listen, port, address, length)) {
    errno = EINVAL;
    return -1;
  }
  const int fd = ::socket(listen.family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  if (listen.family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  // Lets a restarted sim take its port back while old connections linger.
  if (type == SOCK_STREAM) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, &address.base, length) != 0 ||
      (type == SOCK_STREAM && ::listen(fd, kListenBacklog) != 0)) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

uint16_t bound_port(int fd) {
  SocketAddress address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, &address.base, &length) != 0) return 0;
  return ntohs(address.base.sa_family == AF_INET ? address.v4.sin_port : address.v6.sin6_port);
}

bool address_available(const ListenAddress& listen) {
  const int fd = open_socket(listen, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::string describe(const ListenAddress& listen, uint16_t port, const char* what) {
  return std::string("cannot listen on ") + listen.address + " port " + std::to_string(port) +
         " (" + what + "): " + std::strerror(errno);
}

}  // namespace

std::vector<ListenAddress> listen_addresses(const std::vector<std::string>& requested) {
  std::vector<ListenAddress> addresses;
  const auto add = [&addresses](int family, const std::string& text, bool optional) {
    for (ListenAddress& known : addresses) {
      if (known.family == family && known.address == text) {
        known.optional = known.optional && optional;
        return;
      }
    }
    addresses.push_back(ListenAddress{family, text, optional});
  };
  std::vector<std::string> names = requested;
  if (names.empty()) names.push_back("localhost");
  for (const std::string& name : names) {
    if (name == "localhost") {
      add(AF_INET, kLoopbackV4, false);
      add(AF_INET6, kLoopbackV6, true);
    } else {
      add(name.find(':') == std::string::npos ? AF_INET : AF_INET6, name, false);
    }
  }
  return addresses;
}

Server::Server(Services services, ServerConfig config)
    : services_(services),
      hislip_(services.hislip, *this),
      vxi11_(services.vxi11, *this),
      config_(std::move(config)) {}

Server::~Server() {
  for (auto& entry : slots_) ::close(entry.second.fd);
  close_listeners();
}

void Server::close_listeners() {
  for (const Endpoint& endpoint : listeners_) ::close(endpoint.fd);
  listeners_.clear();
}

bool Server::open(std::string& error) {
  std::vector<ListenAddress> addresses;
  for (const ListenAddress& listen : config_.addresses) {
    if (!listen.optional || address_available(listen)) addresses.push_back(listen);
  }
  config_.addresses = std::move(addresses);
  if (config_.addresses.empty()) {
    error = "no address to listen on";
    return false;
  }
  for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
    bool port_clash = false;
    if (open_listeners(error, port_clash)) return true;
    close_listeners();
    // Only a clash on a port we picked ourselves is worth another try.
    if (!port_clash) return false;
  }
  return false;
}

bool Server::open_listeners(std::string& error, bool& port_clash) {
  core_port_ = config_.core_port;
  if (!open_stream_listeners(Role::kCoreListener, "core channel, tcp", core_port_, error,
                             port_clash)) {
    return false;
  }
  hislip_port_ = config_.hislip_port;
  if (!open_stream_listeners(Role::kHislipListener, "hislip, tcp", hislip_port_, error,
                             port_clash)) {
    return false;
  }
  socket_port_ = config_.socket_port.value_or(0);
  if (config_.socket_port &&
      !open_stream_listeners(Role::kSocketListener, "socket, tcp", socket_port_, error,
                             port_clash)) {
    return false;
  }
  std::vector<std::string> lan_addresses;
  for (const ListenAddress& listen : config_.addresses) {
    if (listen.lan) lan_addresses.push_back(listen.address);
  }
  if (config_.mdns) {
    if (lan_addresses.empty()) {
      error = "mDNS needs an address on a LAN";
      return false;
    }
    const int mdns = open_mdns_socket(lan_addresses, error);
    if (mdns < 0) return false;
    // Its responder comes with serve_mdns().
    listeners_.push_back(
        Endpoint{mdns, Role::kMdnsDatagram, nullptr, mdns, lan_addresses.front()});
  }
  if (config_.portmapper_port == 0) return true;
  portmap_datagrams_ =
      std::make_unique<PortmapDatagrams>(core_port_, config_.silent_portmapper);
  for (const ListenAddress& listen : config_.addresses) {
    const int tcp = open_socket(listen, SOCK_STREAM, config_.portmapper_port);
    if (tcp < 0) {
      error = describe(listen, config_.portmapper_port, "portmapper, tcp");
      return false;
    }
    listeners_.push_back(Endpoint{tcp, Role::kPortmapListener, nullptr, -1, listen.address});
    const int udp = open_socket(listen, SOCK_DGRAM, config_.portmapper_port);
    if (udp < 0) {
      error = describe(listen, config_.portmapper_port, "portmapper, udp");
      return false;
    }
    listeners_.push_back(
        Endpoint{udp, Role::kPortmapDatagram, portmap_datagrams_.get(), udp, listen.address});
    if (!listen.lan) continue;
    const int broadcast = open_broadcast_socket(listen.address, config_.portmapper_port, error);
    if (broadcast < 0) return false;
    listeners_.push_back(Endpoint{broadcast, Role::kPortmapDatagram, portmap_datagrams_.get(),
                                  udp, listen.address});
  }
  return true;
}

bool Server::open_stream_listeners(Role role, const char* what, uint16_t& port,
                                   std::string& error, bool& port_clash) {
  const bool picked = port == 0;
  for (const ListenAddress& listen : config_.addresses) {
    const int fd = open_socket(listen, SOCK_STREAM, port);
    if (fd < 0) {
      port_clash = errno == EADDRINUSE && picked;
      error = describe(listen, port, what);
      return false;
    }
    listeners_.push_back(Endpoint{fd, role, nullptr, -1, listen.address});
    if (port == 0) port = bound_port(fd);
  }
  return true;
}

bool Server::run(int stop_fd, std::string& error) {
  // Where a pollfd came from: the stop descriptor, a listener (by index) or
  // a connection (by id).
  enum class Owner { kStop, kListener, kConnection };
  std::vector<pollfd> fds;
  std::vector<std::pair<Owner, uint64_t>> owners;
  while (true) {
    closed_.clear();
    if (memory_freed_) {
      // What clients that left held goes back to the system, small blocks
      // in the middle of the heap too; once a pass, however many left.
      ::malloc_trim(0);
      memory_freed_ = false;
    }
    fds.clear();
    owners.clear();
    fds.push_back(pollfd{stop_fd, POLLIN, 0});
    owners.emplace_back(Owner::kStop, 0);
    std::optional<int64_t> next_deadline;
    if (accept_paused_until_ && *accept_paused_until_ <= monotonic_ms()) {
      accept_paused_until_.reset();
    }
    for (size_t i = 0; i < listeners_.size(); ++i) {
      if (accept_paused_until_ && !is_datagram(listeners_[i].role)) continue;
      fds.push_back(pollfd{listeners_[i].fd, POLLIN, 0});
      owners.emplace_back(Owner::kListener, i);
    }
    if (accept_paused_until_) next_deadline = accept_paused_until_;
    for (const auto& entry : slots_) {
      const Slot& slot = entry.second;
      short events = 0;
      const size_t unsent = slot.outgoing.size() - slot.outgoing_sent;
      if (slot.connecting) {
        // Writable once established; failed, with an error or a hang-up.
        fds.push_back(pollfd{slot.fd, POLLOUT, 0});
        owners.emplace_back(Owner::kConnection, entry.first);
        continue;
      }
      if (slot.paused_by == 0 && unsent < kMaxUnsentBytes && slot.connection->receptive()) {
        events |= POLLIN;
      } else {
        // Not reading from it for now, but a peer that leaves must still be
        // noticed, or its descriptor would stay until the owed reply is due.
        events |= POLLRDHUP;
      }
      if (unsent > 0) events |= POLLOUT;
      fds.push_back(pollfd{slot.fd, events, 0});
      owners.emplace_back(Owner::kConnection, entry.first);
    }
    for (const Timer& timer : timers_) {
      // A timer woken early is due now.
      const int64_t due = timer.wake_when && timer.wake_when() ? 0 : timer.due;
      if (!next_deadline || due < *next_deadline) next_deadline = due;
    }

    timespec wait{};
    timespec* wait_limit = nullptr;
    if (next_deadline) {
      const int64_t remaining = *next_deadline - monotonic_ms();
      wait = to_timespec(remaining > 0 ? remaining : 0);
      wait_limit = &wait;
    }
    const int ready = ::ppoll(fds.data(), fds.size(), wait_limit, nullptr);
    if (ready < 0) {
      if (errno == EINTR) continue;
      error = std::string("poll: ") + std::strerror(errno);
      return false;
    }
    if (fds[0].revents != 0) return true;
    run_due_timers(monotonic_ms());

    for (size_t i = 1; i < fds.size(); ++i) {
      const short revents = fds[i].revents;
      if (revents == 0) continue;
      if (owners[i].first == Owner::kListener) {
        const Endpoint& listener = listeners_[owners[i].second];
        if (is_datagram(listener.role)) {
          answer_datagrams(listener);
        } else if (!accept_paused_until_) {
          accept_connections(listener);
        }
        continue;
      }
      const uint64_t id = owners[i].second;
      if (!is_open(id)) continue;
      if (slots_.at(id).connecting) {
        finish_connect(id);
        continue;
      }
      if ((revents & POLLOUT) != 0) {
        if (!flush(id)) continue;
        // Room again: more of a reply being streamed, and the input that
        // waited for the room.
        slots_.at(id).connection->writable();
        if (!is_open(id)) continue;
      }
      if ((fds[i].events & POLLIN) == 0) {
        // The peer left while we were not reading: whatever it was owed
        // has nobody to go to.
        if ((revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) close(id);
        continue;
      }
      if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0) read_from(id);
    }
    process_resumed();
    pass_on_service_request();
  }
}

void Server::accept_connections(const Endpoint& listener) {
  for (int accepted = 0; accepted < kAcceptsPerPass;) {
    const int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (out_of_resources(errno)) {
        accept_paused_until_ = monotonic_ms() + kAcceptRetryMs;
        return;
      }
      if (!connection_failed(errno)) return;
      ++accepted;
      continue;
    }
    ++accepted;
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const uint64_t id = next_connection_id_++;
    ConnectionHost& host = *this;
    Slot& slot = slots_[id];
    slot.fd = fd;
    switch (listener.role) {
      case Role::kHislipListener:
        slot.connection = hislip_.accept(id);
        break;
      case Role::kCoreListener:
        slot.connection = vxi11_.accept(id);
        break;
      case Role::kSocketListener:
        slot.connection = std::make_unique<SocketConnection>(id, host, services_.socket);
        break;
      case Role::kPortmapListener:
      case Role::kPortmapDatagram:
      case Role::kMdnsDatagram:
        slot.connection = std::make_unique<PortmapConnection>(id, host, core_port_,
                                                              config_.silent_portmapper);
        break;
    }
    // Told why where its protocol can, before it is closed.
    if (slots_.size() > kMaxConnections) {
      slot.connection->refuse(Refusal::kTooManyConnections);
    }
  }
}

void Server::serve_device(int fd, const std::function<std::unique_ptr<Connection>(
                                          uint64_t id, ConnectionHost& host)>& make) {
  const uint64_t id = next_connection_id_++;
  Slot& slot = slots_[id];
  slot.fd = fd;
  slot.device = true;
  slot.connection = make(id, *this);
}

void Server::serve_mdns(const DatagramService& responder) {
  for (Endpoint& endpoint : listeners_) {
    if (endpoint.role == Role::kMdnsDatagram) endpoint.datagrams = &responder;
  }
}

void Server::answer_datagrams(const Endpoint& endpoint) {
  datagram_.resize(kMaxDatagram);
  for (int answered = 0; answered < kDatagramsPerPass; ++answered) {
    SocketAddress peer{};
    socklen_t peer_length = sizeof peer;
    const ssize_t received =
        ::recvfrom(endpoint.fd, datagram_.data(), datagram_.size(), 0, &peer.base, &peer_length);
    if (received < 0) return;
    if (endpoint.datagrams == nullptr) continue;
    const uint16_t source_port =
        ntohs(peer.base.sa_family == AF_INET6 ? peer.v6.sin6_port : peer.v4.sin_port);
    const std::optional<DatagramAnswer> answer = endpoint.datagrams->answer_datagram(
        datagram_.data(), static_cast<size_t>(received), source_port);
    if (!answer) continue;
    if (answer->to == DatagramAnswer::To::kGroup) {
      send_to_mdns_group(endpoint.fd, answer->bytes, endpoint.lan_address);
    } else {
      ::sendto(endpoint.reply_fd, answer->bytes.data(), answer->bytes.size(), 0, &peer.base,
               peer_length);
    }
  }
}

void Server::read_from(uint64_t id) {
  Slot& slot = slots_.at(id);
  uint8_t buffer[kReadChunk];
  const ssize_t received = slot.device ? ::read(slot.fd, buffer, sizeof buffer)
                                       : ::recv(slot.fd, buffer, sizeof buffer, 0);
  if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (received <= 0) {
    close(id);
    return;
  }
  slot.connection->receive(buffer, static_cast<size_t>(received));
  if (!is_open(id)) return;
  recount(id);
  enforce_buffer_cap();
}

void Server::recount(uint64_t id) {
  Slot& slot = slots_.at(id);
  const size_t now = slot.outgoing.size() - slot.outgoing_sent + slot.connection->held();
  held_ = held_ - slot.held + now;
  slot.held = now;
}

void Server::enforce_buffer_cap() {
  while (held_ + services_.hislip.buffered() > kMaxBufferedTotal) {
    // Rare, and bounded by kMaxConnections: the one holding the most goes.
    uint64_t largest = kNoConnection;
    size_t most = 0;
    for (const auto& entry : slots_) {
      const Slot& slot = entry.second;
      const size_t bytes = slot.held + slot.connection->shared_held();
      if (bytes > most) {
        most = bytes;
        largest = entry.first;
      }
    }
    if (largest == kNoConnection) return;
    slots_.at(largest).connection->refuse(Refusal::kOutOfBufferSpace);
    // Whatever its protocol made of it, it goes.
    close(largest);
  }
}

size_t Server::room(uint64_t connection) const {
  const auto found = slots_.find(connection);
  if (found == slots_.end()) return 0;
  const size_t unsent = found->second.outgoing.size() - found->second.outgoing_sent;
  return unsent < kMaxUnsentBytes ? kMaxUnsentBytes - unsent : 0;
}

void Server::send(uint64_t connection, const std::vector<uint8_t>& bytes) {
  const auto found = slots_.find(connection);
  if (found == slots_.end()) return;
  Slot& slot = found->second;
  size_t written = 0;
  if (!slot.connecting && slot.outgoing_sent == slot.outgoing.size()) {
    // Nothing waits before these: what the socket takes now needs no queue.
    switch (write_now(slot, bytes.data(), bytes.size(), written)) {
      case Written::kAll:
        return;
      case Written::kFailed:
        close(connection);
        return;
      case Written::kBlocked:
        break;
    }
  }
  drop_sent(slot);
  slot.outgoing.insert(slot.outgoing.end(), bytes.begin() + static_cast<std::ptrdiff_t>(written),
                       bytes.end());
  flush(connection);
}

bool Server::hand_over(uint64_t connection, std::vector<uint8_t>& bytes) {
  const auto found = slots_.find(connection);
  if (found == slots_.end()) {
    bytes.clear();
    return false;
  }
  Slot& slot = found->second;
  if (slot.connecting || slot.outgoing_sent < slot.outgoing.size()) {
    send(connection, bytes);
    bytes.clear();
    return false;
  }
  slot.outgoing.swap(bytes);
  slot.outgoing_sent = 0;
  bytes.clear();
  if (!flush(connection)) return false;
  return slots_.at(connection).outgoing.empty();
}

Server::Written Server::write_now(const Slot& slot, const uint8_t* data, size_t count,
                                  size_t& written) {
  while (written < count) {
    const ssize_t sent = slot.device
                             ? ::write(slot.fd, data + written, count - written)
                             : ::send(slot.fd, data + written, count - written, MSG_NOSIGNAL);
    if (sent < 0) {
      return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Written::kBlocked
                                                                        : Written::kFailed;
    }
    written += static_cast<size_t>(sent);
  }
  return Written::kAll;
}

void Server::drop_sent(Slot& slot) {
  const size_t unsent = slot.outgoing.size() - slot.outgoing_sent;
  if (slot.outgoing_sent == 0 || slot.outgoing_sent < unsent) return;
  slot.outgoing.erase(slot.outgoing.begin(),
                      slot.outgoing.begin() + static_cast<std::ptrdiff_t>(slot.outgoing_sent));
  slot.outgoing_sent = 0;
}

bool Server::flush(uint64_t id) {
  Slot& slot = slots_.at(id);
  // What is queued goes once the connection is established.
  if (slot.connecting) return true;
  switch (write_now(slot, slot.outgoing.data(), slot.outgoing.size(), slot.outgoing_sent)) {
    case Written::kBlocked:
      recount(id);
      return true;
    case Written::kFailed:
      close(id);
      return false;
    case Written::kAll:
      break;
  }
  slot.outgoing.clear();
  slot.outgoing_sent = 0;
  // A large reply's buffer is given back once it is out.
  if (slot.outgoing.capacity() > kKeptOutgoingCapacity) std::vector<uint8_t>().swap(slot.outgoing);
  recount(id);
  return true;
}

void Server::close(uint64_t connection) {
  const auto found = slots_.find(connection);
  if (found == slots_.end()) return;
  ::close(found->second.fd);
  held_ -= found->second.held;
  memory_freed_ = true;
  closed_.push_back(std::move(found->second.connection));
  slots_.erase(found);
  // A descriptor is free again: a waiting connection can be taken.
  accept_paused_until_.reset();
  Connection* gone = closed_.back().get();
  gone->closed();
}

uint64_t Server::after(uint32_t delay_ms, uint64_t paused, std::function<void()> run,
                       std::function<bool()> wake_when) {
  const uint64_t id = ++last_timer_id_;
  const auto slot = slots_.find(paused);
  if (slot != slots_.end()) slot->second.paused_by = id;
  timers_.push_back(Timer{id, monotonic_ms() + delay_ms, paused, std::move(run),
                          std::move(wake_when)});
  return id;
}

void Server::cancel(uint64_t timer) {
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->id != timer) continue;
    const Timer cancelled = std::move(*it);
    timers_.erase(it);
    lift_pause(cancelled);
    return;
  }
}

bool Server::paused(uint64_t connection) const {
  const auto slot = slots_.find(connection);
  return slot != slots_.end() && slot->second.paused_by != 0;
}

void Server::run_due_timers(int64_t now) {
  for (;;) {
    // Asked afresh after each run: the first held call to resume may take
    // the lock that the next one waits for.
    auto next = timers_.end();
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      const bool ready = it->due <= now || (it->wake_when && it->wake_when());
      if (ready && (next == timers_.end() || it->due < next->due)) next = it;
    }
    if (next == timers_.end()) return;
    Timer timer = std::move(*next);
    timers_.erase(next);
    lift_pause(timer);
    timer.run();
  }
}

void Server::lift_pause(const Timer& timer) {
  const auto slot = slots_.find(timer.paused);
  if (slot != slots_.end() && slot->second.paused_by == timer.id) {
    slot->second.paused_by = 0;
    resumed_.push_back(timer.paused);
  }
}

uint64_t Server::connect(uint32_t host_address, uint16_t port,
                         const std::function<std::unique_ptr<Connection>(uint64_t id)>& make) {
  if (slots_.size() >= kMaxConnections) return kNoConnection;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return kNoConnection;
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(host_address);
  const int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  if (result != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return kNoConnection;
  }
  const uint64_t id = next_connection_id_++;
  Slot& slot = slots_[id];
  slot.fd = fd;
  slot.connecting = result != 0;
  slot.connection = make(id);
  return id;
}

void Server::finish_connect(uint64_t id) {
  Slot& slot = slots_.at(id);
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(slot.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
    close(id);
    return;
  }
  slot.connecting = false;
  flush(id);
}

void Server::pass_on_service_request() {
  if (!services_.instrument.take_service_request()) return;
  hislip_.carry_out(services_.hislip.service_request());
  vxi11_.send_interrupts(services_.vxi11.service_requested());
  // A raw socket has no way to tell its client.
}

void Server::process_resumed() {
  while (!resumed_.empty()) {
    const uint64_t id = resumed_.back();
    resumed_.pop_back();
    const auto slot = slots_.find(id);
    if (slot == slots_.end()) continue;
    slot->second.connection->resume();
    if (is_open(id)) recount(id);
  }
}

}  // namespace sim
