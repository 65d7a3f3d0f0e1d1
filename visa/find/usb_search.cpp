#include "visa/find/usb_search.h"

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "proto/usbtmc.h"
#include "visa/links/usbtmc/libusb_api.h"
#include "visa/links/usbtmc/usb_descriptors.h"
#include "visa/net/deadline.h"

namespace visa::find {

namespace {

constexpr const char* kSysfsUsbDevices = "/sys/bus/usb/devices";
constexpr char kInterfaceSeparator = ':';  // "1-2:1.0" names an interface
constexpr size_t kHexIdSize = sizeof("0x1234");

std::string read_attribute(const std::string& path) {
  std::ifstream in(path);
  std::string value;
  std::getline(in, value);
  return value;
}

// The serial number sysfs shows for the device at this bus number and
// address, which every user may read.
bool sysfs_serial(int bus, int address, std::string& serial) {
  DIR* directory = ::opendir(kSysfsUsbDevices);
  if (directory == nullptr) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(directory)) {
    const std::string name = entry->d_name;
    if (name.empty() || name[0] == '.' || name.find(kInterfaceSeparator) != std::string::npos) {
      continue;
    }
    const std::string device = std::string(kSysfsUsbDevices) + "/" + name;
    const std::string bus_text = read_attribute(device + "/busnum");
    const std::string address_text = read_attribute(device + "/devnum");
    if (bus_text.empty() || address_text.empty() ||
        std::atoi(bus_text.c_str()) != bus || std::atoi(address_text.c_str()) != address) {
      continue;
    }
    serial = read_attribute(device + "/serial");
    found = !serial.empty();
    break;
  }
  ::closedir(directory);
  return found;
}

std::string hex_id(uint16_t id) {
  char text[kHexIdSize + 1];
  std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(id));
  return text;
}

}  // namespace

std::vector<FoundResource> search_usb(std::chrono::milliseconds bound) {
  const LibusbApi* usb = libusb_api();
  if (usb == nullptr) return {};
  return search_usb_through(*usb, bound);
}

std::vector<FoundResource> search_usb_through(const LibusbApi& api,
                                             std::chrono::milliseconds bound) {
  std::vector<FoundResource> found;
  const LibusbApi* usb = &api;
  const Deadline deadline = Deadline::after(bound);
  libusb_context* context = nullptr;
  if (usb->init(&context) != LIBUSB_SUCCESS) return found;
  libusb_device** devices = nullptr;
  const ssize_t count = usb->get_device_list(context, &devices);
  for (ssize_t i = 0; i < count && !deadline.expired(); ++i) {
    libusb_device_descriptor descriptor;
    if (usb->get_device_descriptor(devices[i], &descriptor) != LIBUSB_SUCCESS) continue;
    std::vector<int> interfaces;
    libusb_config_descriptor* config = nullptr;
    if (usb->get_active_config_descriptor(devices[i], &config) != LIBUSB_SUCCESS) continue;
    for (int n = 0; n < config->bNumInterfaces; ++n) {
      const libusb_interface& entry = config->interface[n];
      if (entry.num_altsetting < 1) continue;
      const libusb_interface_descriptor& setting = entry.altsetting[0];
      if (setting.bInterfaceClass == usbtmc::kInterfaceClass &&
          setting.bInterfaceSubClass == usbtmc::kInterfaceSubclass) {
        interfaces.push_back(setting.bInterfaceNumber);
      }
    }
    usb->free_config_descriptor(config);
    if (interfaces.empty()) continue;

    std::string serial;
    bool have_serial = false;
    libusb_device_handle* handle = nullptr;
    if (usb->open(devices[i], &handle) == LIBUSB_SUCCESS) {
      have_serial =
          read_string_descriptor(*usb, handle, descriptor.iSerialNumber, deadline, serial);
      usb->close(handle);
    }
    if (!have_serial) {
      have_serial = sysfs_serial(usb->get_bus_number(devices[i]),
                                 usb->get_device_address(devices[i]), serial);
    }
    if (!have_serial || serial.empty()) continue;

    for (size_t k = 0; k < interfaces.size(); ++k) {
      FoundResource resource;
      resource.name = "USB0::" + hex_id(descriptor.idVendor) + "::" +
                      hex_id(descriptor.idProduct) + "::" + serial + "::";
      if (k > 0) resource.name += std::to_string(interfaces[k]) + "::";
      resource.name += "INSTR";
      resource.set(kAttrInterfaceType, AttributeValue::Number(kInterfaceUsb));
      resource.set(kAttrInterfaceNumber, AttributeValue::Number(0));
      resource.set(kAttrResourceClass, AttributeValue::Text("INSTR"));
      resource.set(kAttrManufacturerId, AttributeValue::Number(descriptor.idVendor));
      resource.set(kAttrModelCode, AttributeValue::Number(descriptor.idProduct));
      resource.set(kAttrUsbSerialNumber, AttributeValue::Text(serial));
      resource.set(kAttrUsbInterfaceNumber, AttributeValue::Number(interfaces[k]));
      found.push_back(std::move(resource));
    }
  }
  if (devices != nullptr) usb->free_device_list(devices, 1);
  usb->exit(context);
  return found;
}

}  // namespace visa::find
