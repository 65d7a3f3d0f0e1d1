#include "visa/links/usbtmc/usb_descriptors.h"

#include "proto/usb.h"

namespace visa {

bool libusb_timeout(const Deadline& deadline, unsigned& timeout_ms) {
  const int left = deadline.wait_ms();
  if (left == 0) return false;
  timeout_ms = left < 0 ? 0 : static_cast<unsigned>(left);
  return true;
}

bool read_string_descriptor(const LibusbApi& libusb, libusb_device_handle* handle, uint8_t index,
                            const Deadline& deadline, std::string& text) {
  if (index == 0) return false;
  uint8_t buffer[usb::kMaxDescriptorSize];
  unsigned timeout_ms = 0;
  if (!libusb_timeout(deadline, timeout_ms)) return false;
  int got = libusb.control_transfer(
      handle, usb::kRequestTypeStandardDeviceIn, usb::kGetDescriptor,
      usb::descriptor_value(usb::kStringDescriptorType, usb::kLanguageIdsIndex), 0, buffer,
      usb::kMaxDescriptorSize, timeout_ms);
  uint16_t language = 0;
  if (got < 0 || !usb::decode_first_language(buffer, static_cast<size_t>(got), language)) {
    return false;
  }
  if (!libusb_timeout(deadline, timeout_ms)) return false;
  got = libusb.control_transfer(handle, usb::kRequestTypeStandardDeviceIn, usb::kGetDescriptor,
                                usb::descriptor_value(usb::kStringDescriptorType, index),
                                language, buffer, usb::kMaxDescriptorSize, timeout_ms);
  // Anything outside ASCII cannot match a resource name.
  return got >= 0 && usb::decode_string_descriptor(buffer, static_cast<size_t>(got), text);
}

}  // namespace visa
