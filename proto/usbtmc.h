// USB Test and Measurement Class (USBTMC 1.0) and its USB488 subclass: the
// Bulk-OUT and Bulk-IN headers and the class control requests, encoded and
// decoded in one place that the VISA library and the simulated device share.
// No I/O. Multi-byte fields are little-endian, as USB sends them.
#ifndef MORVELT_PROTO_USBTMC_H
#define MORVELT_PROTO_USBTMC_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace usbtmc {

// Interface descriptor of a USBTMC interface.
constexpr uint8_t kInterfaceClass = 0xFE;  // application specific
constexpr uint8_t kInterfaceSubclass = 0x03;
constexpr uint8_t kProtocolPlain = 0x00;
constexpr uint8_t kProtocolUsb488 = 0x01;

// Bulk headers.
constexpr size_t kHeaderSize = 12;
// Where a header's bTagInverse sits (for a device model that spoils it on
// purpose).
constexpr size_t kHeaderTagInverseAt = 2;
// Every Bulk-OUT transaction is a multiple of this many bytes.
constexpr size_t kOutAlignment = 4;

enum MsgId : uint8_t {
  kDevDepMsgOut = 1,
  kRequestDevDepMsgIn = 2,
  kDevDepMsgIn = 2,  // the reply to kRequestDevDepMsgIn
  kVendorSpecificOut = 126,
  kRequestVendorSpecificIn = 127,
  kVendorSpecificIn = 127,
  kUsb488Trigger = 128,
};

// bmTransferAttributes.
constexpr uint8_t kAttrEom = 0x01;              // DEV_DEP_MSG_OUT and DEV_DEP_MSG_IN
constexpr uint8_t kAttrTermCharEnabled = 0x02;  // REQUEST_DEV_DEP_MSG_IN
constexpr uint8_t kAttrTermCharMatched = 0x02;  // DEV_DEP_MSG_IN

// bTag runs 1..255; 0 is never used.
constexpr uint8_t kFirstTag = 1;
uint8_t next_tag(uint8_t tag);

struct BulkHeader {
  uint8_t msg_id = 0;
  uint8_t tag = kFirstTag;
  uint32_t transfer_size = 0;
  uint8_t attributes = 0;
  uint8_t term_char = 0;  // REQUEST_DEV_DEP_MSG_IN only
};

void encode_header(const BulkHeader& header, uint8_t out[kHeaderSize]);

enum class HeaderCheck {
  kOk,
  kTooShort,          // fewer than kHeaderSize bytes
  kBadTagInverse,     // bTagInverse is not the one's complement of bTag
  kZeroTag,           // bTag 0 is reserved
};
// Decodes the first kHeaderSize bytes of data. The reserved bytes are not
// checked: a device that fills them is still understood.
HeaderCheck decode_header(const uint8_t* data, size_t size, BulkHeader& out);

// A whole Bulk-OUT transfer: header, data, zero alignment bytes.
std::vector<uint8_t> encode_dev_dep_msg_out(uint8_t tag, const uint8_t* data, uint32_t size,
                                            bool eom);
// The USB488 TRIGGER: a Bulk-OUT header alone, its size and attributes zero.
std::vector<uint8_t> encode_usb488_trigger(uint8_t tag);
// term_char_enabled may be set only when the interface supports TermChar.
std::vector<uint8_t> encode_request_dev_dep_msg_in(uint8_t tag, uint32_t max_size,
                                                   bool term_char_enabled, uint8_t term_char);
// A whole Bulk-IN transfer as a device sends it (no alignment bytes).
std::vector<uint8_t> encode_dev_dep_msg_in(uint8_t tag, const uint8_t* data, uint32_t size,
                                           bool eom, bool term_char_matched);

// Bytes a Bulk-OUT transfer of `size` data bytes occupies.
size_t padded_out_size(size_t size);

// Control requests: bmRequestType (device to host, class request).
constexpr uint8_t kRequestTypeInterface = 0xA1;
constexpr uint8_t kRequestTypeEndpoint = 0xA2;

enum Request : uint8_t {
  kInitiateAbortBulkOut = 1,
  kCheckAbortBulkOutStatus = 2,
  kInitiateAbortBulkIn = 3,
  kCheckAbortBulkInStatus = 4,
  kInitiateClear = 5,
  kCheckClearStatus = 6,
  kGetCapabilities = 7,
  kIndicatorPulse = 64,
  kUsb488ReadStatusByte = 128,
  kUsb488RenControl = 160,
  kUsb488GoToLocal = 161,
  kUsb488LocalLockout = 162,
};

// wLength of each request's response.
constexpr uint16_t kInitiateAbortLength = 2;
constexpr uint16_t kCheckAbortLength = 8;
constexpr uint16_t kInitiateClearLength = 1;
constexpr uint16_t kCheckClearLength = 2;
constexpr uint16_t kCapabilitiesLength = 0x18;
constexpr uint16_t kReadStatusByteLength = 3;
// REN_CONTROL, GO_TO_LOCAL and LOCAL_LOCKOUT (USB488): USBTMC_status alone.
constexpr uint16_t kUsb488ControlLength = 1;
// REN_CONTROL's wValue: REN asserted or deasserted.
constexpr uint16_t kRenAssert = 1;
constexpr uint16_t kRenDeassert = 0;

// USBTMC_status, the first byte of every class request's response.
enum Status : uint8_t {
  kStatusSuccess = 0x01,
  kStatusPending = 0x02,
  kStatusFailed = 0x80,
  kStatusTransferNotInProgress = 0x81,
  kStatusSplitNotInProgress = 0x82,
  kStatusSplitInProgress = 0x83,
  kStatusInterruptInBusy = 0x20,  // USB488
};
// Statuses from 0x80 up are failures; those below, other than success and
// pending, are warnings the host treats as the end of a split transaction.
constexpr uint8_t kFirstFailureStatus = 0x80;

