// ONC RPC version 2 (RFC 5531) messages, their XDR encoding (RFC 4506) and
// the record marking used on TCP. Shared by our VXI-11 client and by the
// simulated instrument's server. Decoding never trusts a length field: every
// read is checked against the bytes at hand and against a caller's limit.
#ifndef MORVELT_ONCRPC_H
#define MORVELT_ONCRPC_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace oncrpc {

constexpr uint32_t kRpcVersion = 2;

enum MsgType : uint32_t { kCall = 0, kReply = 1 };
enum ReplyStat : uint32_t { kMsgAccepted = 0, kMsgDenied = 1 };
enum AcceptStat : uint32_t {
  kSuccess = 0,
  kProgUnavail = 1,
  kProgMismatch = 2,
  kProcUnavail = 3,
  kGarbageArgs = 4,
  kSystemErr = 5,
};
enum RejectStat : uint32_t { kRpcMismatch = 0, kAuthError = 1 };
enum AuthStat : uint32_t { kAuthTooWeak = 5 };

constexpr uint32_t kAuthNone = 0;
// RFC 5531: opaque_auth body<400>.
constexpr size_t kMaxAuthBody = 400;

// Record marking: each fragment starts with a 4-byte header whose top bit
// marks the last fragment of the record and whose low 31 bits hold its length.
constexpr uint32_t kLastFragmentBit = 0x80000000u;
constexpr uint32_t kFragmentLengthMask = 0x7FFFFFFFu;
constexpr size_t kFragmentHeaderSize = 4;

class XdrWriter {
 public:
  void put_u32(uint32_t value);
  void put_i32(int32_t value) { put_u32(static_cast<uint32_t>(value)); }
  void put_bool(bool value) { put_u32(value ? 1u : 0u); }
  // Variable-length opaque data and strings: length, bytes, zero padding to
  // a multiple of four.
  void put_opaque(const void* data, size_t size);
  void put_string(std::string_view text) { put_opaque(text.data(), text.size()); }

  const std::vector<uint8_t>& bytes() const { return bytes_; }
  std::vector<uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// Reads XDR items from a byte range. The first failure is sticky: every
// later read fails too, so a decoder may check ok() once at the end.
class XdrReader {
 public:
  XdrReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  explicit XdrReader(const std::vector<uint8_t>& bytes) : XdrReader(bytes.data(), bytes.size()) {}

  bool get_u32(uint32_t& value);
  bool get_i32(int32_t& value);
  // Accepts only 0 and 1, as XDR defines booleans.
  bool get_bool(bool& value);
  // Fails when the announced length exceeds max_size or the bytes at hand.
  bool get_opaque(std::vector<uint8_t>& out, size_t max_size);
  bool get_string(std::string& out, size_t max_size);
  bool skip_opaque(size_t max_size);
  // Like get_opaque, but points into the reader's bytes instead of copying.
  bool get_opaque_view(const uint8_t*& data, size_t& size, size_t max_size);

  bool ok() const { return ok_; }
  size_t remaining() const { return size_ - pos_; }

 private:
  bool fail() {
    ok_ = false;
    return false;
  }
  bool take_padded(size_t length, const uint8_t** start);

  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  bool ok_ = true;
};

struct CallHeader {
  uint32_t xid = 0;
  uint32_t rpc_version = 0;
  uint32_t program = 0;
  uint32_t version = 0;
  uint32_t procedure = 0;
};

struct ReplyHeader {
  uint32_t xid = 0;
  bool accepted = false;
  // accept_stat when accepted, reject_stat otherwise.
  uint32_t status = 0;
};

// A call with AUTH_NONE credentials and verifier; arguments follow.
void put_call_header(XdrWriter& out, uint32_t xid, uint32_t program, uint32_t version,
                     uint32_t procedure);
// Reads through the credentials and verifier; the arguments follow.
bool get_call_header(XdrReader& in, CallHeader& header);

// An accepted reply with a null verifier; on kSuccess the results follow.
void put_accepted_reply(XdrWriter& out, uint32_t xid, AcceptStat status);
void put_prog_mismatch_reply(XdrWriter& out, uint32_t xid, uint32_t low, uint32_t high);
void put_rpc_mismatch_reply(XdrWriter& out, uint32_t xid);
// Reads up to the results of an accepted reply, or the whole of a denied one.
bool get_reply_header(XdrReader& in, ReplyHeader& header);

// Wraps one message as a single, last fragment.
std::vector<uint8_t> frame_record(const std::vector<uint8_t>& message);

// Collects a byte stream into whole records, fragment by fragment.
class RecordAssembler {
 public:
  enum class Result { kNeedMore, kRecord, kTooLarge };

  explicit RecordAssembler(size_t max_record_size) : max_record_size_(max_record_size) {}

  void append(const uint8_t* data, size_t size);
  // Moves the next complete record into record. kTooLarge is final: the
  // stream cannot be resynchronised after it.
  Result next(std::vector<uint8_t>& record);
  size_t buffered() const { return pending_.size(); }

 private:
  size_t max_record_size_;
  std::vector<uint8_t> pending_;
  std::vector<uint8_t> record_;
  bool failed_ = false;
};

}  // namespace oncrpc

#endif
