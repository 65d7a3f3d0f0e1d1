#include "descriptors.h"

#include <cstdio>
#include <initializer_list>

#include "proto/usb.h"
#include "proto/usbtmc.h"

namespace usbsim {

namespace {

// Descriptor layout and standard requests (USB 2.0, chapter 9), as the
// library reads them.
using usb::kDeviceDescriptorSize;
using usb::kDeviceDescriptorType;
using usb::kEndpointDescriptorSize;
using usb::kEndpointDescriptorType;
using usb::kGetDescriptor;
using usb::kInterfaceDescriptorSize;
using usb::kInterfaceDescriptorType;
using usb::kStringDescriptorType;
constexpr uint8_t kConfigDescriptorType = usb::kConfigurationDescriptorType;
constexpr uint8_t kConfigDescriptorSize = usb::kConfigurationDescriptorSize;
constexpr uint8_t kBulkTransfer = usb::kTransferTypeBulk;
constexpr uint8_t kInterruptTransfer = usb::kTransferTypeInterrupt;
constexpr uint8_t kRequestTypeStandardIn = usb::kRequestTypeStandardDeviceIn;
// This device's own choices.
constexpr uint16_t kUsb20 = 0x0200;
constexpr uint16_t kDeviceRelease = 0x0100;
constexpr uint8_t kControlPacketSize = 64;
constexpr uint16_t kHighSpeedBulkPacketSize = 512;
constexpr uint8_t kSelfPowered = 0xC0;
constexpr uint8_t kMaxPower100mA = 50;  // in 2 mA units
constexpr uint8_t kVendorClass = 0xFF;
constexpr uint8_t kOneConfiguration = 1;
constexpr uint8_t kConfigurationValue = 1;
constexpr uint8_t kBulkEndpointsPerInterface = 2;
// A USB488 notification is two bytes; polled every 2^(4-1) microframes, 1 ms.
constexpr uint16_t kInterruptPacketSize = 2;
constexpr uint8_t kInterruptInterval = 4;
constexpr uint8_t kManufacturerIndex = 1;
constexpr uint8_t kProductIndex = 2;
constexpr uint8_t kSerialIndex = 3;
// The USBTMC interface's endpoints, and those of the vendor interface that
// comes before it in a device of that shape.
constexpr uint8_t kTmcBulkOut = 0x01;
constexpr uint8_t kTmcBulkIn = 0x82;
constexpr uint8_t kVendorBulkOut = 0x03;
constexpr uint8_t kVendorBulkIn = 0x84;

constexpr const char* kManufacturer = "Morvelt";
constexpr const char* kProduct = "Simulated instrument";
constexpr int kHighSpeedMbps = 480;

void put_u16(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value));
  out.push_back(static_cast<uint8_t>(value >> 8));
}

// interrupt_endpoint: 0 for none.
void add_interface(std::vector<uint8_t>& out, uint8_t number, uint8_t cls, uint8_t subclass,
                   uint8_t protocol, uint8_t out_endpoint, uint8_t in_endpoint,
                   uint8_t interrupt_endpoint) {
  const uint8_t endpoints = kBulkEndpointsPerInterface + (interrupt_endpoint != 0 ? 1 : 0);
  out.insert(out.end(), {kInterfaceDescriptorSize, kInterfaceDescriptorType, number, 0,
                         endpoints, cls, subclass, protocol, 0});
  for (const uint8_t address : {out_endpoint, in_endpoint}) {
    out.insert(out.end(), {kEndpointDescriptorSize, kEndpointDescriptorType, address, kBulkTransfer});
    put_u16(out, kHighSpeedBulkPacketSize);
    out.push_back(0);
  }
  if (interrupt_endpoint != 0) {
    out.insert(out.end(), {kEndpointDescriptorSize, kEndpointDescriptorType, interrupt_endpoint,
                           kInterruptTransfer});
    put_u16(out, kInterruptPacketSize);
    out.push_back(kInterruptInterval);
  }
}

char hex_digit(unsigned value) { return "0123456789abcdef"[value & 0xF]; }

}  // namespace

