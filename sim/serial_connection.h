// The serial line's one connection (the pseudo-terminal's master side):
// bytes to SerialService, its outcome carried out, work for later included,
// however deep it goes (a paced reply is a chain of pieces).
#ifndef MORVELT_SIM_SERIAL_CONNECTION_H
#define MORVELT_SIM_SERIAL_CONNECTION_H

#include <cstdint>

#include "sim/connection.h"
#include "sim/serial_service.h"

namespace sim {

class SerialConnection final : public Connection {
 public:
  SerialConnection(uint64_t id, ConnectionHost& host, SerialService& service)
      : Connection(id, host), service_(service) {}

  void receive(const uint8_t* data, size_t size) override {
    carry_out(host_, id_, service_.receive(id_, data, size));
  }
  void resume() override {}
  void closed() override { service_.connection_closed(id_); }
  size_t held() const override { return service_.buffered(id_); }

 private:
  static void carry_out(ConnectionHost& host, uint64_t id, SocketOutcome outcome);

  SerialService& service_;
};

}  // namespace sim

#endif
