#include "sim/socket_service.h"

#include <algorithm>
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
    if (line) execute(connection, *line, out);
  }
  return out;
}

void SocketService::connection_closed(uint64_t connection) {
  inputs_.erase(connection);
  answers_.erase(connection);
}

size_t SocketService::buffered(uint64_t connection) const {
  const auto input = inputs_.find(connection);
  size_t held = input == inputs_.end() ? 0 : input->second.size();
  const auto answers = answers_.find(connection);
  if (answers != answers_.end()) {
    for (const PendingAnswer& answer : answers->second) {
      held += std::min(answer.response.text_size(), answer.response.size() - answer.sent);
    }
  }
  return held;
}

size_t SocketService::take_output(uint64_t connection, size_t budget, std::vector<uint8_t>& out) {
  const auto found = answers_.find(connection);
  if (found == answers_.end()) return 0;
  std::deque<PendingAnswer>& answers = found->second;
  size_t taken = 0;
  while (!answers.empty() && taken < budget) {
    PendingAnswer& answer = answers.front();
    const size_t part = std::min(budget - taken, answer.response.size() - answer.sent);
    const size_t at = out.size();
    out.resize(at + part);
    answer.response.copy(answer.sent, part, out.data() + at);
    answer.sent += part;
    taken += part;
    if (answer.sent == answer.response.size()) answers.pop_front();
  }
  if (answers.empty()) answers_.erase(found);
  return taken;
}

bool SocketService::has_output(uint64_t connection) const {
  return answers_.count(connection) != 0;
}

void SocketService::execute(uint64_t connection, const std::string& line, SocketOutcome& out) {
  if (log_ != nullptr) log_->append(line);
  instrument_.receive(line);
  if (const std::optional<SlowAnswer> slow = instrument_.take_slow_answer()) {
    SocketOutcome::Later later;
    later.delay_ms = slow->delay_ms;
    later.run = [this, connection, ticket = slow->ticket] {
      return release_slow_answer(connection, ticket);
    };
    out.later.push_back(std::move(later));
  }
  take_answer(connection, out);
}

void SocketService::take_answer(uint64_t connection, SocketOutcome& out) {
  if (!instrument_.has_response()) return;
  answers_[connection].push_back(PendingAnswer{instrument_.take_response(), 0});
  out.answered = true;
}

SocketOutcome SocketService::release_slow_answer(uint64_t connection, uint64_t ticket) {
  instrument_.release_slow_answer(ticket);
  SocketOutcome out;
  if (!instrument_.has_response()) return out;
  const auto under_way = answers_.find(connection);
  if (under_way != answers_.end()) {
    // The connection's pump sends it after them, as its room comes.
    under_way->second.push_back(PendingAnswer{instrument_.take_response(), 0});
    return out;
  }
  const Response answer = instrument_.take_response();
  out.send.resize(answer.size());
  answer.copy(0, answer.size(), out.send.data());
  return out;
}

}  // namespace sim
