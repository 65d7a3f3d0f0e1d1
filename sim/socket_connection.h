// A raw socket connection: bytes to SocketService, its outcome carried out.
#ifndef MORVELT_SIM_SOCKET_CONNECTION_H
#define MORVELT_SIM_SOCKET_CONNECTION_H

#include <cstdint>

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
  // Nothing is held back: every line is executed as it comes.
  void resume() override {}
  void closed() override { service_.connection_closed(id_); }
  size_t held() const override { return service_.buffered(id_); }

 private:
  void carry_out(SocketOutcome outcome);

  SocketService& service_;
};

}  // namespace sim

#endif
