#include "proto/hislip.h"

#include <algorithm>
#include <limits>

namespace hislip {

namespace {

constexpr size_t kTypeOffset = 2;
constexpr size_t kControlOffset = 3;
constexpr size_t kParameterOffset = 4;
constexpr size_t kLengthOffset = 8;

void put_u32(uint32_t value, uint8_t* out) {
  for (int i = 3; i >= 0; --i) {
    out[i] = static_cast<uint8_t>(value & 0xFF);
    value >>= 8;
  }
}

void put_u64(uint64_t value, uint8_t* out) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<uint8_t>(value & 0xFF);
    value >>= 8;
  }
}

uint64_t get_big_endian(const uint8_t* in, size_t size) {
  uint64_t value = 0;
  for (size_t i = 0; i < size; ++i) value = (value << 8) | in[i];
  return value;
}

// An emptied buffer keeps this much room; one grown larger for a large
// message is given back, so a peer that sent one once does not hold the
// memory for as long as it stays connected.
constexpr size_t kKeptCapacity = 64 * 1024;

void empty(std::vector<uint8_t>& buffer) {
  if (buffer.capacity() > kKeptCapacity) {
    std::vector<uint8_t>().swap(buffer);
  } else {
    buffer.clear();
  }
}

}  // namespace

void put_header(const Header& header, uint8_t* out) {
  out[0] = kPrologue0;
  out[1] = kPrologue1;
  out[kTypeOffset] = header.type;
  out[kControlOffset] = header.control;
  put_u32(header.parameter, out + kParameterOffset);
  put_u64(header.payload_length, out + kLengthOffset);
}

bool get_header(const uint8_t* in, Header& header) {
  if (in[0] != kPrologue0 || in[1] != kPrologue1) return false;
  header.type = in[kTypeOffset];
  header.control = in[kControlOffset];
  header.parameter = static_cast<uint32_t>(get_big_endian(in + kParameterOffset, 4));
  header.payload_length = get_big_endian(in + kLengthOffset, 8);
  return true;
}

std::vector<uint8_t> encode(uint8_t type, uint8_t control, uint32_t parameter,
                            const uint8_t* payload, size_t size) {
  std::vector<uint8_t> message(kHeaderSize + size);
  put_header(Header{type, control, parameter, size}, message.data());
  if (size > 0) std::copy(payload, payload + size, message.begin() + kHeaderSize);
  return message;
}

std::vector<uint8_t> encode(uint8_t type, uint8_t control, uint32_t parameter,
                            std::string_view payload) {
  return encode(type, control, parameter, reinterpret_cast<const uint8_t*>(payload.data()),
                payload.size());
}

std::vector<uint8_t> encode_maximum_message_size(uint8_t type, uint64_t size) {
  uint8_t payload[kMaximumMessageSizePayload];
  put_u64(size, payload);
  return encode(type, 0, 0, payload, sizeof payload);
}

bool decode_maximum_message_size(const std::vector<uint8_t>& payload, uint64_t& size) {
  if (payload.size() != kMaximumMessageSizePayload) return false;
  size = get_big_endian(payload.data(), payload.size());
  return true;
}

void MessageDecoder::append(const uint8_t* data, size_t size) {
  if (bad_) return;
  if (skipping_ > 0) {
    const size_t skipped = static_cast<size_t>(std::min<uint64_t>(skipping_, size));
    skipping_ -= skipped;
    data += skipped;
    size -= skipped;
  }
  compact();
  buffer_.insert(buffer_.end(), data, data + size);
}

void MessageDecoder::compact() {
  if (start_ == 0) return;
  if (start_ == buffer_.size()) {
    empty(buffer_);
  } else {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
  }
  start_ = 0;
}

MessageDecoder::Result MessageDecoder::check_header(bool whole) {
  if (bad_) return Result::kBadHeader;
  if (too_large_) return Result::kTooLarge;
  if (skipping_ > 0 || payload_left_ > 0 || buffered() < kHeaderSize) return Result::kNeedMore;
  Header header;
  if (!get_header(buffer_.data() + start_, header)) {
    bad_ = true;
    buffer_.clear();
    start_ = 0;
    return Result::kBadHeader;
  }
  header_ = header;
  if (header.payload_length > max_payload_ ||
      header.payload_length > std::numeric_limits<size_t>::max() - kHeaderSize) {
    too_large_ = true;
    return Result::kTooLarge;
  }
  if (whole && buffered() - kHeaderSize < header.payload_length) return Result::kNeedMore;
  return Result::kMessage;
}

MessageDecoder::Result MessageDecoder::next(Message& out) {
  const Result checked = check_header(true);
  if (checked != Result::kMessage) return checked;
  const size_t payload = static_cast<size_t>(header_.payload_length);
  out.type = header_.type;
  out.control = header_.control;
  out.parameter = header_.parameter;
  const auto first = buffer_.begin() + static_cast<std::ptrdiff_t>(start_ + kHeaderSize);
  out.payload.assign(first, first + static_cast<std::ptrdiff_t>(payload));
  start_ += kHeaderSize + payload;
  if (start_ == buffer_.size()) {
    empty(buffer_);
    start_ = 0;
  }
  return Result::kMessage;
}

MessageDecoder::Result MessageDecoder::peek_header(Header& out) {
  const Result checked = check_header(false);
  if (checked == Result::kMessage) out = header_;
  return checked;
}

void MessageDecoder::begin_payload() {
  if (check_header(false) != Result::kMessage) return;
  start_ += kHeaderSize;
  payload_left_ = header_.payload_length;
  if (start_ == buffer_.size()) compact();
}

size_t MessageDecoder::take_payload(uint8_t* out, size_t size) {
  const size_t taken =
      static_cast<size_t>(std::min<uint64_t>({payload_left_, size, buffered()}));
  std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(start_),
            buffer_.begin() + static_cast<std::ptrdiff_t>(start_ + taken), out);
  start_ += taken;
  payload_left_ -= taken;
  if (start_ == buffer_.size()) compact();
  return taken;
}

void MessageDecoder::payload_received(size_t size) {
  if (buffered() > 0) return;
  payload_left_ -= std::min<uint64_t>(size, payload_left_);
}

void MessageDecoder::drop_payload() {
  const uint64_t now = std::min<uint64_t>(buffered(), payload_left_);
  start_ += static_cast<size_t>(now);
  skipping_ += payload_left_ - now;
  payload_left_ = 0;
  compact();
}

void MessageDecoder::skip_payload() {
  if (!too_large_) return;
  too_large_ = false;
  start_ += kHeaderSize;
  const uint64_t at_hand = buffered();
  const uint64_t now = std::min(at_hand, header_.payload_length);
  start_ += static_cast<size_t>(now);
  skipping_ = header_.payload_length - now;
  compact();
}

}  // namespace hislip
