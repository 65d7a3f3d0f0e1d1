// The VXI-11 interrupt channel as the client serves it: a TCP listener of
// the link's own, on the address the instrument reached us at, where the
// instrument calls device_intr_srq (a one-way call, never answered) with
// the handle the link gave it in device_enable_srq. Only the instrument's
// host may connect, only calls carrying our handle count, every read is
// bounded, and what a connection sends beyond the protocol ends it.
#ifndef MORVELT_VISA_VXI11_INTERRUPT_SERVER_H
#define MORVELT_VISA_VXI11_INTERRUPT_SERVER_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "proto/oncrpc.h"
#include "visa/api/visa_abi.h"
#include "visa/links/service_request_relay.h"
#include "visa/net/net.h"
#include "visa/net/worker_thread.h"

namespace visa {

// One interrupt connection's bytes taken apart, without sockets: records
// cut from the stream, each counted when it is a device_intr_srq call of
// the program and version we named in create_intr_chan that carries our
// handle, and passed over otherwise.
class InterruptCallReader {
 public:
  explicit InterruptCallReader(std::string handle);

  // Adds to `requests` the calls with our handle among the records these
  // bytes complete. False once the stream cannot be followed any further
  // (a record longer than a device ever sends): the connection is to end.
  bool take(const uint8_t* data, size_t size, uint32_t& requests);
  // Bytes held of a record not yet complete.
  size_t buffered() const { return assembler_.buffered(); }

 private:
  std::string handle_;
  oncrpc::RecordAssembler assembler_;
  std::vector<uint8_t> record_;
};

class InterruptServer {
 public:
  // Connections from the instrument served at once (a device keeps one
  // open; a reconnecting one may briefly hold two); more are closed as
  // they come.
  static constexpr size_t kMaxConnections = 4;
  // The longest the server's thread waits before it looks whether it is
  // to stop: what closing the link may wait for it.
  static constexpr std::chrono::milliseconds kStopCheck{50};
  // Bytes taken from one connection in one pass, so that a flood on one
  // cannot hold up the others or the stop.
  static constexpr size_t kReceiveChunk = 4096;

  // Listens on `local` (its port is not looked at: any free one) for
  // connections from the host of `instrument` (any port), and passes each
  // service request they carry with `handle` to relay. VI_ERROR_SYSTEM_ERROR
  // when no socket or thread could be had.
  static ViStatus start(const net::Address& local, const net::Address& instrument,
                        const std::string& handle, ServiceRequestRelay& relay,
                        std::unique_ptr<InterruptServer>& out);
  // Stops the thread and closes every socket.
  ~InterruptServer();
  InterruptServer(const InterruptServer&) = delete;
  InterruptServer& operator=(const InterruptServer&) = delete;

  uint16_t port() const { return port_; }

 private:
  struct Connection {
    net::SocketHandle socket = net::kNoSocket;
    InterruptCallReader reader;
  };

  InterruptServer(net::SocketHandle listener, uint16_t port, const net::Address& instrument,
                  const std::string& handle, ServiceRequestRelay& relay);
  void serve();
  void accept_waiting(std::vector<Connection>& connections);

  net::SocketHandle listener_;
  uint16_t port_;
  net::Address instrument_;
  std::string handle_;
  ServiceRequestRelay& relay_;
  std::atomic<bool> stopping_{false};
  WorkerThread thread_;  // last: stopped before the rest goes
};

}  // namespace visa

#endif