std::vector<uint8_t> device_descriptors(const DeviceShape& shape) {
  std::vector<uint8_t> out = {kDeviceDescriptorSize, kDeviceDescriptorType};
  put_u16(out, kUsb20);
  out.insert(out.end(), {0, 0, 0, kControlPacketSize});
  put_u16(out, shape.vendor_id);
  put_u16(out, shape.product_id);
  put_u16(out, kDeviceRelease);
  out.insert(out.end(), {kManufacturerIndex, kProductIndex, kSerialIndex, kOneConfiguration});

  std::vector<uint8_t> interfaces;
  uint8_t count = 0;
  if (shape.tmc_not_first) {
    add_interface(interfaces, count++, kVendorClass, 0, 0, kVendorBulkOut, kVendorBulkIn, 0);
  }
  add_interface(interfaces, count++, usbtmc::kInterfaceClass, usbtmc::kInterfaceSubclass,
                usbtmc::kProtocolUsb488, kTmcBulkOut, kTmcBulkIn,
                shape.interrupt_in ? kTmcInterruptIn : 0);
  const uint16_t total = static_cast<uint16_t>(kConfigDescriptorSize + interfaces.size());
  out.insert(out.end(), {kConfigDescriptorSize, kConfigDescriptorType});
  put_u16(out, total);
  out.insert(out.end(), {count, kConfigurationValue, 0, kSelfPowered, kMaxPower100mA});
  out.insert(out.end(), interfaces.begin(), interfaces.end());
  return out;
}

bool is_get_descriptor(uint8_t request_type, uint8_t request) {
  return request_type == kRequestTypeStandardIn && request == kGetDescriptor;
}

std::optional<std::vector<uint8_t>> get_descriptor(const std::vector<uint8_t>& descriptors,
                                                   const std::string& serial, uint16_t value) {
  const uint8_t type = static_cast<uint8_t>(value >> 8);
  const uint8_t index = static_cast<uint8_t>(value);
  if (type == kStringDescriptorType) {
    switch (index) {
      case usb::kLanguageIdsIndex:
        return usb::encode_language_ids(usb::kLanguageEnglishUnitedStates);
      case kManufacturerIndex:
        return usb::encode_string_descriptor(kManufacturer);
      case kProductIndex:
        return usb::encode_string_descriptor(kProduct);
      case kSerialIndex:
        return usb::encode_string_descriptor(serial);
      default:
        return std::nullopt;
    }
  }
  if (type == kDeviceDescriptorType) {
    return std::vector<uint8_t>(descriptors.begin(), descriptors.begin() + kDeviceDescriptorSize);
  }
  if (type == kConfigDescriptorType) {
    return std::vector<uint8_t>(descriptors.begin() + kDeviceDescriptorSize, descriptors.end());
  }
  return std::nullopt;
}

std::string device_node(int number) {
  char node[32];
  std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", kBusNumber, number);
  return node;
}

std::string testbed_record(const DeviceShape& shape, const std::vector<uint8_t>& descriptors,
                           const std::string& serial, int number) {
  char buffer[32];
  std::string record = "P: /devices/pci0000:00/0000:00:14.0/usb1/1-" + std::to_string(number) + "\n";
  std::snprintf(buffer, sizeof buffer, "%03d/%03d", kBusNumber, number);
  record += "N: bus/usb/" + std::string(buffer) + "\n";
  record += "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\n";
  record += "E: BUSNUM=" + std::string(buffer, 3) + "\nE: DEVNUM=" + std::string(buffer + 4) + "\n";
  record += "E: DEVNAME=/dev/bus/usb/" + std::string(buffer) + "\n";
  record += "A: busnum=" + std::to_string(kBusNumber) + "\\n\n";
  record += "A: devnum=" + std::to_string(number) + "\\n\n";
  record += "A: speed=" + std::to_string(kHighSpeedMbps) + "\\n\n";
  record += "A: bConfigurationValue=" + std::to_string(kConfigurationValue) + "\\n\n";
  std::snprintf(buffer, sizeof buffer, "%04x", shape.vendor_id);
  record += "A: idVendor=" + std::string(buffer) + "\\n\n";
  std::snprintf(buffer, sizeof buffer, "%04x", shape.product_id);
  record += "A: idProduct=" + std::string(buffer) + "\\n\n";
  record += "A: serial=" + serial + "\\n\n";
  record += "H: descriptors=";
  for (uint8_t byte : descriptors) {
    record.push_back(hex_digit(byte >> 4));
    record.push_back(hex_digit(byte));
  }
  return record + "\n";
}

}  // namespace usbsim
