#include "sim/hislip_connection.h"

#include <utility>
#include <vector>

namespace sim {

HislipChannels::HislipChannels(HislipService& service, ConnectionHost& host)
    : service_(service), host_(host) {}

std::unique_ptr<Connection> HislipChannels::accept(uint64_t id) {
  auto connection = std::make_unique<HislipConnection>(id, host_, *this);
  channels_[id] = connection.get();
  return connection;
}

void HislipChannels::carry_out(HislipOutcome outcome) {
  for (const HislipSend& send : outcome.sends) host_.send(send.connection, send.bytes);
  for (uint64_t id : outcome.streams) {
    const auto channel = channels_.find(id);
    if (channel != channels_.end()) channel->second->pump();
  }
  for (uint64_t token : outcome.cancel) {
    const auto timer = timers_.find(token);
    if (timer == timers_.end()) continue;
    host_.cancel(timer->second);
    timers_.erase(timer);
  }
  for (HislipOutcome::Later& later : outcome.later) {
    const uint64_t token = later.token;
    timers_[token] = host_.after(later.delay_ms, later.paused,
                                 [this, token, run = std::move(later.run)] {
                                   timers_.erase(token);
                                   carry_out(run());
                                 });
  }
  for (uint64_t id : outcome.resume) {
    const auto channel = channels_.find(id);
    if (channel != channels_.end()) channel->second->go_on();
  }
  for (uint64_t id : outcome.closes) host_.close(id);
}

HislipConnection::HislipConnection(uint64_t id, ConnectionHost& host, HislipChannels& channels)
    : Connection(id, host), channels_(channels), decoder_(channels.service().max_payload()) {}

void HislipConnection::receive(const uint8_t* data, size_t size) {
  decoder_.append(data, size);
  process();
}

void HislipConnection::closed() {
  channels_.forget(id_);
  channels_.carry_out(channels_.service().connection_closed(id_));
}

bool HislipConnection::receptive() const {
  return !deferring_ && !channels_.service_.has_output(id_) && host_.room(id_) > 0;
}

void HislipConnection::refuse(Refusal why) {
  HislipService& service = channels_.service();
  channels_.carry_out(why == Refusal::kTooManyConnections ? service.refuse_connection(id_)
                                                          : service.refuse_for_memory(id_));
}

size_t HislipConnection::held() const {
  size_t bytes = decoder_.buffered();
  for (const hislip::Message& message : deferred_) bytes += message.payload.size();
  return bytes;
}

size_t HislipConnection::shared_held() const { return channels_.service_.buffered(id_); }

void HislipConnection::go_on() {
  deferring_ = false;
  host_.resume(id_);
}

void HislipConnection::pump() {
  HislipService& service = channels_.service();
  while (host_.is_open(id_)) {
    // No room: writable() calls again once the peer has taken some.
    const size_t room = host_.room(id_);
    if (room == 0) return;
    output_.clear();
    if (service.take_output(id_, room, output_) == 0) {
      // The reply is out: the messages after it may be taken.
      host_.resume(id_);
      return;
    }
    // The socket is full: writable() calls again once it takes more.
    if (!host_.hand_over(id_, output_)) return;
  }
}

void HislipConnection::process() {
  HislipService& service = channels_.service();
  while (takes_input()) {
    hislip::Message message;
    if (!deferred_.empty()) {
      message = std::move(deferred_.front());
      deferred_.pop_front();
    } else {
      switch (decoder_.next(message)) {
        case hislip::MessageDecoder::Result::kMessage:
          break;
        case hislip::MessageDecoder::Result::kNeedMore:
          return;
        case hislip::MessageDecoder::Result::kBadHeader:
          channels_.carry_out(service.handle_bad_header(id_));
          // The stream is out of step for good.
          host_.close(id_);
          return;
        case hislip::MessageDecoder::Result::kTooLarge:
          decoder_.skip_payload();
          channels_.carry_out(service.handle_too_large(id_));
          continue;
      }
    }
    HislipOutcome outcome = service.handle_message(id_, message);
    if (outcome.defer) {
      deferred_.push_front(std::move(message));
      deferring_ = true;
    }
    channels_.carry_out(std::move(outcome));
  }
}

}  // namespace sim
