#include "sim/vxi11_connection.h"

#include <utility>

namespace sim {

Vxi11Channels::Vxi11Channels(Vxi11Service& service, ConnectionHost& host)
    : service_(service), host_(host) {}

std::unique_ptr<Connection> Vxi11Channels::accept(uint64_t id) {
  return std::make_unique<Vxi11Connection>(id, host_, *this);
}

void Vxi11Channels::send_interrupts(const std::vector<InterruptCall>& calls) {
  for (const InterruptCall& call : calls) {
    const auto channel = interrupt_of_.find(call.connection);
    if (channel == interrupt_of_.end()) continue;
    host_.send(channel->second, oncrpc::frame_record(call.message));
  }
}

void Vxi11Channels::open_interrupt_channel(uint64_t core, const InterruptChannel& where) {
  close_interrupt_channel(core);
  const uint64_t interrupt =
      host_.connect(where.host_address, where.port, [this](uint64_t id) {
        return std::make_unique<InterruptConnection>(id, host_, *this);
      });
  if (interrupt != kNoConnection) interrupt_of_[core] = interrupt;
}

void Vxi11Channels::close_interrupt_channel(uint64_t core) {
  const auto channel = interrupt_of_.find(core);
  if (channel == interrupt_of_.end()) return;
  const uint64_t interrupt = channel->second;
  interrupt_of_.erase(channel);
  host_.close(interrupt);
}

void Vxi11Channels::interrupt_channel_closed(uint64_t interrupt) {
  for (auto it = interrupt_of_.begin(); it != interrupt_of_.end(); ++it) {
    if (it->second == interrupt) {
      interrupt_of_.erase(it);
      return;
    }
  }
}

Vxi11Connection::Vxi11Connection(uint64_t id, ConnectionHost& host, Vxi11Channels& channels)
    : Connection(id, host),
      channels_(channels),
      service_(channels.service()),
      assembler_(service_.max_record_size()) {}

void Vxi11Connection::receive(const uint8_t* data, size_t size) {
  assembler_.append(data, size);
  process_records();
}

void Vxi11Connection::closed() {
  // The held call's answer has nobody to go to.
  host_.cancel(held_);
  held_ = 0;
  service_.connection_closed(id_);
  // The interrupt channel ends with the core channel.
  channels_.close_interrupt_channel(id_);
}

void Vxi11Connection::process_records() {
  std::vector<uint8_t> record;
  while (takes_input()) {
    const oncrpc::RecordAssembler::Result result = assembler_.next(record);
    if (result == oncrpc::RecordAssembler::Result::kNeedMore) return;
    if (result == oncrpc::RecordAssembler::Result::kTooLarge) {
      host_.close(id_);
      return;
    }
    carry_out(service_.handle_call(id_, record));
  }
}

void Vxi11Connection::carry_out(CallOutcome outcome) {
  if (outcome.background) {
    host_.after(outcome.background_delay_ms, kNoConnection, std::move(outcome.background));
  }
  if (outcome.open_interrupt_channel) {
    channels_.open_interrupt_channel(id_, *outcome.open_interrupt_channel);
  }
  if (outcome.close_interrupt_channel) channels_.close_interrupt_channel(id_);
  switch (outcome.kind) {
    case CallOutcome::Kind::kReply:
      send_record(outcome.reply);
      return;
    case CallOutcome::Kind::kReplyLater:
      hold(outcome.delay_ms,
           [this, make_reply = std::move(outcome.make_reply)] { send_record(make_reply()); },
           nullptr);
      return;
    case CallOutcome::Kind::kAwaitLock: {
      // Run afresh once the lock is free; refused when the wait runs out.
      const std::function<bool()> lock_free = outcome.resume_when;
      std::function<void()> run = [this, lock_free, resume = std::move(outcome.resume),
                                   refusal = std::move(outcome.reply)] {
        if (lock_free()) {
          carry_out(resume());
        } else {
          send_record(refusal);
        }
      };
      hold(outcome.delay_ms, std::move(run), lock_free);
      return;
    }
    case CallOutcome::Kind::kNoReply:
      return;
    case CallOutcome::Kind::kCloseConnection:
      host_.close(id_);
      return;
  }
}

void Vxi11Connection::hold(uint32_t delay_ms, std::function<void()> run,
                           std::function<bool()> wake_when) {
  held_ = host_.after(
      delay_ms, id_,
      [this, run = std::move(run)] {
        held_ = 0;
        run();
      },
      std::move(wake_when));
}

void Vxi11Connection::send_record(const std::vector<uint8_t>& message) {
  host_.send(id_, oncrpc::frame_record(message));
}

}  // namespace sim
