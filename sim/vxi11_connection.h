// A VXI-11 core channel connection: ONC RPC records cut from the stream,
// each call handed to Vxi11Service and its outcome carried out. Calls are
// handled one at a time: while one is held (a reply owed later, a wait for
// the device lock), the connection is paused and later calls wait behind
// it.
#ifndef MORVELT_SIM_VXI11_CONNECTION_H
#define MORVELT_SIM_VXI11_CONNECTION_H

#include <cstdint>
#include <vector>

#include "proto/oncrpc.h"
#include "sim/connection.h"
#include "sim/vxi11_service.h"

namespace sim {

class Vxi11Connection final : public Connection {
 public:
  Vxi11Connection(uint64_t id, ConnectionHost& host, Vxi11Service& service);

  void receive(const uint8_t* data, size_t size) override;
  void resume() override { process_records(); }
  void closed() override;
  size_t held() const override { return assembler_.buffered(); }

 private:
  void process_records();
  void carry_out(CallOutcome outcome);
  void send_record(const std::vector<uint8_t>& message);
  // Holds the connection until `run` has answered the call.
  void hold(uint32_t delay_ms, std::function<void()> run, std::function<bool()> wake_when);

  Vxi11Service& service_;
  oncrpc::RecordAssembler assembler_;
  // The timer of the call held now; 0 when none.
  uint64_t held_ = 0;
};

}  // namespace sim

#endif
