#include "sim/response.h"

#include <algorithm>
#include <cstring>

namespace sim {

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
    const size_t first = offset - block_at_;
    for (size_t i = 0; i < n; ++i) out[i] = block_byte(first + i);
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
    const size_t phase = (from - block_at_) % kBlockPeriod;
    const size_t wanted = byte - kBlockFirstByte;
    const size_t at = from + (wanted + kBlockPeriod - phase) % kBlockPeriod;
    if (at < to) found = at;
  }
  if (found == kNotFound) found = find_in_text(std::max(begin, block_end), end, block_size_);
  return found == kNotFound ? kNotFound : found - taken_;
}

void Response::drop_front(size_t count) { taken_ += std::min(count, size()); }

void Response::clear() {
  std::string().swap(text_);
  block_at_ = 0;
  block_size_ = 0;
  taken_ = 0;
}

}  // namespace sim
