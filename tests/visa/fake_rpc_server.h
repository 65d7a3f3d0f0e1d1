// A scripted ONC RPC server for the tests, on a thread of the test process.
// Each call is handed to a handler that answers it as the test wishes: a
// proper reply, raw bytes, nothing at all, or a closed connection.
#ifndef MORVELT_TESTS_VISA_FAKE_RPC_SERVER_H
#define MORVELT_TESTS_VISA_FAKE_RPC_SERVER_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "proto/oncrpc.h"
#include "test_sockets.h"

namespace visa_test {

struct Call {
  oncrpc::CallHeader header;
  std::vector<uint8_t> args;
};

// The peer of one call, valid while the handler runs.
class Peer {
 public:
  virtual ~Peer() = default;
  // Bytes as they are: on TCP no record marking is added.
  virtual void send_raw(const std::vector<uint8_t>& bytes) = 0;
  virtual void close() = 0;
  // Sends bytes again and again, without end, until the client goes or the
  // server stops: a peer that never stops talking. On TCP the connection
  // is closed after.
  virtual void stream(const std::vector<uint8_t>& bytes) = 0;

  // A successful reply with results; framed as one record on TCP.
  void reply(uint32_t xid, const std::vector<uint8_t>& results);
  // Any reply message, framed on TCP.
  void send_message(const std::vector<uint8_t>& message);
  virtual bool is_stream() const = 0;
};

using Handler = std::function<void(const Call&, Peer&)>;

class FakeRpcServer {
 public:
  enum class Transport { kTcp, kUdp };

  // Listens on address (a numeric IPv4 or IPv6 address) and port (0: any).
  // ok() tells whether it could.
  FakeRpcServer(Transport transport, const std::string& address, uint16_t port, Handler handler);
  ~FakeRpcServer();
  FakeRpcServer(const FakeRpcServer&) = delete;
  FakeRpcServer& operator=(const FakeRpcServer&) = delete;

  bool ok() const { return socket_ >= 0; }
  uint16_t port() const { return port_; }
  // TCP connections accepted so far.
  int connections() const { return connections_.load(); }

 private:
  void run_tcp();
  void run_udp();

  Transport transport_;
  Handler handler_;
  int socket_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  testnet::ServerThread thread_;
};

// An unused loopback TCP port: bound, then released.
uint16_t closed_tcp_port();

}  // namespace visa_test

#endif
