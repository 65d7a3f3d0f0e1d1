#include "sim/server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "sim/portmapper.h"

namespace sim {

namespace {

constexpr const char* kLoopbackV4 = "127.0.0.1";
constexpr const char* kLoopbackV6 = "::1";
constexpr int kListenBacklog = 16;
// An ephemeral core port taken on the first address may be in use on
// another; a fresh one is tried this many times.
constexpr int kPortAttempts = 16;
// Stop reading from a peer that does not collect its replies.
constexpr size_t kMaxUnsentBytes = 256 * 1024;
constexpr size_t kReadChunk = 64 * 1024;
// Largest UDP payload.
constexpr size_t kMaxDatagram = 65535;
// Work done for one socket in one pass of the loop, so a flood on one of
// them cannot hold up the others or the stop signal.
constexpr int kAcceptsPerPass = kListenBacklog;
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

Server::Server(Vxi11Service& core, HislipService& hislip, ServerConfig config)
    : core_(core), hislip_(hislip), config_(std::move(config)) {}

Server::~Server() {
  for (auto& entry : connections_) ::close(entry.second->fd);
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
  if (config_.portmapper_port == 0) return true;
  for (const ListenAddress& listen : config_.addresses) {
    const int tcp = open_socket(listen, SOCK_STREAM, config_.portmapper_port);
    if (tcp < 0) {
      error = describe(listen, config_.portmapper_port, "portmapper, tcp");
      return false;
    }
    listeners_.push_back(Endpoint{tcp, Role::kPortmapListener});
    const int udp = open_socket(listen, SOCK_DGRAM, config_.portmapper_port);
    if (udp < 0) {
      error = describe(listen, config_.portmapper_port, "portmapper, udp");
      return false;
    }
    listeners_.push_back(Endpoint{udp, Role::kPortmapDatagram});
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
    listeners_.push_back(Endpoint{fd, role});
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
    fds.clear();
    owners.clear();
    fds.push_back(pollfd{stop_fd, POLLIN, 0});
    owners.emplace_back(Owner::kStop, 0);
    std::optional<int64_t> next_deadline;
    if (accept_paused_until_ && *accept_paused_until_ <= monotonic_ms()) {
      accept_paused_until_.reset();
    }
    for (size_t i = 0; i < listeners_.size(); ++i) {
      if (accept_paused_until_ && listeners_[i].role != Role::kPortmapDatagram) continue;
      fds.push_back(pollfd{listeners_[i].fd, POLLIN, 0});
      owners.emplace_back(Owner::kListener, i);
    }
    if (accept_paused_until_) next_deadline = accept_paused_until_;
    for (const auto& entry : connections_) {
      const Connection& connection = *entry.second;
      short events = 0;
      const size_t unsent = connection.outgoing.size() - connection.outgoing_sent;
      if (!connection.held && unsent < kMaxUnsentBytes && hislip_receptive(connection)) {
        events |= POLLIN;
      } else {
        // Not reading from it for now, but a peer that leaves must still be
        // noticed, or its descriptor would stay until the owed reply is due.
        events |= POLLRDHUP;
      }
      if (unsent > 0) events |= POLLOUT;
      fds.push_back(pollfd{connection.fd, events, 0});
      owners.emplace_back(Owner::kConnection, entry.first);
      if (connection.held) {
        // A held call whose lock came free is due now.
        const HeldCall& held = *connection.held;
        const bool resumable = held.resume_when && held.resume_when();
        const int64_t due = resumable ? 0 : held.deadline;
        if (!next_deadline || due < *next_deadline) next_deadline = due;
      }
    }
    for (const HislipTimer& timer : hislip_timers_) {
      if (!next_deadline || timer.due < *next_deadline) next_deadline = timer.due;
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
    fire_due_replies(monotonic_ms());

    for (size_t i = 1; i < fds.size(); ++i) {
      const short revents = fds[i].revents;
      if (revents == 0) continue;
      if (owners[i].first == Owner::kListener) {
        const Endpoint& listener = listeners_[owners[i].second];
        if (listener.role == Role::kPortmapDatagram) {
          answer_datagrams(listener.fd);
        } else if (!accept_paused_until_) {
          accept_connections(listener);
        }
        continue;
      }
      const uint64_t id = owners[i].second;
      if (connections_.count(id) == 0) continue;
      if ((revents & POLLOUT) != 0 && !flush(id)) continue;
      if ((fds[i].events & POLLIN) == 0) {
        // The peer left while we were not reading: whatever it was owed
        // has nobody to go to.
        if ((revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) close_connection(id);
        continue;
      }
      if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0) read_from(id);
    }
    process_resumed();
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
    if (listener.role == Role::kHislipListener) {
      auto connection = std::make_unique<Connection>(fd, Role::kHislip, 0);
      connection->hislip_decoder =
          std::make_unique<hislip::MessageDecoder>(hislip_.max_payload());
      connections_.emplace(next_connection_id_++, std::move(connection));
      continue;
    }
    const bool core = listener.role == Role::kCoreListener;
    const size_t max_record = core ? core_.max_record_size() : kMaxPortmapRecordSize;
    connections_.emplace(
        next_connection_id_++,
        std::make_unique<Connection>(fd, core ? Role::kCore : Role::kPortmap, max_record));
  }
}

void Server::answer_datagrams(int fd) {
  datagram_.resize(kMaxDatagram);
  for (int answered = 0; answered < kDatagramsPerPass; ++answered) {
    SocketAddress peer{};
    socklen_t peer_length = sizeof peer;
    const ssize_t received =
        ::recvfrom(fd, datagram_.data(), datagram_.size(), 0, &peer.base, &peer_length);
    if (received < 0) return;
    if (config_.silent_portmapper) continue;
    const std::vector<uint8_t> call(datagram_.begin(), datagram_.begin() + received);
    const std::optional<std::vector<uint8_t>> reply = portmap_reply(call, core_port_);
    if (reply) ::sendto(fd, reply->data(), reply->size(), 0, &peer.base, peer_length);
  }
}

bool Server::read_from(uint64_t id) {
  Connection& connection = *connections_.at(id);
  uint8_t buffer[kReadChunk];
  const ssize_t received = ::recv(connection.fd, buffer, sizeof buffer, 0);
  if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
  if (received <= 0) {
    close_connection(id);
    return false;
  }
  // A silent portmapper takes everything in and never says a word.
  if (connection.role == Role::kPortmap && config_.silent_portmapper) return true;
  if (connection.role == Role::kHislip) {
    connection.hislip_decoder->append(buffer, static_cast<size_t>(received));
    process_hislip(id);
    return connections_.count(id) != 0;
  }
  connection.assembler.append(buffer, static_cast<size_t>(received));
  return process_records(id);
}

bool Server::process_records(uint64_t id) {
  std::vector<uint8_t> record;
  while (true) {
    Connection& connection = *connections_.at(id);
    if (connection.held) return true;
    const oncrpc::RecordAssembler::Result result = connection.assembler.next(record);
    if (result == oncrpc::RecordAssembler::Result::kNeedMore) return true;
    if (result == oncrpc::RecordAssembler::Result::kTooLarge) {
      close_connection(id);
      return false;
    }
    if (connection.role == Role::kPortmap) {
      const std::optional<std::vector<uint8_t>> reply = portmap_reply(record, core_port_);
      if (!reply) {
        close_connection(id);
        return false;
      }
      if (!send_record(id, *reply)) return false;
      continue;
    }
    if (!carry_out(id, core_.handle_call(id, record))) return false;
  }
}

bool Server::carry_out(uint64_t id, CallOutcome outcome) {
  Connection& connection = *connections_.at(id);
  switch (outcome.kind) {
    case CallOutcome::Kind::kReply:
      return send_record(id, outcome.reply);
    case CallOutcome::Kind::kReplyLater:
      connection.held = HeldCall{monotonic_ms() + outcome.delay_ms, std::move(outcome.make_reply),
                                 nullptr, nullptr};
      return true;
    case CallOutcome::Kind::kAwaitLock:
      connection.held = HeldCall{monotonic_ms() + outcome.delay_ms,
                                 [refusal = std::move(outcome.reply)] { return refusal; },
                                 std::move(outcome.resume_when), std::move(outcome.resume)};
      return true;
    case CallOutcome::Kind::kNoReply:
      return true;
    case CallOutcome::Kind::kCloseConnection:
      close_connection(id);
      return false;
  }
  return true;
}

bool Server::send_record(uint64_t id, const std::vector<uint8_t>& message) {
  Connection& connection = *connections_.at(id);
  const std::vector<uint8_t> framed = oncrpc::frame_record(message);
  connection.outgoing.insert(connection.outgoing.end(), framed.begin(), framed.end());
  return flush(id);
}

bool Server::flush(uint64_t id) {
  Connection& connection = *connections_.at(id);
  while (connection.outgoing_sent < connection.outgoing.size()) {
    const ssize_t sent =
        ::send(connection.fd, connection.outgoing.data() + connection.outgoing_sent,
               connection.outgoing.size() - connection.outgoing_sent, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
      close_connection(id);
      return false;
    }
    connection.outgoing_sent += static_cast<size_t>(sent);
  }
  connection.outgoing.clear();
  connection.outgoing_sent = 0;
  return true;
}

void Server::fire_due_replies(int64_t now) {
  // HiSLIP timers first, earliest first; each may add or cancel others.
  for (;;) {
    auto due = hislip_timers_.end();
    for (auto it = hislip_timers_.begin(); it != hislip_timers_.end(); ++it) {
      if (it->due <= now && (due == hislip_timers_.end() || it->due < due->due)) due = it;
    }
    if (due == hislip_timers_.end()) break;
    HislipTimer timer = std::move(*due);
    hislip_timers_.erase(due);
    lift_pause(timer);
    carry_out_hislip(timer.run());
  }

  std::vector<uint64_t> waiting;
  for (const auto& entry : connections_) {
    if (entry.second->held) waiting.push_back(entry.first);
  }
  for (uint64_t id : waiting) {
    if (connections_.count(id) == 0) continue;
    Connection& connection = *connections_.at(id);
    HeldCall& held = *connection.held;
    // Asked one at a time: the first held call to resume may take the lock
    // that the next one waits for.
    if (held.resume_when && held.resume_when()) {
      const std::function<CallOutcome()> resume = std::move(held.resume);
      connection.held.reset();
      if (carry_out(id, resume())) process_records(id);
      continue;
    }
    if (held.deadline > now) continue;
    const std::vector<uint8_t> reply = held.make_reply();
    connection.held.reset();
    if (send_record(id, reply)) process_records(id);
  }
}

void Server::lift_pause(const HislipTimer& timer) {
  const auto paused = connections_.find(timer.paused);
  if (paused != connections_.end() && paused->second->paused_by == timer.token) {
    paused->second->paused_by = 0;
    resumed_.push_back(timer.paused);
  }
}

void Server::close_connection(uint64_t id) {
  const auto it = connections_.find(id);
  if (it == connections_.end()) return;
  ::close(it->second->fd);
  const Role role = it->second->role;
  if (role == Role::kCore) core_.connection_closed(id);
  connections_.erase(it);
  // A descriptor is free again: a waiting connection can be taken.
  accept_paused_until_.reset();
  if (role == Role::kHislip) carry_out_hislip(hislip_.connection_closed(id));
}

bool Server::hislip_receptive(const Connection& connection) const {
  return connection.role != Role::kHislip || (!connection.deferring && connection.paused_by == 0);
}

void Server::process_hislip(uint64_t id) {
  for (;;) {
    const auto found = connections_.find(id);
    if (found == connections_.end()) return;
    Connection& connection = *found->second;
    if (!hislip_receptive(connection)) return;
    hislip::Message message;
    if (!connection.deferred.empty()) {
      message = std::move(connection.deferred.front());
      connection.deferred.pop_front();
    } else {
      switch (connection.hislip_decoder->next(message)) {
        case hislip::MessageDecoder::Result::kMessage:
          break;
        case hislip::MessageDecoder::Result::kNeedMore:
          return;
        case hislip::MessageDecoder::Result::kBadHeader:
          carry_out_hislip(hislip_.handle_bad_header(id));
          // The stream is out of step for good.
          close_connection(id);
          return;
        case hislip::MessageDecoder::Result::kTooLarge:
          connection.hislip_decoder->skip_payload();
          carry_out_hislip(hislip_.handle_too_large(id));
          continue;
      }
    }
    HislipOutcome outcome = hislip_.handle_message(id, message);
    if (outcome.defer) {
      connection.deferred.push_front(std::move(message));
      connection.deferring = true;
    }
    carry_out_hislip(std::move(outcome));
  }
}

void Server::carry_out_hislip(HislipOutcome outcome) {
  for (const HislipSend& send : outcome.sends) {
    if (connections_.count(send.connection) == 0) continue;
    Connection& connection = *connections_.at(send.connection);
    connection.outgoing.insert(connection.outgoing.end(), send.bytes.begin(), send.bytes.end());
    flush(send.connection);
  }
  for (uint64_t token : outcome.cancel) {
    for (auto it = hislip_timers_.begin(); it != hislip_timers_.end(); ++it) {
      if (it->token != token) continue;
      lift_pause(*it);
      hislip_timers_.erase(it);
      break;
    }
  }
  for (HislipOutcome::Later& later : outcome.later) {
    const auto paused = connections_.find(later.paused);
    if (paused != connections_.end()) paused->second->paused_by = later.token;
    hislip_timers_.push_back(HislipTimer{monotonic_ms() + later.delay_ms, later.token,
                                         later.paused, std::move(later.run)});
  }
  for (uint64_t id : outcome.resume) {
    const auto found = connections_.find(id);
    if (found == connections_.end() || !found->second->deferring) continue;
    found->second->deferring = false;
    resumed_.push_back(id);
  }
  for (uint64_t id : outcome.closes) close_connection(id);
}

void Server::process_resumed() {
  while (!resumed_.empty()) {
    const uint64_t id = resumed_.back();
    resumed_.pop_back();
    process_hislip(id);
  }
}

}  // namespace sim
