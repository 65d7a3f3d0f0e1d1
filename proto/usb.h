// The parts of USB itself (USB 2.0, chapter 9: standard requests and
// descriptors) that the USBTMC link and the emulated USB device both speak,
// encoded and decoded in one place. No I/O. Multi-byte fields are
// little-endian, as USB sends them.
#ifndef MORVELT_PROTO_USB_H
#define MORVELT_PROTO_USB_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace usb {

// The setup packet of a control transfer, and its bmRequestType for a
// standard request to the device with data from device to host.
constexpr size_t kSetupPacketSize = 8;
constexpr uint8_t kRequestTypeStandardDeviceIn = 0x80;
// bRequest.
constexpr uint8_t kGetDescriptor = 6;

// bDescriptorType, and the fixed bLength of each descriptor but the string one.
constexpr uint8_t kDeviceDescriptorType = 1;
constexpr uint8_t kConfigurationDescriptorType = 2;
constexpr uint8_t kStringDescriptorType = 3;
constexpr uint8_t kInterfaceDescriptorType = 4;
constexpr uint8_t kEndpointDescriptorType = 5;
constexpr uint8_t kDeviceDescriptorSize = 18;
constexpr uint8_t kConfigurationDescriptorSize = 9;
constexpr uint8_t kInterfaceDescriptorSize = 9;
constexpr uint8_t kEndpointDescriptorSize = 7;
// bLength is one byte.
constexpr uint16_t kMaxDescriptorSize = 255;

// GET_DESCRIPTOR's wValue: the type in the high byte, the index in the low.
constexpr uint16_t descriptor_value(uint8_t type, uint8_t index) {
  return static_cast<uint16_t>(type << 8 | index);
}

// String descriptor zero lists the languages (LANGIDs) the others come in;
// a string is asked for with one of them in wIndex.
constexpr uint8_t kLanguageIdsIndex = 0;
constexpr uint16_t kLanguageEnglishUnitedStates = 0x0409;

// bEndpointAddress: the direction bit. bmAttributes: the transfer type.
constexpr uint8_t kEndpointDirectionIn = 0x80;
constexpr uint8_t kTransferTypeMask = 0x03;
constexpr uint8_t kTransferTypeBulk = 0x02;
constexpr uint8_t kTransferTypeInterrupt = 0x03;

// A string descriptor of ASCII text (bLength, bDescriptorType, the text in
// UTF-16LE); text that would not fit in bLength is cut.
std::vector<uint8_t> encode_string_descriptor(std::string_view ascii);
// Its text: characters outside ASCII become '?'. False when the bytes are
// not a string descriptor (too short, another type); bytes past bLength
// are ignored.
bool decode_string_descriptor(const uint8_t* data, size_t size, std::string& out);

// String descriptor zero with one language.
std::vector<uint8_t> encode_language_ids(uint16_t language);
// The first language it lists; false when it lists none.
bool decode_first_language(const uint8_t* data, size_t size, uint16_t& out);

}  // namespace usb

#endif
