#include "visa/api/resource_info.h"

#include <cstdio>
#include <cstring>

#include "proto/ascii.h"

namespace visa {

namespace {

constexpr uint32_t kMaxInterfaceNumber = 0xFFFF;

struct InterfaceEntry {
  InterfaceType type;
  ViUInt16 visa_type;
  const char* text;
};

constexpr InterfaceEntry kInterfaceEntries[] = {
    {InterfaceType::kTcpip, VI_INTF_TCPIP, "TCPIP"},
    {InterfaceType::kUsb, VI_INTF_USB, "USB"},
    {InterfaceType::kGpib, VI_INTF_GPIB, "GPIB"},
    {InterfaceType::kGpibVxi, VI_INTF_GPIB_VXI, "GPIB-VXI"},
    {InterfaceType::kVxi, VI_INTF_VXI, "VXI"},
    {InterfaceType::kAsrl, VI_INTF_ASRL, "ASRL"},
    {InterfaceType::kPxi, VI_INTF_PXI, "PXI"},
    {InterfaceType::kFirewire, VI_INTF_FIREWIRE, "FIREWIRE"},
};

const InterfaceEntry& entry_of(InterfaceType type) {
  for (const InterfaceEntry& entry : kInterfaceEntries) {
    if (entry.type == type) return entry;
  }
  return kInterfaceEntries[0];
}

// An IPv6 literal goes back into its brackets.
std::string host_text(const ResourceName& name) {
  if (name.host.find(':') != std::string::npos) return "[" + name.host + "]";
  return name.host;
}

std::string usb_id(uint16_t id) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04X", id);
  return text;
}

std::string canonical_name(const ResourceName& name) {
  const std::string separator = "::";
  std::string text = entry_of(name.interface_type).text + std::to_string(name.board) + separator;
  switch (name.interface_type) {
    case InterfaceType::kTcpip:
      text += host_text(name);
      if (name.resource_class == kSocketClassName) {
        text += separator + std::to_string(name.port);
      } else if (name.protocol == Protocol::kHislip) {
        text += separator + name.device;
        if (name.port != 0) text += "," + std::to_string(name.port);
      } else {
        if (name.port != 0) text += "," + std::to_string(name.port);
        text += separator + name.device;
      }
      break;
    case InterfaceType::kUsb:
      text +=
          usb_id(name.vendor_id) + separator + usb_id(name.product_id) + separator + name.serial;
      if (name.interface_number >= 0) text += separator + std::to_string(name.interface_number);
      break;
    case InterfaceType::kAsrl:
      if (name.serial_by_path) {
        // ASRL/dev/ttyUSB0::INSTR: no board, the path as written.
        return entry_of(name.interface_type).text + name.serial_device + separator +
               name.resource_class;
      }
      text.resize(text.size() - separator.size());
      break;
    default:
      for (size_t i = 0; i < name.address.size(); ++i) {
        text += name.address[i] + separator;
      }
      text.resize(text.size() - separator.size());
      break;
  }
  return text + separator + name.resource_class;
}

std::string upper(std::string text) {
  for (char& c : text) c = ascii::upper(c);
  return text;
}

}  // namespace

ViStatus describe_resource(const char* text, ResourceInfo& out) {
  out = ResourceInfo();
  switch (parse_resource_name(text, out.name)) {
    case ParseResult::kOk:
      out.served = true;
      break;
    case ParseResult::kOtherResource:
      break;
    case ParseResult::kMalformed:
      return VI_ERROR_INV_RSRC_NAME;
  }
  if (out.name.board > kMaxInterfaceNumber) return VI_ERROR_INV_RSRC_NAME;
  out.interface_type = entry_of(out.name.interface_type).visa_type;
  out.interface_number = static_cast<ViUInt16>(out.name.board);
  out.resource_class = out.name.resource_class;
  out.canonical_name = canonical_name(out.name);
  out.lock_key = upper(out.canonical_name);
  return VI_SUCCESS;
}

void copy_visa_string(const std::string& text, ViChar* out) {
  const size_t length = text.size() < kMaxVisaString ? text.size() : kMaxVisaString;
  std::memcpy(out, text.data(), length);
  out[length] = '\0';
}

}  // namespace visa
