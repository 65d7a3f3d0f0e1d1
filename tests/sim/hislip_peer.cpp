#include "hislip_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace simtest {

namespace {

using Clock = std::chrono::steady_clock;

// Receives what is there before `until` into decoder; false when nothing
// came (deadline or close).
bool receive_some(int fd, Clock::time_point until, hislip::MessageDecoder& decoder, bool& closed) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  if (left.count() < 0) return false;
  pollfd entry{fd, POLLIN, 0};
  if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) return false;
  uint8_t buffer[65536];
  const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
  if (n <= 0) {
    closed = true;
    return false;
  }
  decoder.append(buffer, static_cast<size_t>(n));
  return true;
}

}  // namespace

HislipPeer::~HislipPeer() {
  if (fd_ >= 0) ::close(fd_);
}

bool HislipPeer::Connect(uint16_t port, const std::string& address) {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &target.sin_addr) != 1) return false;
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  const int on = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return ::connect(fd_, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0;
}

bool HislipPeer::Send(const std::vector<uint8_t>& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

std::optional<hislip::Message> HislipPeer::Receive(std::chrono::milliseconds deadline) {
  const auto until = Clock::now() + deadline;
  for (;;) {
    hislip::Message message;
    if (decoder_.next(message) == hislip::MessageDecoder::Result::kMessage) return message;
    if (closed_ || !receive_some(fd_, until, decoder_, closed_)) return std::nullopt;
  }
}

bool HislipPeer::WaitForClose(std::chrono::milliseconds deadline) {
  const auto until = Clock::now() + deadline;
  while (!closed_) {
    if (!receive_some(fd_, until, decoder_, closed_) && !closed_) return false;
  }
  return true;
}

}  // namespace simtest
