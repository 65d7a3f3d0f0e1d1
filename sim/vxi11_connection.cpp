#include "sim/vxi11_connection.h"

#include <algorithm>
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
      if (outcome.tail) {
        stream_record(std::move(outcome.reply), std::move(*outcome.tail));
      } else {
        send_record(outcome.reply);
      }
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

void Vxi11Connection::stream_record(std::vector<uint8_t> head, ReplyTail tail) {
  const size_t message_size = head.size() + tail.data.size() + tail.padding;
  const auto mark = oncrpc::record_mark(message_size);
  output_.resize(mark.size() + head.size());
  std::copy(mark.begin(), mark.end(), output_.begin());
  std::copy(head.begin(), head.end(), output_.begin() + static_cast<std::ptrdiff_t>(mark.size()));
  tail_ = std::move(tail);
  pump();
}

void Vxi11Connection::pump() {
  while (tail_ && host_.is_open(id_)) {
    // No room: writable() calls again once the peer has taken some.
    const size_t room = host_.room(id_);
    if (room == 0) return;
    const size_t part = std::min(tail_->data.size(), room > output_.size() ? room - output_.size() : 0);
    if (part > 0) {
      const size_t at = output_.size();
      output_.resize(at + part);
      tail_->data.copy(0, part, output_.data() + at);
      tail_->data.drop_front(part);
    }
    if (tail_->data.empty() && output_.size() < room) {
      const size_t zeros = std::min(tail_->padding, room - output_.size());
      output_.insert(output_.end(), zeros, 0);
      tail_->padding -= zeros;
    }
    const bool last = tail_->data.empty() && tail_->padding == 0;
    if (last) tail_.reset();
    const bool all_sent = host_.hand_over(id_, output_);
    if (last) {
      // The calls that came behind it may be handled.
      host_.resume(id_);
      return;
    }
    // The socket is full: writable() calls again once it takes more.
    if (!all_sent) return;
  }
}

}  // namespace sim
