#include "proto/usbtmc.h"

namespace usbtmc {

namespace {

// Offsets inside a bulk header.
constexpr size_t kMsgIdAt = 0;
constexpr size_t kTagAt = 1;
constexpr size_t kTransferSizeAt = 4;
constexpr size_t kAttributesAt = 8;
constexpr size_t kTermCharAt = 9;

// Offsets inside the GET_CAPABILITIES response.
constexpr size_t kCapStatusAt = 0;
constexpr size_t kCapBcdUsbtmcAt = 2;
constexpr size_t kCapInterfaceAt = 4;
constexpr size_t kCapDeviceAt = 5;
constexpr size_t kCapBcdUsb488At = 12;
constexpr size_t kCapUsb488InterfaceAt = 14;
constexpr size_t kCapUsb488DeviceAt = 15;
constexpr size_t kCapUsbtmcFieldsEnd = 6;

constexpr uint8_t kLastTag = 255;

// Offsets inside the class requests' responses.
constexpr size_t kResponseStatusAt = 0;
constexpr size_t kResponseTagAt = 1;        // INITIATE_ABORT_*, READ_STATUS_BYTE
constexpr size_t kResponseFlagsAt = 1;      // CHECK_ABORT_*, CHECK_CLEAR_STATUS
constexpr size_t kResponseByteCountAt = 4;  // CHECK_ABORT_*
constexpr size_t kResponseStatusByteAt = 2; // READ_STATUS_BYTE

// The Interrupt-IN notification: bNotify1's D7 and its bTag below it.
constexpr size_t kNotifyTagAt = 0;
constexpr size_t kNotifyStatusByteAt = 1;
constexpr uint8_t kNotifySubclassFormat = 0x80;
constexpr uint8_t kNotifyTagMask = 0x7F;

void put_u16(uint8_t* out, uint16_t value) {
  out[0] = static_cast<uint8_t>(value);
  out[1] = static_cast<uint8_t>(value >> 8);
}

void put_u32(uint8_t* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint16_t get_u16(const uint8_t* in) { return static_cast<uint16_t>(in[0] | (in[1] << 8)); }

uint32_t get_u32(const uint8_t* in) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | in[i];
  return value;
}

std::vector<uint8_t> transfer(const BulkHeader& header, const uint8_t* data, uint32_t size,
                              size_t total) {
  std::vector<uint8_t> out(total, 0);
  encode_header(header, out.data());
  for (uint32_t i = 0; i < size; ++i) out[kHeaderSize + i] = data[i];
  return out;
}

}  // namespace

uint8_t next_tag(uint8_t tag) { return tag == kLastTag ? kFirstTag : static_cast<uint8_t>(tag + 1); }

uint8_t next_status_tag(uint8_t tag) {
  return (tag < kFirstStatusTag || tag >= kLastStatusTag) ? kFirstStatusTag
                                                           : static_cast<uint8_t>(tag + 1);
}

void encode_header(const BulkHeader& header, uint8_t out[kHeaderSize]) {
  for (size_t i = 0; i < kHeaderSize; ++i) out[i] = 0;
  out[kMsgIdAt] = header.msg_id;
  out[kTagAt] = header.tag;
  out[kHeaderTagInverseAt] = static_cast<uint8_t>(~header.tag);
  put_u32(out + kTransferSizeAt, header.transfer_size);
  out[kAttributesAt] = header.attributes;
  out[kTermCharAt] = header.term_char;
}

HeaderCheck decode_header(const uint8_t* data, size_t size, BulkHeader& out) {
  if (size < kHeaderSize) return HeaderCheck::kTooShort;
  if (data[kHeaderTagInverseAt] != static_cast<uint8_t>(~data[kTagAt])) {
    return HeaderCheck::kBadTagInverse;
  }
  if (data[kTagAt] == 0) return HeaderCheck::kZeroTag;
  out.msg_id = data[kMsgIdAt];
  out.tag = data[kTagAt];
  out.transfer_size = get_u32(data + kTransferSizeAt);
  out.attributes = data[kAttributesAt];
  out.term_char = data[kTermCharAt];
  return HeaderCheck::kOk;
}

size_t padded_out_size(size_t size) {
  const size_t total = kHeaderSize + size;
  return (total + kOutAlignment - 1) / kOutAlignment * kOutAlignment;
}

std::vector<uint8_t> encode_dev_dep_msg_out(uint8_t tag, const uint8_t* data, uint32_t size,
                                            bool eom) {
  BulkHeader header;
  header.msg_id = kDevDepMsgOut;
  header.tag = tag;
  header.transfer_size = size;
  header.attributes = eom ? kAttrEom : 0;
  return transfer(header, data, size, padded_out_size(size));
}

std::vector<uint8_t> encode_usb488_trigger(uint8_t tag) {
  BulkHeader header;
  header.msg_id = kUsb488Trigger;
  header.tag = tag;
  return transfer(header, nullptr, 0, kHeaderSize);
}

std::vector<uint8_t> encode_request_dev_dep_msg_in(uint8_t tag, uint32_t max_size,
                                                   bool term_char_enabled, uint8_t term_char) {
  BulkHeader header;
  header.msg_id = kRequestDevDepMsgIn;
  header.tag = tag;
  header.transfer_size = max_size;
  header.attributes = term_char_enabled ? kAttrTermCharEnabled : 0;
  header.term_char = term_char_enabled ? term_char : 0;
  return transfer(header, nullptr, 0, kHeaderSize);
}

std::vector<uint8_t> encode_dev_dep_msg_in(uint8_t tag, const uint8_t* data, uint32_t size,
                                           bool eom, bool term_char_matched) {
  BulkHeader header;
  header.msg_id = kDevDepMsgIn;
  header.tag = tag;
  header.transfer_size = size;
  header.attributes = static_cast<uint8_t>((eom ? kAttrEom : 0) |
                                           (term_char_matched ? kAttrTermCharMatched : 0));
  return transfer(header, data, size, kHeaderSize + size);
}

std::vector<uint8_t> encode_initiate_abort_response(const InitiateAbortResponse& response) {
  std::vector<uint8_t> out(kInitiateAbortLength, 0);
  out[kResponseStatusAt] = response.status;
  out[kResponseTagAt] = response.tag;
  return out;
}

bool decode_initiate_abort_response(const uint8_t* data, size_t size, InitiateAbortResponse& out) {
  if (size < kInitiateAbortLength) return false;
  out.status = data[kResponseStatusAt];
  out.tag = data[kResponseTagAt];
  return true;
}

std::vector<uint8_t> encode_check_abort_response(const CheckAbortResponse& response) {
  std::vector<uint8_t> out(kCheckAbortLength, 0);
  out[kResponseStatusAt] = response.status;
  out[kResponseFlagsAt] = response.flags;
  put_u32(&out[kResponseByteCountAt], response.byte_count);
  return out;
}

bool decode_check_abort_response(const uint8_t* data, size_t size, CheckAbortResponse& out) {
  if (size < kCheckAbortLength) return false;
  out.status = data[kResponseStatusAt];
  out.flags = data[kResponseFlagsAt];
  out.byte_count = get_u32(data + kResponseByteCountAt);
  return true;
}

std::vector<uint8_t> encode_initiate_clear_response(uint8_t status) {
  std::vector<uint8_t> out(kInitiateClearLength, 0);
  out[kResponseStatusAt] = status;
  return out;
}

bool decode_initiate_clear_response(const uint8_t* data, size_t size, ClearResponse& out) {
  if (size < kInitiateClearLength) return false;
  out = ClearResponse();
  out.status = data[kResponseStatusAt];
  return true;
}

std::vector<uint8_t> encode_usb488_control_response(uint8_t status) {
  std::vector<uint8_t> out(kUsb488ControlLength, 0);
  out[kResponseStatusAt] = status;
  return out;
}

bool decode_usb488_control_response(const uint8_t* data, size_t size, uint8_t& status) {
  if (size < kUsb488ControlLength) return false;
  status = data[kResponseStatusAt];
  return true;
}

std::vector<uint8_t> encode_check_clear_response(const ClearResponse& response) {
  std::vector<uint8_t> out(kCheckClearLength, 0);
  out[kResponseStatusAt] = response.status;
  out[kResponseFlagsAt] = response.flags;
  return out;
}

bool decode_check_clear_response(const uint8_t* data, size_t size, ClearResponse& out) {
  if (size < kCheckClearLength) return false;
  out.status = data[kResponseStatusAt];
  out.flags = data[kResponseFlagsAt];
  return true;
}

std::vector<uint8_t> encode_read_status_byte_response(const StatusByteResponse& response) {
  std::vector<uint8_t> out(kReadStatusByteLength, 0);
  out[kResponseStatusAt] = response.status;
  out[kResponseTagAt] = response.tag;
  out[kResponseStatusByteAt] = response.status_byte;
  return out;
}

bool decode_read_status_byte_response(const uint8_t* data, size_t size, StatusByteResponse& out) {
  if (size < kReadStatusByteLength) return false;
  out.status = data[kResponseStatusAt];
  out.tag = data[kResponseTagAt];
  out.status_byte = data[kResponseStatusByteAt];
  return true;
}

std::vector<uint8_t> encode_status_notification(const StatusNotification& notification) {
  std::vector<uint8_t> out(kStatusNotificationSize, 0);
  out[kNotifyTagAt] = static_cast<uint8_t>(kNotifySubclassFormat | (notification.tag & kNotifyTagMask));
  out[kNotifyStatusByteAt] = notification.status_byte;
  return out;
}

bool decode_status_notification(const uint8_t* data, size_t size, StatusNotification& out) {
  if (size != kStatusNotificationSize || (data[kNotifyTagAt] & kNotifySubclassFormat) == 0) {
    return false;
  }
  out.tag = data[kNotifyTagAt] & kNotifyTagMask;
  out.status_byte = data[kNotifyStatusByteAt];
  return true;
}

std::vector<uint8_t> encode_capabilities(const Capabilities& capabilities) {
  std::vector<uint8_t> out(kCapabilitiesLength, 0);
  out[kCapStatusAt] = capabilities.status;
  put_u16(&out[kCapBcdUsbtmcAt], capabilities.bcd_usbtmc);
  out[kCapInterfaceAt] = capabilities.interface_capabilities;
  out[kCapDeviceAt] = capabilities.device_capabilities;
  put_u16(&out[kCapBcdUsb488At], capabilities.bcd_usb488);
  out[kCapUsb488InterfaceAt] = capabilities.usb488_interface_capabilities;
  out[kCapUsb488DeviceAt] = capabilities.usb488_device_capabilities;
  return out;
}

bool decode_capabilities(const uint8_t* data, size_t size, Capabilities& out) {
  if (size < kCapUsbtmcFieldsEnd) return false;
  out = Capabilities();
  out.status = data[kCapStatusAt];
  out.bcd_usbtmc = get_u16(data + kCapBcdUsbtmcAt);
  out.interface_capabilities = data[kCapInterfaceAt];
  out.device_capabilities = data[kCapDeviceAt];
  if (size > kCapUsb488DeviceAt) {
    out.bcd_usb488 = get_u16(data + kCapBcdUsb488At);
    out.usb488_interface_capabilities = data[kCapUsb488InterfaceAt];
    out.usb488_device_capabilities = data[kCapUsb488DeviceAt];
  }
  return true;
}

}  // namespace usbtmc
