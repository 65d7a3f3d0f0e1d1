// Plain ONC RPC clients for tests: records over a TCP connection, or single
// datagrams over UDP, each wait for what comes back bounded.
#ifndef MORVELT_TESTS_SIM_RPC_CLIENTS_H
#define MORVELT_TESTS_SIM_RPC_CLIENTS_H

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "proto/oncrpc.h"

namespace simtest {

using namespace std::chrono_literals;

// Longest a test waits for an answer that must come.
constexpr auto kReplyDeadline = 10s;

class RpcTcpClient {
 public:
  RpcTcpClient() = default;
  RpcTcpClient(const RpcTcpClient&) = delete;
  RpcTcpClient& operator=(const RpcTcpClient&) = delete;
  ~RpcTcpClient();

  bool Connect(const std::string& address, uint16_t port);
  // Frames `message` as one record.
  bool SendRecord(const std::vector<uint8_t>& message);
  bool SendBytes(const std::vector<uint8_t>& bytes);
  // The next whole record; nothing at the deadline or when the peer closed.
  std::optional<std::vector<uint8_t>> ReceiveRecord(
      std::chrono::milliseconds deadline = kReplyDeadline);
  // SendRecord, then ReceiveRecord.
  std::optional<std::vector<uint8_t>> Call(const std::vector<uint8_t>& message,
                                           std::chrono::milliseconds deadline = kReplyDeadline);
  // True when the other side closes the connection before the deadline.
  bool WaitForClose(std::chrono::milliseconds deadline);
  // Ends both directions; a send blocked in another thread returns.
  void Shutdown();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  oncrpc::RecordAssembler assembler_{1u << 24};
  bool closed_ = false;
};

// One datagram out, the answer back, or nothing at the deadline.
std::optional<std::vector<uint8_t>> UdpExchange(const std::string& address, uint16_t port,
                                                const std::vector<uint8_t>& datagram,
                                                std::chrono::milliseconds deadline);

}  // namespace simtest

#endif
