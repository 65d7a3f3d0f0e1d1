#include "sim/socket_service.h"

#include <cstring>
#include <limits>
#include <optional>
#include <string>

namespace sim {

namespace {

constexpr uint8_t kNewline = '\n';

}  // namespace

SocketService::SocketService(Instrument& instrument, MessageLog* log)
    : instrument_(instrument), log_(log) {}

SocketOutcome SocketService::receive(uint64_t connection, const uint8_t* data, size_t size) {
  SocketOutcome out;
  MessageInput& input = inputs_[connection];
  while (size > 0) {
    const void* found = std::memchr(data, kNewline, size);
    const size_t piece =
        found == nullptr ? size : static_cast<size_t>(static_cast<const uint8_t*>(found) - data) + 1;
    const std::optional<std::string> line = input.append(data, piece, found != nullptr, instrument_);
    data += piece;
    size -= piece;
    if (line) execute(*line, out);
  }
  return out;
}

void SocketService::connection_closed(uint64_t connection) { inputs_.erase(connection); }

size_t SocketService::buffered(uint64_t connection) const {
  const auto input = inputs_.find(connection);
  return input == inputs_.end() ? 0 : input->second.size();
}

void SocketService::execute(const std::string& line, SocketOutcome& out) {
  if (log_ != nullptr) log_->append(line);
  instrument_.receive(line);
  if (const std::optional<SlowAnswer> slow = instrument_.take_slow_answer()) {
    SocketOutcome::Later later;
    later.delay_ms = slow->delay_ms;
    later.run = [this, ticket = slow->ticket] {
      instrument_.release_slow_answer(ticket);
      SocketOutcome answered;
      take_answer(answered);
      return answered;
    };
    out.later.push_back(std::move(later));
  }
  take_answer(out);
}

void SocketService::take_answer(SocketOutcome& out) {
  if (!instrument_.has_response()) return;
  const std::string answer = instrument_.read(std::numeric_limits<size_t>::max(), std::nullopt).data;
  out.send.insert(out.send.end(), answer.begin(), answer.end());
}

}  // namespace sim
