// ONC RPC version 2 (RFC 5531) messages, their XDR encoding (RFC 4506) and
// the record marking used on TCP: the one place where calls and replies are
// put together and taken apart, for our clients, the simulated instrument's
// servers and the test servers alike. Decoding never trusts a length field:
// every read is checked against the bytes at hand and against a caller's
// limit. Nothing here prints, blocks or keeps time.
#ifndef MORVELT_PROTO_ONCRPC_H
#define MORVELT_PROTO_ONCRPC_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace oncrpc {

constexpr uint32_t kRpcVersion = 2;
// Procedure 0 of every program does nothing and answers at once.
constexpr uint32_t kProcNull = 0;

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

enum class DecodeStatus {
  kOk,
  kMalformed,  // truncated, or a field out of its range
  kTooLong,    // more data than the caller allows
};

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
  // The unread bytes.
  const uint8_t* position() const { return data_ + pos_; }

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

// A call taken apart; args points into the decoded bytes.
struct Call {
  CallHeader header;
  const uint8_t* args = nullptr;
  size_t args_size = 0;
};

enum class ReplyKind {
  kSuccess,      // accepted, results follow
  kNotExecuted,  // accepted, but the program, version or procedure failed
  kDenied,       // rejected: RPC version or authentication
};

// A reply taken apart; results points into the decoded bytes.
struct Reply {
  uint32_t xid = 0;
  ReplyKind kind = ReplyKind::kDenied;
  uint32_t status = 0;  // accept_stat or reject_stat
  const uint8_t* results = nullptr;
  size_t results_size = 0;
  // The versions the server supports, on PROG_MISMATCH and RPC_MISMATCH.
  uint32_t low_version = 0;
  uint32_t high_version = 0;
};

// Whole messages. A call carries AUTH_NONE credentials and verifier, a
// reply a null verifier.
std::vector<uint8_t> encode_call(uint32_t xid, uint32_t program, uint32_t version,
                                 uint32_t procedure, const std::vector<uint8_t>& args);
// Reads through the credentials and verifier; whatever follows is args.
DecodeStatus decode_call(const uint8_t* data, size_t size, Call& out);

std::vector<uint8_t> encode_success_reply(uint32_t xid, const std::vector<uint8_t>& results);
// An accepted reply that carries nothing more: PROG_UNAVAIL, PROC_UNAVAIL,
// GARBAGE_ARGS, SYSTEM_ERR.
std::vector<uint8_t> encode_accepted_reply(uint32_t xid, AcceptStat status);
std::vector<uint8_t> encode_prog_mismatch_reply(uint32_t xid, uint32_t low, uint32_t high);
// Denied: we speak RPC version 2 only.
std::vector<uint8_t> encode_rpc_mismatch_reply(uint32_t xid);
// Results are whatever follows the accept_stat of a successful reply.
DecodeStatus decode_reply(const uint8_t* data, size_t size, Reply& out);

// The longest reply header (what decode_reply takes apart before the
// results): xid, message type, reply status, a verifier of kMaxAuthBody,
// accept status, and the two versions of a mismatch.
constexpr size_t kMaxReplyHeaderSize = 8 * 4 + kMaxAuthBody;

enum class HeaderStatus { kComplete, kNeedMore, kMalformed };

// For a reply taken off a stream as it comes, without its whole record:
// given the record's first `size` bytes, kComplete once they hold the
// reply's header, `needed` then its size (decode_reply of that many bytes
// decodes it, with no results); kNeedMore with `needed` the bytes to have
// before asking again (more than size, never above kMaxReplyHeaderSize);
// kMalformed when no reply starts with these bytes.
HeaderStatus measure_reply_header(const uint8_t* data, size_t size, size_t& needed);

// The building blocks of the messages above, for whoever has to craft a
// message that is not quite one (tests, fuzz seeds).
void put_call_header(XdrWriter& out, uint32_t xid, uint32_t program, uint32_t version,
                     uint32_t procedure);
bool get_call_header(XdrReader& in, CallHeader& header);
void put_accepted_reply(XdrWriter& out, uint32_t xid, AcceptStat status);
void put_prog_mismatch_reply(XdrWriter& out, uint32_t xid, uint32_t low, uint32_t high);
void put_rpc_mismatch_reply(XdrWriter& out, uint32_t xid);

// Wraps one message as a single, last fragment.
std::vector<uint8_t> frame_record(const std::vector<uint8_t>& message);
// The fragment header of a message sent as one, last fragment: what
// frame_record puts before it, for a message sent in pieces.
std::array<uint8_t, kFragmentHeaderSize> record_mark(size_t message_size);

struct FragmentHeader {
  size_t length = 0;
  bool last = false;
};
// The kFragmentHeaderSize bytes at data.
FragmentHeader decode_fragment_header(const uint8_t* data);
// Variable-length opaque data is padded with this many zero bytes.
size_t xdr_padding(size_t length);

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
