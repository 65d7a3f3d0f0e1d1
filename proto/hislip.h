// HiSLIP (IVI-6.1, protocol version 1.0) messages: the 16-byte header, the
// message types and their control codes and parameters, encoders, and an
// incremental decoder for a byte stream. Shared by our VISA library, the
// simulated instrument and the test servers. No sockets and no clock here.
// The decoder never trusts a payload length: it hands out a whole message
// only once all of it is at hand, or its payload piece by piece to a reader
// that asks for that, and refuses one longer than its caller's maximum
// before buffering any of the payload.
#ifndef MORVELT_PROTO_HISLIP_H
#define MORVELT_PROTO_HISLIP_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hislip {

// The IANA-assigned port.
constexpr uint16_t kPort = 4880;

constexpr size_t kHeaderSize = 16;
constexpr uint8_t kPrologue0 = 'H';
constexpr uint8_t kPrologue1 = 'S';

// Protocol version 1.0: major in the high byte, minor in the low one.
constexpr uint16_t kProtocolVersion = 0x0100;

// Message types.
constexpr uint8_t kInitialize = 0;
constexpr uint8_t kInitializeResponse = 1;
constexpr uint8_t kFatalError = 2;
constexpr uint8_t kError = 3;
constexpr uint8_t kAsyncLock = 4;
constexpr uint8_t kAsyncLockResponse = 5;
constexpr uint8_t kData = 6;
constexpr uint8_t kDataEnd = 7;
constexpr uint8_t kDeviceClearComplete = 8;
constexpr uint8_t kDeviceClearAcknowledge = 9;
constexpr uint8_t kAsyncRemoteLocalControl = 10;
constexpr uint8_t kAsyncRemoteLocalResponse = 11;
constexpr uint8_t kTrigger = 12;
constexpr uint8_t kInterrupted = 13;
constexpr uint8_t kAsyncInterrupted = 14;
constexpr uint8_t kAsyncMaximumMessageSize = 15;
constexpr uint8_t kAsyncMaximumMessageSizeResponse = 16;
constexpr uint8_t kAsyncInitialize = 17;
constexpr uint8_t kAsyncInitializeResponse = 18;
constexpr uint8_t kAsyncDeviceClear = 19;
constexpr uint8_t kAsyncServiceRequest = 20;
constexpr uint8_t kAsyncStatusQuery = 21;
constexpr uint8_t kAsyncStatusResponse = 22;
constexpr uint8_t kAsyncDeviceClearAcknowledge = 23;
constexpr uint8_t kAsyncLockInfo = 24;
constexpr uint8_t kAsyncLockInfoResponse = 25;
// 26 to 127 are reserved; 128 to 255 are vendor specific.
constexpr uint8_t kLastDefinedType = kAsyncLockInfoResponse;
constexpr uint8_t kFirstVendorSpecific = 128;

// Data, DataEnd, Trigger, AsyncStatusQuery: control code bit 0.
constexpr uint8_t kRmtDelivered = 0x01;
// InitializeResponse control code, and the feature bitmap of the device
// clear messages: bit 0 set for overlapped mode, clear for synchronized.
constexpr uint8_t kOverlapped = 0x01;

// AsyncLock control codes.
constexpr uint8_t kLockRelease = 0;
constexpr uint8_t kLockRequest = 1;
// AsyncLockResponse control codes.
constexpr uint8_t kLockFailure = 0;
constexpr uint8_t kLockSuccess = 1;        // request granted, or exclusive lock released
constexpr uint8_t kLockSuccessShared = 2;  // shared lock released
constexpr uint8_t kLockError = 3;

// AsyncRemoteLocalControl requests (the viGpibControlREN modes).
constexpr uint8_t kRemoteDisable = 0;
constexpr uint8_t kRemoteEnable = 1;
constexpr uint8_t kRemoteDisableGoToLocal = 2;
constexpr uint8_t kRemoteEnableGoToRemote = 3;
constexpr uint8_t kRemoteEnableLockOutLocal = 4;
constexpr uint8_t kRemoteEnableGoToRemoteLockOutLocal = 5;
constexpr uint8_t kRemoteGoToLocal = 6;

// FatalError codes.
constexpr uint8_t kFatalUnidentified = 0;
constexpr uint8_t kFatalBadHeader = 1;
constexpr uint8_t kFatalChannelsNotEstablished = 2;
constexpr uint8_t kFatalInvalidInitialization = 3;
constexpr uint8_t kFatalTooManyClients = 4;
// Error codes.
constexpr uint8_t kErrorUnidentified = 0;
constexpr uint8_t kErrorUnrecognizedMessageType = 1;
constexpr uint8_t kErrorUnrecognizedControlCode = 2;
constexpr uint8_t kErrorUnrecognizedVendorMessage = 3;
constexpr uint8_t kErrorMessageTooLarge = 4;

// Message ids: a client starts at kFirstMessageId after initialization and
// after each device clear, and steps by kMessageIdStep per Data, DataEnd or
// Trigger, wrapping around. Until it has sent one, a status query, lock
// release or remote/local control names kMessageIdBeforeFirst. A server
// that cannot tell which message a Data answers sends kUnknownMessageId.
constexpr uint32_t kFirstMessageId = 0xFFFFFF00u;
constexpr uint32_t kMessageIdStep = 2;
constexpr uint32_t kMessageIdBeforeFirst = kFirstMessageId - kMessageIdStep;
constexpr uint32_t kUnknownMessageId = 0xFFFFFFFFu;

