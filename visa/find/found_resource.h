// A resource a search found: its VISA resource name and the attributes a
// search expression may compare (the global attributes its kind of resource
// has, as far as the search learnt them).
#ifndef MORVELT_VISA_FIND_FOUND_RESOURCE_H
#define MORVELT_VISA_FIND_FOUND_RESOURCE_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "visa/api/visa_abi.h"

namespace visa::find {

// Attributes a search expression may name, with the numbers VISA gives them.
constexpr ViAttr kAttrResourceClass = 0xBFFF0001;    // VI_ATTR_RSRC_CLASS
constexpr ViAttr kAttrResourceName = 0xBFFF0002;     // VI_ATTR_RSRC_NAME
constexpr ViAttr kAttrManufacturerName = 0xBFFF0072; // VI_ATTR_MANF_NAME
constexpr ViAttr kAttrModelName = 0xBFFF0077;        // VI_ATTR_MODEL_NAME
constexpr ViAttr kAttrManufacturerId = 0x3FFF00D9;   // VI_ATTR_MANF_ID
constexpr ViAttr kAttrModelCode = 0x3FFF00DF;        // VI_ATTR_MODEL_CODE
constexpr ViAttr kAttrInterfaceType = 0x3FFF0171;    // VI_ATTR_INTF_TYPE
constexpr ViAttr kAttrInterfaceNumber = 0x3FFF0176;  // VI_ATTR_INTF_NUM
constexpr ViAttr kAttrTcpipAddress = 0xBFFF0195;     // VI_ATTR_TCPIP_ADDR
constexpr ViAttr kAttrTcpipHostname = 0xBFFF0196;    // VI_ATTR_TCPIP_HOSTNAME
constexpr ViAttr kAttrTcpipPort = 0x3FFF0197;        // VI_ATTR_TCPIP_PORT
constexpr ViAttr kAttrTcpipDeviceName = 0xBFFF0199;  // VI_ATTR_TCPIP_DEVICE_NAME
constexpr ViAttr kAttrTcpipIsHislip = 0x3FFF0303;    // VI_ATTR_TCPIP_IS_HISLIP
constexpr ViAttr kAttrUsbSerialNumber = 0xBFFF01A0;  // VI_ATTR_USB_SERIAL_NUM
constexpr ViAttr kAttrUsbInterfaceNumber = 0x3FFF01A1;  // VI_ATTR_USB_INTFC_NUM

// VI_ATTR_INTF_TYPE values.
constexpr int64_t kInterfaceTcpip = 6;  // VI_INTF_TCPIP
constexpr int64_t kInterfaceUsb = 7;    // VI_INTF_USB
constexpr int64_t kInterfaceAsrl = 4;   // VI_INTF_ASRL

struct AttributeValue {
  bool is_text = false;
  int64_t number = 0;
  std::string text;

  static AttributeValue Number(int64_t value) { return AttributeValue{false, value, {}}; }
  static AttributeValue Text(std::string value) { return AttributeValue{true, 0, std::move(value)}; }
};

struct FoundResource {
  std::string name;
  std::vector<std::pair<ViAttr, AttributeValue>> attributes;

  // The value of an attribute, or null when the resource does not have it.
  const AttributeValue* attribute(ViAttr id) const {
    for (const auto& entry : attributes) {
      if (entry.first == id) return &entry.second;
    }
    return nullptr;
  }
  void set(ViAttr id, AttributeValue value) {
    for (auto& entry : attributes) {
      if (entry.first == id) {
        entry.second = std::move(value);
        return;
      }
    }
    attributes.emplace_back(id, std::move(value));
  }
};

}  // namespace visa::find

#endif
