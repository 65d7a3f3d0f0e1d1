// A raw socket connection: bytes to SocketService, its outcome carried out.
#ifndef MORVELT_SIM_SOCKET_CONNECTION_H
#define MORVELT_SIM_SOCKET_CONNECTION_H

#include <cstdint>
#include <vector>

#include "sim/connection.h"
#include "sim/socket_service.h"

namespace sim {

class SocketConnection final : public Connection {
 public:
  SocketConnection(uint64_t id, ConnectionHost& host, SocketService& service)
      : Connection(id, host), service_(service) {}

  void receive(const uint8_t* data, size_t size) override {
    carry_out(service_.receive(id_, data, size));
  }
  // Input waits while an answer is being sent, so a client that sends
  // queries faster than it reads answers cannot make us hold more.
  bool receptive() const override {
    return !service_.has_output(id_) && host_.room(id_) > 0;
  }
  void resume() override {}
  void writable() override { pump(); }
  void closed() override { service_.connection_closed(id_); }
  size_t held() const override { return service_.buffered(id_); }

 private:
  void carry_out(SocketOutcome outcome);
  // Sends queued answers as the connection has room for them.
  void pump();

  SocketService& service_;
  // The piece being sent; its memory is reused from piece to piece.
  std::vector<uint8_t> output_;
};

}  // namespace sim

#endif