// CHECK_ABORT_BULK_IN_STATUS bmAbortBulkIn, CHECK_CLEAR_STATUS bmClear:
// the device still has Bulk-IN bytes for the host to read.
constexpr uint8_t kBulkInFifoBytes = 0x01;

// READ_STATUS_BYTE bTag range.
constexpr uint8_t kFirstStatusTag = 2;
constexpr uint8_t kLastStatusTag = 127;
uint8_t next_status_tag(uint8_t tag);

// The responses of the class requests, each laid out once. A decoder needs
// the response's whole layout (wLength bytes): a device must send all of
// it, even with a failure status; a shorter one is no answer.

// INITIATE_ABORT_BULK_OUT and INITIATE_ABORT_BULK_IN: USBTMC_status, then
// the bTag of the transfer in progress (or of the last one, 0 for none).
struct InitiateAbortResponse {
  uint8_t status = kStatusFailed;
  uint8_t tag = 0;
};
std::vector<uint8_t> encode_initiate_abort_response(const InitiateAbortResponse& response);
bool decode_initiate_abort_response(const uint8_t* data, size_t size, InitiateAbortResponse& out);

// CHECK_ABORT_BULK_IN_STATUS (bmAbortBulkIn, NBYTES_TXD) and
// CHECK_ABORT_BULK_OUT_STATUS (its flags byte reserved, zero; NBYTES_RXD):
// USBTMC_status, the flags, two reserved bytes, the message data bytes the
// aborted transfer carried.
struct CheckAbortResponse {
  uint8_t status = kStatusFailed;
  uint8_t flags = 0;  // kBulkInFifoBytes
  uint32_t byte_count = 0;
};
std::vector<uint8_t> encode_check_abort_response(const CheckAbortResponse& response);
bool decode_check_abort_response(const uint8_t* data, size_t size, CheckAbortResponse& out);

// INITIATE_CLEAR: USBTMC_status alone. CHECK_CLEAR_STATUS: USBTMC_status,
// then bmClear.
struct ClearResponse {
  uint8_t status = kStatusFailed;
  uint8_t flags = 0;  // kBulkInFifoBytes; CHECK_CLEAR_STATUS only
};
std::vector<uint8_t> encode_initiate_clear_response(uint8_t status);
bool decode_initiate_clear_response(const uint8_t* data, size_t size, ClearResponse& out);
std::vector<uint8_t> encode_check_clear_response(const ClearResponse& response);
bool decode_check_clear_response(const uint8_t* data, size_t size, ClearResponse& out);

// READ_STATUS_BYTE (USB488): USBTMC_status, the request's bTag, the status
// byte (0 when the interface has an Interrupt-IN endpoint: it comes there).
struct StatusByteResponse {
  uint8_t status = kStatusFailed;
  uint8_t tag = 0;
  uint8_t status_byte = 0;
};
std::vector<uint8_t> encode_read_status_byte_response(const StatusByteResponse& response);
bool decode_read_status_byte_response(const uint8_t* data, size_t size, StatusByteResponse& out);

// The USB488 Interrupt-IN notification: bNotify1 (D7 set: the subclass's
// format; a bTag below it), bNotify2 the status byte. It answers a
// READ_STATUS_BYTE (the request's bTag), or tells of a service request
// (bTag kServiceRequestTag, RQS set in the status byte).
constexpr size_t kStatusNotificationSize = 2;
constexpr uint8_t kServiceRequestTag = 1;
struct StatusNotification {
  uint8_t tag = 0;
  uint8_t status_byte = 0;
};
std::vector<uint8_t> encode_status_notification(const StatusNotification& notification);
// False for anything else: another length, or D7 clear (a vendor's or the
// class's own notification).
bool decode_status_notification(const uint8_t* data, size_t size, StatusNotification& out);

// REN_CONTROL, GO_TO_LOCAL, LOCAL_LOCKOUT: the status alone.
std::vector<uint8_t> encode_usb488_control_response(uint8_t status);
bool decode_usb488_control_response(const uint8_t* data, size_t size, uint8_t& status);

struct Capabilities {
  uint8_t status = kStatusSuccess;
  uint16_t bcd_usbtmc = 0x0100;
  uint8_t interface_capabilities = 0;
  uint8_t device_capabilities = 0;
  // USB488 part; zero when no subclass applies.
  uint16_t bcd_usb488 = 0;
  uint8_t usb488_interface_capabilities = 0;
  uint8_t usb488_device_capabilities = 0;
};
// USBTMC interface capabilities.
constexpr uint8_t kCapIndicatorPulse = 0x04;
constexpr uint8_t kCapTalkOnly = 0x02;
constexpr uint8_t kCapListenOnly = 0x01;
// USBTMC device capabilities.
constexpr uint8_t kCapTermChar = 0x01;
// USB488 interface capabilities: the interface is an IEEE 488.2 one (it
// has an Interrupt-IN endpoint); it takes REN_CONTROL, GO_TO_LOCAL and
// LOCAL_LOCKOUT; it takes TRIGGER.
constexpr uint8_t kUsb488CapIs4882 = 0x04;
constexpr uint8_t kUsb488CapRemoteLocal = 0x02;
constexpr uint8_t kUsb488CapTrigger = 0x01;
// USB488 device capabilities: SR1, service requests on Interrupt-IN.
constexpr uint8_t kCapUsb488ServiceRequest = 0x04;

std::vector<uint8_t> encode_capabilities(const Capabilities& capabilities);
// False when fewer bytes than the fields need came back.
bool decode_capabilities(const uint8_t* data, size_t size, Capabilities& out);

}  // namespace usbtmc

#endif
