/*
 * Test-side network helpers for talking to the simulator. `make_address` turns IPv4 or IPv6 text
 * into a socket address. `TcpPeer` sends ONC RPC messages with record marking and rebuilds replies
 * through its `assembler_`, with each wait bounded by `wait_readable`. `UdpExchange` sends one
 * datagram and takes one back. A `TcpPeer` shares `fd_`, `closed_` and `assembler_` across its
 * calls, so `Connect` must succeed first. Bytes received past one record stay in `assembler_` for
 * the next `ReceiveRecord`.
 */
#include "rpc_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace simtest {

namespace {

using Clock = std::chrono::steady_clock;

// One storage big enough for either family, so `&base` can be handed to `socket`, `connect` and
// `sendto` whatever was parsed.
union Address {
  sockaddr base;
  sockaddr_in v4;
  sockaddr_in6 v6;
};

// Tries IPv4 text first, then IPv6; host names are not resolved and give false. The memset leaves
// fields such as flow info and scope id at zero. `length` is the size of the chosen family's
// struct, so the kernel reads only that much.
bool make_address(const std::string& text, uint16_t port, Address& address, socklen_t& length) {
  std::memset(&address, 0, sizeof address);
  if (::inet_pton(AF_INET, text.c_str(), &address.v4.sin_addr) == 1) {
    address.v4.sin_family = AF_INET;
    address.v4.sin_port = htons(port);
    length = sizeof address.v4;
    return true;
  }
  if (::inet_pton(AF_INET6, text.c_str(), &address.v6.sin6_addr) == 1) {
    address.v6.sin6_family = AF_INET6;
    address.v6.sin6_port = htons(port);
    length = sizeof address.v6;
    return true;
  }
  return false;
}

// Waits until fd is readable; false at the deadline.
bool wait_readable(int fd, Clock::time_point until) {
  // The loop repeats only when poll fails, for instance when a signal interrupts it, recomputing
  // the time left each pass. Less than 1 ms left rounds down to 0, so poll checks once without
  // waiting.
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() < 0) return false;
    pollfd entry{fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready > 0) return true;
    if (ready == 0) return false;
  }
}

}  // namespace

// Closes only a descriptor that `Connect` obtained.
TcpPeer::~TcpPeer() {
  if (fd_ >= 0) ::close(fd_);
}

// If `socket` fails, `fd_` stays negative and false is returned. If `connect` fails, the
// descriptor is kept and closed by the destructor.
bool TcpPeer::Connect(const std::string& address, uint16_t port) {
  Address target{};
  socklen_t length = 0;
  if (!make_address(address, port, target, length)) return false;
  fd_ = ::socket(target.base.sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  return fd_ >= 0 && ::connect(fd_, &target.base, length) == 0;
}

// `frame_record` adds the record-marking header the stream needs to delimit the message.
bool TcpPeer::SendRecord(const std::vector<uint8_t>& message) {
  return SendBytes(oncrpc::frame_record(message));
}

// `send` may take only part of the buffer, so it loops on the remainder. `MSG_NOSIGNAL` makes a
// closed peer fail the call instead of raising SIGPIPE in the test process.
bool TcpPeer::SendBytes(const std::vector<uint8_t>& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// The deadline covers the whole call, not each recv. A record already buffered from an earlier
// recv is returned without touching the socket. After the peer closes, `closed_` stays set, so
// later calls drain buffered records and then return nullopt at once.
std::optional<std::vector<uint8_t>> TcpPeer::ReceiveRecord(std::chrono::milliseconds deadline) {
  const auto until = Clock::now() + deadline;
  std::vector<uint8_t> record;
  while (true) {
    if (assembler_.next(record) == oncrpc::RecordAssembler::Result::kRecord) return record;
    if (closed_ || !wait_readable(fd_, until)) return std::nullopt;
    uint8_t buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
      closed_ = true;
      return std::nullopt;
    }
    assembler_.append(buffer, static_cast<size_t>(n));
  }
}

// No check that the reply's xid matches the call's; the first complete record is returned.
std::optional<std::vector<uint8_t>> TcpPeer::Call(const std::vector<uint8_t>& message,
                                                  std::chrono::milliseconds deadline) {
  if (!SendRecord(message)) return std::nullopt;
  return ReceiveRecord(deadline);
}

// Anything received is discarded. True once recv reports end of stream or an error, false if the
// deadline comes first.
bool TcpPeer::WaitForClose(std::chrono::milliseconds deadline) {
  const auto until = Clock::now() + deadline;
  while (!closed_) {
    if (!wait_readable(fd_, until)) return false;
    uint8_t buffer[4096];
    if (::recv(fd_, buffer, sizeof buffer, 0) <= 0) closed_ = true;
  }
  return true;
}

// Shuts both directions without closing, so a send or recv blocked on `fd_` in another thread
// returns; the destructor still closes it.
void TcpPeer::Shutdown() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

// Uses a fresh socket per exchange, closed on every path once created. The answer is awaited only
// if the whole datagram went out. 65536 bytes holds any UDP payload. A zero-length answer yields
// an empty vector, not nullopt.
std::optional<std::vector<uint8_t>> UdpExchange(const std::string& address, uint16_t port,
                                                const std::vector<uint8_t>& datagram,
                                                std::chrono::milliseconds deadline) {
  Address target{};
  socklen_t length = 0;
  if (!make_address(address, port, target, length)) return std::nullopt;
  const int fd = ::socket(target.base.sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<std::vector<uint8_t>> answer;
  if (::sendto(fd, datagram.data(), datagram.size(), 0, &target.base, length) ==
          static_cast<ssize_t>(datagram.size()) &&
      wait_readable(fd, Clock::now() + deadline)) {
    std::vector<uint8_t> buffer(65536);
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n >= 0) {
      buffer.resize(static_cast<size_t>(n));
      answer = std::move(buffer);
    }
  }
  ::close(fd);
  return answer;
}

}  // namespace simtest
