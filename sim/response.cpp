#include "sim/response.h"

#include <algorithm>
#include <cstring>

namespace sim {

namespace {

// The block's bytes, made once, many periods long, so a block is made with
// a few memcpy calls rather than byte by byte (the simulator must keep up
// with the loopback in the speed benchmarks).
constexpr size_t kPatternPeriods = 1024;

const uint8_t* block_pattern() {
  static const std::string pattern = [] {
    std::string bytes(Response::kBlockPeriod * kPatternPeriods, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(Response::block_byte(i));
    return bytes;
  }();
  return reinterpret_cast<const uint8_t*>(pattern.data());
}

void make_block_bytes(size_t first, size_t count, uint8_t* out) {
  const uint8_t* pattern = block_pattern();
  constexpr size_t kLongest = Response::kBlockPeriod * (kPatternPeriods - 1);
  while (count > 0) {
    const size_t phase = first % Response::kBlockPeriod;
    const size_t n = std::min(count, kLongest);
    std::memcpy(out, pattern + phase, n);
    out += n;
    first += n;
    count -= n;
  }
}

}  // namespace

void Response::append_block(size_t size) {
  block_at_ = text_.size();
  block_size_ = size;
}

void Response::pad_to(size_t size) {
  if (this->size() < size) text_.append(size - this->size(), ' ');
}

void Response::copy(size_t offset, size_t count, uint8_t* out) const {
  offset += taken_;
  if (offset < block_at_) {
    const size_t n = std::min(count, block_at_ - offset);
    std::memcpy(out, text_.data() + offset, n);
    out += n;
    offset += n;
    count -= n;
  }
  if (count > 0 && offset < block_at_ + block_size_) {
    const size_t n = std::min(count, block_at_ + block_size_ - offset);
    const size_t first = offset - block_at_ + block_first_;
    make_block_bytes(first, n, out);
    out += n;
    offset += n;
    count -= n;
  }
  if (count > 0) std::memcpy(out, text_.data() + (offset - block_size_), count);
}

size_t Response::find(uint8_t byte, size_t offset, size_t count) const {
  const size_t begin = offset + taken_;
  const size_t end = begin + count;
  // Offsets in the text after the block are `shift` less than in the response.
  const auto find_in_text = [this, byte](size_t from, size_t to, size_t shift) -> size_t {
    if (from >= to) return kNotFound;
    const void* found = std::memchr(text_.data() + (from - shift), byte, to - from);
    if (found == nullptr) return kNotFound;
    return static_cast<size_t>(static_cast<const char*>(found) - text_.data()) + shift;
  };
  size_t found = find_in_text(begin, std::min(end, block_at_), 0);
  const size_t block_end = block_at_ + block_size_;
  const size_t from = std::max(begin, block_at_);
  const size_t to = std::min(end, block_end);
  if (found == kNotFound && from < to && byte >= kBlockFirstByte &&
      byte < kBlockFirstByte + kBlockPeriod) {
    const size_t phase = (from - block_at_ + block_first_) % kBlockPeriod;
    const size_t wanted = byte - kBlockFirstByte;
    const size_t at = from + (wanted + kBlockPeriod - phase) % kBlockPeriod;
    if (at < to) found = at;
  }
  if (found == kNotFound) found = find_in_text(std::max(begin, block_end), end, block_size_);
  return found == kNotFound ? kNotFound : found - taken_;
}

void Response::drop_front(size_t count) { taken_ += std::min(count, size()); }

Response Response::take_front(size_t count) {
  count = std::min(count, size());
  const size_t begin = taken_;
  const size_t end = taken_ + count;
  const size_t block_end = block_at_ + block_size_;
  Response piece;
  if (begin < block_at_) piece.text_.assign(text_, begin, std::min(end, block_at_) - begin);
  piece.block_at_ = piece.text_.size();
  const size_t from = std::max(begin, block_at_);
  const size_t to = std::min(end, block_end);
  if (from < to) {
    piece.block_size_ = to - from;
    piece.block_first_ = block_first_ + (from - block_at_);
  }
  const size_t after = std::max(begin, block_end);
  if (after < end) piece.text_.append(text_, after - block_size_, end - after);
  drop_front(count);
  return piece;
}

void Response::clear() {
  std::string().swap(text_);
  block_at_ = 0;
  block_size_ = 0;
  block_first_ = 0;
  taken_ = 0;
}

}  // namespace sim
