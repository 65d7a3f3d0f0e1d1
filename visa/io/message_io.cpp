#include "visa/io/message_io.h"

#include <cstring>
#include <string_view>

namespace visa::io {

namespace {

// IEEE 488.2 common query for the status byte, and the longest answer we
// take for it ("255" and a terminator, with room for blanks and a sign).
constexpr std::string_view kStatusByteQuery = "*STB?\n";
constexpr size_t kMaxStatusByteReply = 32;
constexpr uint16_t kMaxStatusByte = 0xFF;

// Scratch space for the bytes of a reply that is being thrown away.
constexpr size_t kDiscardChunk = 4096;

// The decimal answer to *STB?: blanks, an optional plus sign, digits, then
// only blanks and line ends.
bool parse_status_byte(const uint8_t* text, size_t size, uint16_t& value) {
  size_t pos = 0;
  const auto blank = [](uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (pos < size && blank(text[pos])) ++pos;
  if (pos < size && text[pos] == '+') ++pos;
  const size_t first_digit = pos;
  uint32_t number = 0;
  while (pos < size && text[pos] >= '0' && text[pos] <= '9') {
    number = number * 10 + static_cast<uint32_t>(text[pos] - '0');
    if (number > kMaxStatusByte) return false;
    ++pos;
  }
  if (pos == first_digit) return false;
  while (pos < size && blank(text[pos])) ++pos;
  if (pos != size) return false;
  value = static_cast<uint16_t>(number);
  return true;
}

}  // namespace

Deadline MessageIo::deadline_for(const IoSettings& settings) const {
  return io_deadline(settings.timeout_ms, framing_.io_margin);
}

void MessageIo::drop_kept() {
  pending_.clear();
  pending_pos_ = 0;
  pending_end_ = false;
}

ViStatus MessageIo::write(const uint8_t* data, uint32_t count, const IoSettings& settings,
                          uint32_t& written) {
  size_t sent = 0;
  const ViStatus status =
      send(data, count, settings.send_end, settings, deadline_for(settings), sent);
  written = static_cast<uint32_t>(sent);
  return status;
}

ViStatus MessageIo::send(const uint8_t* data, size_t count, bool end, const IoSettings& settings,
                         const Deadline& deadline, size_t& written) {
  written = 0;
  if (framing_.marks_end) drop_kept();
  return link_.send(data, count, end, settings, deadline, written);
}

bool MessageIo::take_kept(uint8_t* buffer, size_t count, const IoSettings& settings,
                          size_t& received, ViStatus& status) {
  const size_t available = kept();
  if (available == 0) return false;
  const uint8_t* kept_bytes = pending_.data() + pending_pos_;
  size_t take = available < count ? available : count;
  bool at_term_char = false;
  if (settings.term_char_enabled) {
    const void* found = std::memchr(kept_bytes, settings.term_char, take);
    if (found != nullptr) {
      take = static_cast<size_t>(static_cast<const uint8_t*>(found) - kept_bytes) + 1;
      at_term_char = true;
    }
  }
  std::memcpy(buffer, kept_bytes, take);
  received = take;
  pending_pos_ += take;
  const bool at_end = kept() == 0 && pending_end_;
  if (kept() == 0) drop_kept();
  if (at_end && !settings.suppress_end) {
    status = VI_SUCCESS;
    return true;
  }
  if (at_term_char) {
    status = VI_SUCCESS_TERM_CHAR;
    return true;
  }
  if (received == count) {
    status = VI_SUCCESS_MAX_CNT;
    return true;
  }
  return false;
}

ViStatus MessageIo::read(uint8_t* buffer, uint32_t count, const IoSettings& settings,
                         uint32_t& received) {
  size_t got = 0;
  const ViStatus status = receive(buffer, count, settings, deadline_for(settings), got);
  received = static_cast<uint32_t>(got);
  return status;
}

ViStatus MessageIo::receive(uint8_t* buffer, size_t count, const IoSettings& settings,
                            const Deadline& deadline, size_t& received) {
  received = 0;
  ViStatus status = VI_SUCCESS;
  if (take_kept(buffer, count, settings, received, status)) return status;
  if (received == count) return VI_SUCCESS_MAX_CNT;

  for (;;) {
    uint8_t* const arrived = buffer + received;
    size_t got = 0;
    bool end = false;
    status = link_.receive(arrived, count - received, settings, deadline, got, end);
    if (status < VI_SUCCESS) return status;

    if (settings.term_char_enabled && got > 0) {
      const void* found = std::memchr(arrived, settings.term_char, got);
      if (found != nullptr) {
        const size_t through = static_cast<size_t>(static_cast<const uint8_t*>(found) - arrived) + 1;
        if (through < got) {
          pending_.assign(arrived + through, arrived + got);
          pending_pos_ = 0;
          pending_end_ = end;
          end = false;
        }
        received += through;
        return end && !settings.suppress_end ? VI_SUCCESS : VI_SUCCESS_TERM_CHAR;
      }
    }
    received += got;
    if (end && !settings.suppress_end) return VI_SUCCESS;
    if (received == count) return VI_SUCCESS_MAX_CNT;
    // A link that makes no progress, or a device that trickles past the
    // deadline, must not hold the call.
    if ((got == 0 && !end) || deadline.expired()) return VI_ERROR_TMO;
  }
}

ViStatus MessageIo::discard_rest_of_message(ViStatus last_read, const IoSettings& settings) {
  if (last_read == VI_SUCCESS) return VI_SUCCESS;
  IoSettings reading = settings;
  if (framing_.marks_end) {
    reading.suppress_end = false;
    reading.term_char_enabled = false;
  } else if (last_read == VI_SUCCESS_TERM_CHAR || !settings.term_char_enabled) {
    // A stream's replies end at the termination character; without one
    // there is no telling where the next reply starts.
    return VI_SUCCESS;
  }
  const Deadline deadline = deadline_for(settings);
  uint8_t scratch[kDiscardChunk];
  for (;;) {
    size_t got = 0;
    const ViStatus status = receive(scratch, sizeof scratch, reading, deadline, got);
    if (status == VI_SUCCESS_MAX_CNT) continue;
    return status < VI_SUCCESS ? status : VI_SUCCESS;
  }
}

ViStatus MessageIo::query_status_byte(const IoSettings& settings, uint16_t& status_byte) {
  status_byte = 0;
  const Deadline deadline = deadline_for(settings);
  size_t done = 0;
  ViStatus status = send(reinterpret_cast<const uint8_t*>(kStatusByteQuery.data()),
                         kStatusByteQuery.size(), true, settings, deadline, done);
  if (status < VI_SUCCESS) return status;
  IoSettings answer = settings;
  answer.term_char_enabled = true;
  answer.term_char = '\n';
  answer.suppress_end = false;
  uint8_t reply[kMaxStatusByteReply];
  status = receive(reply, sizeof reply, answer, deadline, done);
  if (status < VI_SUCCESS) return status;
  if (status == VI_SUCCESS_MAX_CNT) {
    // Not a status byte; what is left of it must not answer the next read.
    discard_rest_of_message(status, answer);
    return VI_ERROR_IO;
  }
  uint16_t value = 0;
  if (!parse_status_byte(reply, done, value)) return VI_ERROR_IO;
  status_byte = value;
  return VI_SUCCESS;
}

}  // namespace visa::io
