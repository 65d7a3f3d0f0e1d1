// HiSLIP over the server: one HislipConnection per channel (synchronous or
// asynchronous: the service tells them apart), and the HislipChannels they
// share, which carries out HislipService's outcomes across channels and
// sessions: sends to any channel, replies streamed as a channel has room
// for them, closes, work for later on the server's timers, and channels
// resumed after their messages were left waiting.
#ifndef MORVELT_SIM_HISLIP_CONNECTION_H
#define MORVELT_SIM_HISLIP_CONNECTION_H

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "proto/hislip.h"
#include "sim/connection.h"
#include "sim/hislip_service.h"

namespace sim {

class HislipConnection;

class HislipChannels {
 public:
  HislipChannels(HislipService& service, ConnectionHost& host);
  HislipChannels(const HislipChannels&) = delete;
  HislipChannels& operator=(const HislipChannels&) = delete;

  std::unique_ptr<Connection> accept(uint64_t id);
  void carry_out(HislipOutcome outcome);
  HislipService& service() { return service_; }

 private:
  friend class HislipConnection;
  void forget(uint64_t id) { channels_.erase(id); }

  HislipService& service_;
  ConnectionHost& host_;
  std::map<uint64_t, HislipConnection*> channels_;
  // The service's tokens of work for later, and the server's timers that
  // carry them.
  std::map<uint64_t, uint64_t> timers_;
};

class HislipConnection final : public Connection {
 public:
  HislipConnection(uint64_t id, ConnectionHost& host, HislipChannels& channels);

  void receive(const uint8_t* data, size_t size) override;
  // Messages wait while one was taken back, and while the replies before
  // them are not out.
  bool receptive() const override;
  void resume() override { process(); }
  void writable() override { pump(); }
  void refuse(Refusal why) override;
  void closed() override;
  size_t held() const override;
  size_t shared_held() const override;

  // The service resumes the channel: a message it took back is offered
  // again, and so are those held back behind a reply (a device clear drops
  // what is left of it).
  void go_on();
  // Moves the reply the service streams on this channel into the server's
  // queue while it has room; the messages after the reply go on once it is
  // all out.
  void pump();

 private:
  // Feeds the channel's messages to the service while it takes them.
  void process();

  HislipChannels& channels_;
  hislip::MessageDecoder decoder_;
  std::deque<hislip::Message> deferred_;
  // The piece of a reply being sent; its memory is reused from piece to
  // piece.
  std::vector<uint8_t> output_;
  bool deferring_ = false;
};

}  // namespace sim

#endif
