// The portmapper's two ways in: a connection over TCP, each call record
// answered at once and a malformed one ending the connection; and its UDP
// datagrams, each call answered alone and a malformed one ignored, among
// them the VXI-11 broadcast search on a test LAN (a GETPORT for the core
// program sent to the broadcast address, answered to its sender like any
// other). A silent portmapper takes every call and never answers.
#ifndef MORVELT_SIM_PORTMAP_CONNECTION_H
#define MORVELT_SIM_PORTMAP_CONNECTION_H

#include <cstddef>
#include <cstdint>
#include <optional>

#include "proto/oncrpc.h"
#include "sim/connection.h"
#include "sim/datagram_service.h"

namespace sim {

class PortmapConnection final : public Connection {
 public:
  // `core_port`: the one mapping the portmapper knows.
  PortmapConnection(uint64_t id, ConnectionHost& host, uint16_t core_port, bool silent);

  void receive(const uint8_t* data, size_t size) override;
  void resume() override { answer_calls(); }
  void closed() override {}
  size_t held() const override { return assembler_.buffered(); }

 private:
  void answer_calls();

  const uint16_t core_port_;
  const bool silent_;
  oncrpc::RecordAssembler assembler_;
};

class PortmapDatagrams final : public DatagramService {
 public:
  PortmapDatagrams(uint16_t core_port, bool silent) : core_port_(core_port), silent_(silent) {}

  std::optional<DatagramAnswer> answer_datagram(const uint8_t* data, size_t size,
                                                uint16_t source_port) const override;

 private:
  const uint16_t core_port_;
  const bool silent_;
};

}  // namespace sim

#endif
