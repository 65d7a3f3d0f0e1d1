#include "sim/serial_service.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace sim {

namespace {

constexpr uint8_t kNewline = '\n';
// A garbled byte: its top bit flipped, as a wrong data-bit count or a
// noisy line leaves it.
constexpr uint8_t kGarbleMask = 0x80;
// A start bit, eight data bits and a stop bit.
constexpr uint32_t kBitsPerByte = 10;
constexpr uint32_t kMillisecondsPerSecond = 1000;
// Pacing sends a piece about this often.
constexpr uint32_t kPaceTickMs = 10;

}  // namespace

SocketOutcome SerialService::receive(uint64_t connection, const uint8_t* data, size_t size) {
  return on_the_line(connection, lines_.receive(connection, data, size));
}

SocketOutcome SerialService::on_the_line(uint64_t connection, SocketOutcome outcome) const {
  // A line has no room to wait for: what the lines queued goes out as it
  // comes, at the line's own pace.
  if (outcome.answered) {
    lines_.take_output(connection, SIZE_MAX, outcome.send);
    outcome.answered = false;
  }
  std::vector<uint8_t> bytes;
  bytes.reserve(outcome.send.size());
  for (uint8_t byte : outcome.send) {
    if (byte == kNewline) {
      if (!faults_.no_term_char) bytes.push_back(byte);
    } else {
      bytes.push_back(faults_.garble ? static_cast<uint8_t>(byte ^ kGarbleMask) : byte);
    }
  }
  SocketOutcome out = paced(std::move(bytes), 0);
  for (SocketOutcome::Later& later : outcome.later) {
    SocketOutcome::Later faulted;
    faulted.delay_ms = later.delay_ms;
    faulted.run = [this, connection, run = std::move(later.run)] {
      return on_the_line(connection, run());
    };
    out.later.push_back(std::move(faulted));
  }
  return out;
}

SocketOutcome SerialService::paced(std::vector<uint8_t> bytes, size_t from) const {
  SocketOutcome out;
  if (faults_.baud == 0) {
    out.send.assign(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end());
    return out;
  }
  const uint32_t bytes_per_second = std::max<uint32_t>(1, faults_.baud / kBitsPerByte);
  const size_t piece = std::max<size_t>(1, bytes_per_second * kPaceTickMs / kMillisecondsPerSecond);
  const size_t count = std::min(piece, bytes.size() - from);
  out.send.assign(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                  bytes.begin() + static_cast<std::ptrdiff_t>(from + count));
  if (from + count < bytes.size()) {
    SocketOutcome::Later rest;
    // The next piece once this one is on the wire.
    rest.delay_ms = static_cast<uint32_t>(count * kMillisecondsPerSecond / bytes_per_second);
    rest.run = [this, bytes = std::move(bytes), next = from + count] { return paced(bytes, next); };
    out.later.push_back(std::move(rest));
  }
  return out;
}

}  // namespace sim
