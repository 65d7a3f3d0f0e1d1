// The VXI-11 server the library's tests talk to: a scripted core channel on
// a FakeRpcServer that creates links, takes writes and echoes each complete
// message back for reading (a read ends on the termination character when
// the call asks for it). A test hook sees every call first and may answer
// it in its own (hostile) way.
#ifndef MORVELT_TESTS_VISA_HOSTILE_VXI11_SERVER_H
#define MORVELT_TESTS_VISA_HOSTILE_VXI11_SERVER_H

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fake_rpc_server.h"

namespace visa_test {

struct WriteFragment {
  std::string data;
  uint32_t flags = 0;
  uint32_t io_timeout = 0;
};

struct ReadRequest {
  uint32_t request_size = 0;
  uint32_t io_timeout = 0;
  uint32_t flags = 0;
  uint8_t term_char = 0;
};

std::vector<uint8_t> create_link_results(int32_t error, int32_t link_id, uint32_t max_recv_size);
std::vector<uint8_t> write_results(int32_t error, uint32_t size);
std::vector<uint8_t> read_results(int32_t error, int32_t reason, const std::string& data);
std::vector<uint8_t> error_results(int32_t error);

// Answers the call itself and returns true, or returns false to leave it to
// the instrument's normal behaviour.
using Hook = std::function<bool(const Call&, Peer&)>;

class HostileVxi11Server {
 public:
  static constexpr int32_t kLinkId = 7;
  static constexpr const char* kDeviceName = "inst0";

  explicit HostileVxi11Server(uint32_t max_recv_size = 4096,
                              const std::string& address = "127.0.0.1");

  uint16_t port() const { return server_->port(); }
  // TCPIP::<address>,<port>::INSTR
  std::string resource() const;

  void set_hook(Hook hook);
  // Takes at most this many bytes of each device_write.
  void set_write_limit(uint32_t limit);
  void queue_output(const std::string& text);

  std::vector<WriteFragment> writes() const;
  std::vector<ReadRequest> reads() const;
  std::string linked_device() const;
  // lock_timeout of the last create_link that asked for the lock, or -1.
  int64_t lock_timeout_asked() const;
  int destroyed_links() const;
  int connections() const { return server_->connections(); }

 private:
  void handle(const Call& call, Peer& peer);
  void create_link(const Call& call, Peer& peer);
  void device_write(const Call& call, Peer& peer);
  void device_read(const Call& call, Peer& peer);

  uint32_t max_recv_size_;
  std::string address_;
  mutable std::mutex mutex_;
  Hook hook_;
  uint32_t write_limit_ = UINT32_MAX;
  std::string input_;
  std::string output_;
  std::vector<WriteFragment> writes_;
  std::vector<ReadRequest> reads_;
  std::string linked_device_;
  int64_t lock_timeout_asked_ = -1;
  int destroyed_links_ = 0;
  std::unique_ptr<FakeRpcServer> server_;  // last: stopped before the rest goes
};

}  // namespace visa_test

#endif
