// A portmapper connection over TCP: each call record answered at once, a
// malformed one ends the connection; a silent portmapper takes every call
// and never answers.
#ifndef MORVELT_SIM_PORTMAP_CONNECTION_H
#define MORVELT_SIM_PORTMAP_CONNECTION_H

#include <cstdint>

#include "proto/oncrpc.h"
#include "sim/connection.h"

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

}  // namespace sim

#endif