// The Initialize and AsyncLock strings: VISA limits them to 256 characters.
constexpr size_t kMaxSubAddress = 256;
constexpr size_t kMaxLockString = 256;
// AsyncMaximumMessageSize and its response carry one 64-bit size.
constexpr size_t kMaximumMessageSizePayload = 8;

struct Header {
  uint8_t type = 0;
  uint8_t control = 0;
  uint32_t parameter = 0;
  uint64_t payload_length = 0;
};

struct Message {
  uint8_t type = 0;
  uint8_t control = 0;
  uint32_t parameter = 0;
  std::vector<uint8_t> payload;
};

// Initialize and InitializeResponse pack two 16-bit fields into the
// parameter: the protocol version in the upper half, then the client's
// vendor id or the server's session id.
constexpr uint32_t pack_parameter(uint16_t upper, uint16_t lower) {
  return (static_cast<uint32_t>(upper) << 16) | lower;
}
constexpr uint16_t upper_half(uint32_t parameter) { return static_cast<uint16_t>(parameter >> 16); }
constexpr uint16_t lower_half(uint32_t parameter) {
  return static_cast<uint16_t>(parameter & 0xFFFFu);
}
// A two-character vendor abbreviation as the 16-bit field carries it.
constexpr uint16_t vendor_id(char first, char second) {
  return static_cast<uint16_t>((static_cast<uint8_t>(first) << 8) | static_cast<uint8_t>(second));
}

// The header in network order into out[0..kHeaderSize).
void put_header(const Header& header, uint8_t* out);
// Reads a header from kHeaderSize bytes; false when the prologue is not "HS".
bool get_header(const uint8_t* in, Header& header);

std::vector<uint8_t> encode(uint8_t type, uint8_t control, uint32_t parameter,
                            const uint8_t* payload = nullptr, size_t size = 0);
std::vector<uint8_t> encode(uint8_t type, uint8_t control, uint32_t parameter,
                            std::string_view payload);
// AsyncMaximumMessageSize and its response.
std::vector<uint8_t> encode_maximum_message_size(uint8_t type, uint64_t size);
// The 64-bit size of an AsyncMaximumMessageSize(Response) payload; false
// when the payload is not exactly 8 bytes.
bool decode_maximum_message_size(const std::vector<uint8_t>& payload, uint64_t& size);

// True for the types IVI-6.1 defines, vendor-specific ones excluded.
constexpr bool is_defined_type(uint8_t type) { return type <= kLastDefinedType; }
constexpr bool is_vendor_specific(uint8_t type) { return type >= kFirstVendorSpecific; }

// The next message id after id, wrapping around.
constexpr uint32_t next_message_id(uint32_t id) { return id + kMessageIdStep; }

// Cuts a byte stream into messages.
class MessageDecoder {
 public:
  enum class Result {
    kMessage,    // `next` filled in one message
    kNeedMore,   // append more bytes
    kBadHeader,  // not a HiSLIP header: the stream is out of step for good
    kTooLarge,   // header() announces a payload above the maximum
  };

  explicit MessageDecoder(uint64_t max_payload) : max_payload_(max_payload) {}

  uint64_t max_payload() const { return max_payload_; }

  void append(const uint8_t* data, size_t size);
  Result next(Message& out);

  // After kTooLarge: the header of the refused message. skip_payload() then
  // throws its payload away as it arrives, so that a peer which merely sent
  // too much stays in step; next() reports kNeedMore until it is gone.
  const Header& header() const { return header_; }
  void skip_payload();

  // Bytes held that are not yet part of a message taken.
  size_t buffered() const { return buffer_.size() - start_; }

  // A message's payload taken as it comes, for a reader that puts it where
  // it belongs itself. peek_header() shows the next header once it is at
  // hand (kMessage; kBadHeader and kTooLarge as next() has them) and leaves
  // the message for next(), or for begin_payload(), which takes the
  // header: payload_left() bytes are then its payload. take_payload()
  // hands out those buffered; a reader that received some itself, with
  // none buffered, counts them with payload_received(). drop_payload()
  // throws the rest away, also as it arrives. Until the payload is all
  // taken or dropped, next() and peek_header() report kNeedMore.
  Result peek_header(Header& out);
  void begin_payload();
  uint64_t payload_left() const { return payload_left_; }
  size_t take_payload(uint8_t* out, size_t size);
  void payload_received(size_t size);
  void drop_payload();

 private:
  void compact();
  // The header at the front of the buffer, checked: kMessage, kNeedMore
  // (the payload not all at hand yet, when whole), kBadHeader, kTooLarge.
  Result check_header(bool whole);

  uint64_t max_payload_;
  std::vector<uint8_t> buffer_;
  size_t start_ = 0;
  Header header_;
  bool bad_ = false;
  bool too_large_ = false;
  uint64_t skipping_ = 0;
  uint64_t payload_left_ = 0;
};

}  // namespace hislip

#endif
