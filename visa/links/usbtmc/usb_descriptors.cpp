#include "visa/links/usbtmc/usb_descriptors.h"

#include <algorithm>

namespace visa {

namespace {

// Standard USB requests and descriptors (USB 2.0, chapter 9).
constexpr uint8_t kRequestTypeStandardIn = 0x80;
constexpr uint8_t kGetDescriptor = 6;
constexpr uint8_t kStringDescriptorType = 3;
constexpr uint16_t kLanguageIdsIndex = 0;
constexpr uint16_t kMaxDescriptorSize = 255;
constexpr uint8_t kStringDescriptorHeader = 2;  // bLength, bDescriptorType
constexpr uint8_t kAsciiLimit = 0x80;

}  // namespace

int timeout_for(const Deadline& deadline) {
  const int ms = deadline.wait_ms();
  if (ms < 0) return 0;
  return ms == 0 ? 1 : ms;
}

bool read_serial_number(const LibusbApi& usb, libusb_device_handle* handle, uint8_t index,
                        const Deadline& deadline, std::string& serial) {
  if (index == 0) return false;
  uint8_t buffer[kMaxDescriptorSize];
  int got = usb.control_transfer(handle, kRequestTypeStandardIn, kGetDescriptor,
                                 kStringDescriptorType << 8 | kLanguageIdsIndex, 0, buffer,
                                 kMaxDescriptorSize, static_cast<unsigned>(timeout_for(deadline)));
  if (got < kStringDescriptorHeader + 2) return false;
  const uint16_t language = static_cast<uint16_t>(buffer[2] | buffer[3] << 8);
  got = usb.control_transfer(handle, kRequestTypeStandardIn, kGetDescriptor,
                             static_cast<uint16_t>(kStringDescriptorType << 8 | index), language,
                             buffer, kMaxDescriptorSize, static_cast<unsigned>(timeout_for(deadline)));
  if (got < kStringDescriptorHeader || buffer[1] != kStringDescriptorType) return false;
  const int length = std::min<int>(got, buffer[0]);
  serial.clear();
  // UTF-16LE; anything outside ASCII cannot match a resource name.
  for (int i = kStringDescriptorHeader; i + 1 < length; i += 2) {
    serial.push_back(buffer[i + 1] == 0 && buffer[i] < kAsciiLimit ? static_cast<char>(buffer[i])
                                                                   : '?');
  }
  return true;
}

}  // namespace visa
