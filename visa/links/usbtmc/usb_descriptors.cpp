#include "visa/links/usbtmc/usb_descriptors.h"

#include "proto/usb.h"

namespace visa {

int timeout_for(const Deadline& deadline) {
  const int ms = deadline.wait_ms();
  if (ms < 0) return 0;
  return ms == 0 ? 1 : ms;
}

bool read_serial_number(const LibusbApi& libusb, libusb_device_handle* handle, uint8_t index,
                        const Deadline& deadline, std::string& serial) {
  if (index == 0) return false;
  uint8_t buffer[usb::kMaxDescriptorSize];
  int got = libusb.control_transfer(
      handle, usb::kRequestTypeStandardDeviceIn, usb::kGetDescriptor,
      usb::descriptor_value(usb::kStringDescriptorType, usb::kLanguageIdsIndex), 0, buffer,
      usb::kMaxDescriptorSize, static_cast<unsigned>(timeout_for(deadline)));
  uint16_t language = 0;
  if (got < 0 || !usb::decode_first_language(buffer, static_cast<size_t>(got), language)) {
    return false;
  }
  got = libusb.control_transfer(handle, usb::kRequestTypeStandardDeviceIn, usb::kGetDescriptor,
                                usb::descriptor_value(usb::kStringDescriptorType, index),
                                language, buffer, usb::kMaxDescriptorSize,
                                static_cast<unsigned>(timeout_for(deadline)));
  // Anything outside ASCII cannot match a resource name.
  return got >= 0 && usb::decode_string_descriptor(buffer, static_cast<size_t>(got), serial);
}

}  // namespace visa
