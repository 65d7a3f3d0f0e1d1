// VXI-11 over the server: a Vxi11Connection per core channel connection,
// ONC RPC records cut from the stream, each call handed to Vxi11Service
// and its outcome carried out. Calls are handled one at a time: while one
// is held (a reply owed later, a wait for the device lock), the connection
// is paused and later calls wait behind it. Vxi11Channels, which they
// share, keeps each core channel's interrupt channel: a connection the
// instrument makes to the client's own server (create_intr_chan), which
// carries the service requests (device_intr_srq) and ends with the core
// channel, or with destroy_intr_chan.
#ifndef MORVELT_SIM_VXI11_CONNECTION_H
#define MORVELT_SIM_VXI11_CONNECTION_H

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "proto/oncrpc.h"
#include "sim/connection.h"
#include "sim/vxi11_service.h"

namespace sim {

class Vxi11Channels {
 public:
  Vxi11Channels(Vxi11Service& service, ConnectionHost& host);
  Vxi11Channels(const Vxi11Channels&) = delete;
  Vxi11Channels& operator=(const Vxi11Channels&) = delete;

  // A new core channel connection.
  std::unique_ptr<Connection> accept(uint64_t id);
  // Sends each call on the interrupt channel of its core channel
  // connection; a call whose channel is gone (never connected, or closed by
  // the client) is dropped, as an instrument drops an interrupt nobody takes.
  void send_interrupts(const std::vector<InterruptCall>& calls);

  Vxi11Service& service() { return service_; }
  // Connects to the client's server for the core channel `core`.
  void open_interrupt_channel(uint64_t core, const InterruptChannel& where);
  void close_interrupt_channel(uint64_t core);
  // The interrupt channel `interrupt` closed (either end).
  void interrupt_channel_closed(uint64_t interrupt);

 private:
  Vxi11Service& service_;
  ConnectionHost& host_;
  // Core channel connection -> its interrupt channel's connection.
  std::map<uint64_t, uint64_t> interrupt_of_;
};

class Vxi11Connection final : public Connection {
 public:
  Vxi11Connection(uint64_t id, ConnectionHost& host, Vxi11Channels& channels);

  void receive(const uint8_t* data, size_t size) override;
  void resume() override { process_records(); }
  // Later calls wait while a long reply is being sent.
  bool receptive() const override { return !tail_; }
  void writable() override {
    if (tail_) pump();
  }
  void closed() override;
  size_t held() const override { return assembler_.buffered(); }

 private:
  void process_records();
  void carry_out(CallOutcome outcome);
  void send_record(const std::vector<uint8_t>& message);
  // Sends a reply with a tail: the head now, the tail as the connection
  // has room for it.
  void stream_record(std::vector<uint8_t> head, ReplyTail tail);
  void pump();
  // Holds the connection until `run` has answered the call.
  void hold(uint32_t delay_ms, std::function<void()> run, std::function<bool()> wake_when);

  Vxi11Channels& channels_;
  Vxi11Service& service_;
  oncrpc::RecordAssembler assembler_;
  // The timer of the call held now; 0 when none.
  uint64_t held_ = 0;
  // What is left of the reply being streamed, and the piece being sent
  // (its memory reused from piece to piece).
  std::optional<ReplyTail> tail_;
  std::vector<uint8_t> output_;
};

// The instrument's end of an interrupt channel: it only sends. The client
// answers nothing (device_intr_srq is one-way); whatever it sends all the
// same is dropped.
class InterruptConnection final : public Connection {
 public:
  InterruptConnection(uint64_t id, ConnectionHost& host, Vxi11Channels& channels)
      : Connection(id, host), channels_(channels) {}

  void receive(const uint8_t*, size_t) override {}
  void resume() override {}
  void closed() override { channels_.interrupt_channel_closed(id_); }

 private:
  Vxi11Channels& channels_;
};

}  // namespace sim

#endif
