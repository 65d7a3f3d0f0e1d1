// A HiSLIP server for the library's tests, on a thread of the test process.
// It answers as the protocol says (one session per synchronous channel,
// replies echoing each message that ends with END) unless the test's script
// takes a message over: then the script answers it, or not, with whatever
// bytes it likes. Every message received is recorded with its channel.
#ifndef MORVELT_TESTS_VISA_SCRIPTED_HISLIP_SERVER_H
#define MORVELT_TESTS_VISA_SCRIPTED_HISLIP_SERVER_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "proto/hislip.h"
#include "test_sockets.h"

namespace visa_test {

enum class HislipChannelKind { kNotYetKnown, kSync, kAsync };

// The server's end of one connection (a HiSLIP channel), valid while a
// script runs.
class HislipServerChannel {
 public:
  HislipServerChannel(int fd, HislipChannelKind kind, const testnet::ServerThread& server)
      : fd_(fd), kind_(kind), server_(server) {}

  HislipChannelKind kind() const { return kind_; }
  // False once the client is gone.
  bool send_raw(const std::vector<uint8_t>& bytes);
  bool send(uint8_t type, uint8_t control, uint32_t parameter, std::string_view payload = {});
  // Waits before the script sends more, as a slow server would; false, at
  // once, when the server is being stopped.
  bool pause(std::chrono::milliseconds pause) const { return server_.Pause(pause); }
  // Ends this connection after the script returns.
  void close() { closed_ = true; }
  bool closed() const { return closed_; }

 private:
  int fd_;
  HislipChannelKind kind_;
  const testnet::ServerThread& server_;
  bool closed_ = false;
};

struct ReceivedMessage {
  HislipChannelKind channel;
  hislip::Message message;
};

// A server that, once the client has sent a message of type `trigger`,
// leaves it unanswered and sends `message` on that connection without end,
// as fast as the client takes it. It reads nothing more from any
// connection, or, with keeps_reading, takes and ignores what comes on that
// one.
struct HislipFlood {
  uint8_t trigger = 0;
  std::vector<uint8_t> message;  // none: no flood
  bool keeps_reading = false;
};

struct HislipServerBehaviour {
  // Announced in AsyncMaximumMessageSizeResponse, header included.
  uint64_t max_message_size = 4096;
  // InitializeResponse and AsyncDeviceClearAcknowledge propose overlapped
  // mode.
  bool prefer_overlapped = false;
  // DeviceClearAcknowledge keeps overlapped mode whatever the client asks.
  bool insist_on_overlapped = false;
  // AsyncStatusResponse's status byte.
  uint8_t status_byte = 0;
  // AsyncLockResponse to a lock request.
  uint8_t lock_response = hislip::kLockSuccess;
  HislipFlood flood;
};

class ScriptedHislipServer {
 public:
  // Returns true when it dealt with the message; false leaves it to the
  // server's own answer.
  using Script = std::function<bool(const hislip::Message&, HislipServerChannel&)>;

  // Listens on 127.0.0.1 at `port` (0: any free port).
  explicit ScriptedHislipServer(Script script = nullptr, HislipServerBehaviour behaviour = {},
                                uint16_t port = 0);
  ~ScriptedHislipServer();
  ScriptedHislipServer(const ScriptedHislipServer&) = delete;
  ScriptedHislipServer& operator=(const ScriptedHislipServer&) = delete;

  bool ok() const { return socket_ >= 0; }
  uint16_t port() const { return port_; }
  // TCPIP::127.0.0.1::<sub_address>,<port>::INSTR
  std::string resource(const std::string& sub_address = "hislip0") const;

  std::vector<ReceivedMessage> received() const;
  // Received messages of one type, in order.
  std::vector<hislip::Message> received(uint8_t type) const;
  int connections() const { return connections_.load(); }
  // Sends bytes on the asynchronous channel of the latest session, from the
  // test's own thread, as a server sends what nobody asked for (a service
  // request): false when there is none, or it is gone. The test sees to it
  // that the server is not answering on that channel meanwhile.
  bool send_async(const std::vector<uint8_t>& bytes);
  // Connections the client has closed.
  int closed_by_client() const { return closed_by_client_.load(); }

 private:
  struct Connection;
  void run();
  void answer(const hislip::Message& message, Connection& connection, HislipServerChannel& channel);
  // Sends what the flooded connection takes now; false once the client is
  // gone.
  bool flood_some();

  Script script_;
  HislipServerBehaviour behaviour_;
  int socket_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<int> closed_by_client_{0};
  mutable std::mutex mutex_;
  std::vector<ReceivedMessage> received_;
  int async_fd_ = -1;  // guarded by mutex_
  uint16_t next_session_id_ = 1;
  int flood_fd_ = -1;
  std::vector<uint8_t> flood_bytes_;  // whole messages, sent round and round
  size_t flood_offset_ = 0;
  testnet::ServerThread thread_;
};

}  // namespace visa_test

#endif
