#include "proto/usb.h"

#include <algorithm>

namespace usb {

namespace {

// bLength, bDescriptorType; then the string or the LANGIDs.
constexpr size_t kLengthAt = 0;
constexpr size_t kTypeAt = 1;
constexpr size_t kStringHeaderSize = 2;
constexpr size_t kUtf16Unit = 2;
constexpr uint8_t kFirstNonAscii = 0x80;
constexpr char kUnknownCharacter = '?';

std::vector<uint8_t> string_header(size_t payload) {
  return {static_cast<uint8_t>(kStringHeaderSize + payload), kStringDescriptorType};
}

// The descriptor's bytes up to its bLength, when it is a string descriptor.
bool string_payload(const uint8_t* data, size_t size, size_t& end) {
  if (size < kStringHeaderSize || data[kTypeAt] != kStringDescriptorType) return false;
  end = std::min<size_t>(size, data[kLengthAt]);
  return end >= kStringHeaderSize;
}

}  // namespace

std::vector<uint8_t> encode_string_descriptor(std::string_view ascii) {
  const size_t room = (kMaxDescriptorSize - kStringHeaderSize) / kUtf16Unit;
  const std::string_view text = ascii.substr(0, room);
  std::vector<uint8_t> out = string_header(text.size() * kUtf16Unit);
  for (const char c : text) {
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(0);
  }
  return out;
}

bool decode_string_descriptor(const uint8_t* data, size_t size, std::string& out) {
  size_t end = 0;
  if (!string_payload(data, size, end)) return false;
  out.clear();
  for (size_t i = kStringHeaderSize; i + 1 < end; i += kUtf16Unit) {
    const bool ascii = data[i + 1] == 0 && data[i] < kFirstNonAscii;
    out.push_back(ascii ? static_cast<char>(data[i]) : kUnknownCharacter);
  }
  return true;
}

std::vector<uint8_t> encode_language_ids(uint16_t language) {
  std::vector<uint8_t> out = string_header(kUtf16Unit);
  out.push_back(static_cast<uint8_t>(language));
  out.push_back(static_cast<uint8_t>(language >> 8));
  return out;
}

bool decode_first_language(const uint8_t* data, size_t size, uint16_t& out) {
  size_t end = 0;
  if (!string_payload(data, size, end) || end < kStringHeaderSize + kUtf16Unit) return false;
  out = static_cast<uint16_t>(data[kStringHeaderSize] | data[kStringHeaderSize + 1] << 8);
  return true;
}

}  // namespace usb
