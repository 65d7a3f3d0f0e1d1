// What the emulated device says about itself: its standard descriptors
// (USB 2.0 chapter 9) as GET_DESCRIPTOR returns them and as the sysfs
// "descriptors" attribute holds them, and its record in umockdev's test bed
// (the udevadm-like text that makes the sysfs tree and the device node).
#ifndef MORVELT_TESTS_USB_SIM_DESCRIPTORS_H
#define MORVELT_TESTS_USB_SIM_DESCRIPTORS_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace usbsim {

constexpr int kBusNumber = 1;
constexpr int kFirstDeviceNumber = 2;

struct DeviceShape {
  uint16_t vendor_id = 0;
  uint16_t product_id = 0;
  // A vendor-specific interface first, the USBTMC one second.
  bool tmc_not_first = false;
  // The USBTMC interface has an Interrupt-IN endpoint (USB488 notifications).
  bool interrupt_in = true;
};

// The USBTMC interface's Interrupt-IN endpoint, when it has one.
constexpr uint8_t kTmcInterruptIn = 0x85;

// The device descriptor followed by the configuration with its interfaces
// and endpoints, as the sysfs "descriptors" attribute holds them.
std::vector<uint8_t> device_descriptors(const DeviceShape& shape);

// The answer to a standard GET_DESCRIPTOR request (wValue: type and index),
// or nothing for a descriptor the device does not have (a STALL).
std::optional<std::vector<uint8_t>> get_descriptor(const std::vector<uint8_t>& descriptors,
                                                   const std::string& serial, uint16_t value);

// True for a standard device-to-host GET_DESCRIPTOR setup packet.
bool is_get_descriptor(uint8_t request_type, uint8_t request);

// The device as umockdev's test bed takes it, for device `number` on the
// bus; its node is device_node(number).
std::string testbed_record(const DeviceShape& shape, const std::vector<uint8_t>& descriptors,
                           const std::string& serial, int number);
std::string device_node(int number);

}  // namespace usbsim

#endif
