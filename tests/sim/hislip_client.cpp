#include "hislip_client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "test_sockets.h"

namespace simtest {

namespace {

using testnet::Clock;

// Receives what is there before `until` into decoder; false when nothing
// came (deadline or close).
bool receive_some(int fd, Clock::time_point until, hislip::MessageDecoder& decoder, bool& closed) {
  if (!testnet::WaitReadable(fd, until)) return false;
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

HislipClient::~HislipClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool HislipClient::Connect(uint16_t port, const std::string& address) {
  sockaddr_storage target{};
  socklen_t length = 0;
  if (!testnet::MakeAddress(address, port, target, length)) return false;
  fd_ = ::socket(target.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  const int on = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return ::connect(fd_, reinterpret_cast<sockaddr*>(&target), length) == 0;
}

bool HislipClient::Send(const std::vector<uint8_t>& bytes) { return testnet::SendAll(fd_, bytes); }

std::optional<hislip::Message> HislipClient::Receive(std::chrono::milliseconds deadline) {
  const auto until = Clock::now() + deadline;
  for (;;) {
    hislip::Message message;
    if (decoder_.next(message) == hislip::MessageDecoder::Result::kMessage) return message;
    if (closed_ || !receive_some(fd_, until, decoder_, closed_)) return std::nullopt;
  }
}

bool HislipClient::WaitForClose(std::chrono::milliseconds deadline) {
  const auto until = Clock::now() + deadline;
  while (!closed_) {
    if (!receive_some(fd_, until, decoder_, closed_) && !closed_) return false;
  }
  return true;
}

}  // namespace simtest
