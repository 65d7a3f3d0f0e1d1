#include "rpc_clients.h"

#include <sys/socket.h>
#include <unistd.h>

#include "test_sockets.h"

namespace simtest {

using testnet::Clock;

RpcTcpClient::~RpcTcpClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool RpcTcpClient::Connect(const std::string& address, uint16_t port) {
  sockaddr_storage target{};
  socklen_t length = 0;
  if (!testnet::MakeAddress(address, port, target, length)) return false;
  fd_ = ::socket(target.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  return fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&target), length) == 0;
}

bool RpcTcpClient::SendRecord(const std::vector<uint8_t>& message) {
  return SendBytes(oncrpc::frame_record(message));
}

bool RpcTcpClient::SendBytes(const std::vector<uint8_t>& bytes) {
  return testnet::SendAll(fd_, bytes);
}

std::optional<std::vector<uint8_t>> RpcTcpClient::ReceiveRecord(
    std::chrono::milliseconds deadline) {
  const auto until = Clock::now() + deadline;
  std::vector<uint8_t> record;
  while (true) {
    if (assembler_.next(record) == oncrpc::RecordAssembler::Result::kRecord) return record;
    if (closed_ || !testnet::WaitReadable(fd_, until)) return std::nullopt;
    uint8_t buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
      closed_ = true;
      return std::nullopt;
    }
    assembler_.append(buffer, static_cast<size_t>(n));
  }
}

std::optional<std::vector<uint8_t>> RpcTcpClient::Call(const std::vector<uint8_t>& message,
                                                       std::chrono::milliseconds deadline) {
  if (!SendRecord(message)) return std::nullopt;
  return ReceiveRecord(deadline);
}

bool RpcTcpClient::WaitForClose(std::chrono::milliseconds deadline) {
  const auto until = Clock::now() + deadline;
  while (!closed_) {
    if (!testnet::WaitReadable(fd_, until)) return false;
    uint8_t buffer[4096];
    if (::recv(fd_, buffer, sizeof buffer, 0) <= 0) closed_ = true;
  }
  return true;
}

void RpcTcpClient::Shutdown() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

std::optional<std::vector<uint8_t>> UdpExchange(const std::string& address, uint16_t port,
                                                const std::vector<uint8_t>& datagram,
                                                std::chrono::milliseconds deadline) {
  sockaddr_storage target{};
  socklen_t length = 0;
  if (!testnet::MakeAddress(address, port, target, length)) return std::nullopt;
  const int fd = ::socket(target.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<std::vector<uint8_t>> answer;
  if (::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&target),
               length) == static_cast<ssize_t>(datagram.size()) &&
      testnet::WaitReadable(fd, Clock::now() + deadline)) {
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
