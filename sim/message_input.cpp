#include "sim/message_input.h"

namespace sim {

std::optional<std::string> MessageInput::append(const uint8_t* data, size_t size, bool end,
                                                Instrument& instrument) {
  if (discarding_) {
    if (end) discarding_ = false;
    return std::nullopt;
  }
  // Checked before the piece is taken, so the buffer never holds more.
  if (size > kMaxMessageSize - pending_.size()) {
    instrument.report_input_overflow();
    std::string().swap(pending_);
    discarding_ = !end;
    return std::nullopt;
  }
  if (size != 0) pending_.append(reinterpret_cast<const char*>(data), size);
  if (!end) return std::nullopt;
  std::string message;
  message.swap(pending_);
  return message;
}

void MessageInput::clear() {
  std::string().swap(pending_);
  discarding_ = false;
}

}  // namespace sim
