// DNS messages (RFC 1035) as multicast DNS (RFC 6762) and DNS-based service
// discovery (RFC 6763) use them: the header, questions and resource records
// with their names, A, PTR, SRV and TXT data decoded, everything else kept as
// bytes. Shared by our VISA library (the mDNS search), the simulated
// instrument (its responder) and the tests. No sockets, no clock, no output.
//
// The decoder trusts nothing in a message: every count, length and
// compression pointer is checked against the bytes at hand, a compression
// pointer must point before the place it is found, a name is at most 255
// bytes on the wire (which ends any loop of pointers and labels), and a
// record's data must end exactly where its length says.
#ifndef MORVELT_PROTO_DNS_H
#define MORVELT_PROTO_DNS_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dns {

// Multicast DNS: the IPv4 group and the port (RFC 6762 section 3).
constexpr uint16_t kMdnsPort = 5353;
constexpr std::array<uint8_t, 4> kMdnsGroup = {224, 0, 0, 251};
// RFC 6762 section 17: a message up to the largest IP datagram.
constexpr size_t kMaxMessageSize = 9000;

constexpr size_t kHeaderSize = 12;
constexpr size_t kMaxLabelLength = 63;
// On the wire: length bytes and labels, the root's zero byte included.
constexpr size_t kMaxNameLength = 255;

// Header flags.
constexpr uint16_t kFlagResponse = 0x8000;
constexpr uint16_t kFlagAuthoritative = 0x0400;
constexpr uint16_t kOpcodeMask = 0x7800;

// Resource record types.
constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypePtr = 12;
constexpr uint16_t kTypeTxt = 16;
constexpr uint16_t kTypeAaaa = 28;
constexpr uint16_t kTypeSrv = 33;
constexpr uint16_t kTypeAny = 255;

constexpr uint16_t kClassIn = 1;
// mDNS reuses the class's top bit: in a question it asks for a unicast
// reply (QU), in a record it tells caches to flush older data.
constexpr uint16_t kClassTopBit = 0x8000;
constexpr uint16_t kClassMask = 0x7FFF;

// A name as its labels, the root left out: {"_lxi", "_tcp", "local"}.
// Labels are bytes: a DNS-SD instance name may hold dots and blanks.
using Name = std::vector<std::string>;

// The labels of a dotted name whose labels hold no dots themselves.
Name make_name(std::string_view dotted);
// Labels joined with dots, for messages and tests.
std::string to_text(const Name& name);
// Names compare without regard to ASCII case (RFC 1035 section 2.3.3).
bool same_name(const Name& a, const Name& b);
// Whether a name fits on the wire (labels 1 to 63 bytes, 255 in all).
bool valid_name(const Name& name);

struct Question {
  Name name;
  uint16_t type = 0;
  uint16_t klass = kClassIn;  // with kClassTopBit for a unicast reply
};

struct Record {
  Name name;
  uint16_t type = 0;
  uint16_t klass = kClassIn;
  uint32_t ttl = 0;
  // PTR: the name pointed to. SRV: the target host.
  Name target;
  // SRV.
  uint16_t priority = 0;
  uint16_t weight = 0;
  uint16_t port = 0;
  // A.
  std::array<uint8_t, 4> ipv4{};
  // TXT: the character strings, in order.
  std::vector<std::string> strings;
  // Any other type: the data as received.
  std::vector<uint8_t> data;
};

struct Message {
  uint16_t id = 0;
  uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;
};

enum class DecodeStatus {
  kOk,
  kMalformed,  // truncated, a bad length or pointer, data past its record
};

DecodeStatus decode_message(const uint8_t* data, size_t size, Message& out);

// Names are compressed against those written before them. Names that do
// not fit the wire (see valid_name) and TXT strings over 255 bytes are the
// caller's mistake: they are cut to fit, so the output always decodes.
std::vector<uint8_t> encode_message(const Message& message);

// The key=value strings of a TXT record (RFC 6763 section 6): the value of
// the first string whose key matches (without regard to ASCII case), or
// false when none does. A key without '=' has no value.
bool txt_value(const std::vector<std::string>& strings, std::string_view key, std::string& value);

}  // namespace dns

#endif
