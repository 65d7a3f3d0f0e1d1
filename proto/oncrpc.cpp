#include "proto/oncrpc.h"

#include <algorithm>
#include <cstring>

namespace oncrpc {

namespace {

constexpr size_t kXdrUnit = 4;

uint32_t load_be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void put_null_auth(XdrWriter& out) {
  out.put_u32(kAuthNone);
  out.put_u32(0);
}

bool skip_auth(XdrReader& in) {
  uint32_t flavor = 0;
  return in.get_u32(flavor) && in.skip_opaque(kMaxAuthBody);
}

}  // namespace

size_t xdr_padding(size_t length) { return (kXdrUnit - length % kXdrUnit) % kXdrUnit; }

void XdrWriter::put_u32(uint32_t value) {
  bytes_.push_back(static_cast<uint8_t>(value >> 24));
  bytes_.push_back(static_cast<uint8_t>(value >> 16));
  bytes_.push_back(static_cast<uint8_t>(value >> 8));
  bytes_.push_back(static_cast<uint8_t>(value));
}

void XdrWriter::put_opaque(const void* data, size_t size) {
  put_u32(static_cast<uint32_t>(size));
  if (size != 0) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    bytes_.insert(bytes_.end(), bytes, bytes + size);
  }
  bytes_.insert(bytes_.end(), xdr_padding(size), 0);
}

bool XdrReader::get_u32(uint32_t& value) {
  if (!ok_ || remaining() < kXdrUnit) return fail();
  value = load_be32(data_ + pos_);
  pos_ += kXdrUnit;
  return true;
}

bool XdrReader::get_i32(int32_t& value) {
  uint32_t raw = 0;
  if (!get_u32(raw)) return false;
  value = static_cast<int32_t>(raw);
  return true;
}

bool XdrReader::get_bool(bool& value) {
  uint32_t raw = 0;
  if (!get_u32(raw)) return false;
  if (raw > 1) return fail();
  value = raw == 1;
  return true;
}

bool XdrReader::take_padded(size_t length, const uint8_t** start) {
  const size_t padded = length + xdr_padding(length);
  if (padded < length || padded > remaining()) return fail();
  *start = data_ + pos_;
  pos_ += padded;
  return true;
}

bool XdrReader::get_opaque(std::vector<uint8_t>& out, size_t max_size) {
  uint32_t length = 0;
  if (!get_u32(length)) return false;
  if (length > max_size) return fail();
  const uint8_t* start = nullptr;
  if (!take_padded(length, &start)) return false;
  out.assign(start, start + length);
  return true;
}

bool XdrReader::get_string(std::string& out, size_t max_size) {
  uint32_t length = 0;
  if (!get_u32(length)) return false;
  if (length > max_size) return fail();
  const uint8_t* start = nullptr;
  if (!take_padded(length, &start)) return false;
  out.assign(reinterpret_cast<const char*>(start), length);
  return true;
}

bool XdrReader::get_opaque_view(const uint8_t*& data, size_t& size, size_t max_size) {
  uint32_t length = 0;
  if (!get_u32(length)) return false;
  if (length > max_size) return fail();
  const uint8_t* start = nullptr;
  if (!take_padded(length, &start)) return false;
  data = start;
  size = length;
  return true;
}

bool XdrReader::skip_opaque(size_t max_size) {
  uint32_t length = 0;
  if (!get_u32(length)) return false;
  if (length > max_size) return fail();
  const uint8_t* start = nullptr;
  return take_padded(length, &start);
}

void put_call_header(XdrWriter& out, uint32_t xid, uint32_t program, uint32_t version,
                     uint32_t procedure) {
  out.put_u32(xid);
  out.put_u32(kCall);
  out.put_u32(kRpcVersion);
  out.put_u32(program);
  out.put_u32(version);
  out.put_u32(procedure);
  put_null_auth(out);
  put_null_auth(out);
}

bool get_call_header(XdrReader& in, CallHeader& header) {
  uint32_t type = 0;
  if (!in.get_u32(header.xid) || !in.get_u32(type) || type != kCall) return false;
  if (!in.get_u32(header.rpc_version) || !in.get_u32(header.program) ||
      !in.get_u32(header.version) || !in.get_u32(header.procedure)) {
    return false;
  }
  return skip_auth(in) && skip_auth(in);
}

void put_accepted_reply(XdrWriter& out, uint32_t xid, AcceptStat status) {
  out.put_u32(xid);
  out.put_u32(kReply);
  out.put_u32(kMsgAccepted);
  put_null_auth(out);
  out.put_u32(status);
}

void put_prog_mismatch_reply(XdrWriter& out, uint32_t xid, uint32_t low, uint32_t high) {
  put_accepted_reply(out, xid, kProgMismatch);
  out.put_u32(low);
  out.put_u32(high);
}

void put_rpc_mismatch_reply(XdrWriter& out, uint32_t xid) {
  out.put_u32(xid);
  out.put_u32(kReply);
  out.put_u32(kMsgDenied);
  out.put_u32(kRpcMismatch);
  out.put_u32(kRpcVersion);
  out.put_u32(kRpcVersion);
}

std::vector<uint8_t> encode_call(uint32_t xid, uint32_t program, uint32_t version,
                                 uint32_t procedure, const std::vector<uint8_t>& args) {
  XdrWriter out;
  put_call_header(out, xid, program, version, procedure);
  out.bytes().insert(out.bytes().end(), args.begin(), args.end());
  return std::move(out.bytes());
}

DecodeStatus decode_call(const uint8_t* data, size_t size, Call& out) {
  XdrReader in(data, size);
  if (!get_call_header(in, out.header)) return DecodeStatus::kMalformed;
  out.args = in.position();
  out.args_size = in.remaining();
  return DecodeStatus::kOk;
}

std::vector<uint8_t> encode_success_reply(uint32_t xid, const std::vector<uint8_t>& results) {
  XdrWriter out;
  put_accepted_reply(out, xid, kSuccess);
  out.bytes().insert(out.bytes().end(), results.begin(), results.end());
  return std::move(out.bytes());
}

std::vector<uint8_t> encode_accepted_reply(uint32_t xid, AcceptStat status) {
  XdrWriter out;
  put_accepted_reply(out, xid, status);
  return std::move(out.bytes());
}

std::vector<uint8_t> encode_prog_mismatch_reply(uint32_t xid, uint32_t low, uint32_t high) {
  XdrWriter out;
  put_prog_mismatch_reply(out, xid, low, high);
  return std::move(out.bytes());
}

std::vector<uint8_t> encode_rpc_mismatch_reply(uint32_t xid) {
  XdrWriter out;
  put_rpc_mismatch_reply(out, xid);
  return std::move(out.bytes());
}

DecodeStatus decode_reply(const uint8_t* data, size_t size, Reply& out) {
  XdrReader in(data, size);
  uint32_t type = 0;
  uint32_t reply_stat = 0;
  out = Reply{};
  if (!in.get_u32(out.xid) || !in.get_u32(type) || type != kReply || !in.get_u32(reply_stat)) {
    return DecodeStatus::kMalformed;
  }
  if (reply_stat == kMsgAccepted) {
    if (!skip_auth(in) || !in.get_u32(out.status)) return DecodeStatus::kMalformed;
    if (out.status == kSuccess) {
      out.kind = ReplyKind::kSuccess;
      out.results_size = in.remaining();
      out.results = in.position();
      return DecodeStatus::kOk;
    }
    out.kind = ReplyKind::kNotExecuted;
    if (out.status == kProgMismatch &&
        (!in.get_u32(out.low_version) || !in.get_u32(out.high_version))) {
      return DecodeStatus::kMalformed;
    }
    return DecodeStatus::kOk;
  }
  if (reply_stat != kMsgDenied || !in.get_u32(out.status)) return DecodeStatus::kMalformed;
  out.kind = ReplyKind::kDenied;
  if (out.status == kRpcMismatch &&
      (!in.get_u32(out.low_version) || !in.get_u32(out.high_version))) {
    return DecodeStatus::kMalformed;
  }
  return DecodeStatus::kOk;
}

std::array<uint8_t, kFragmentHeaderSize> record_mark(size_t message_size) {
  const uint32_t marker = kLastFragmentBit | static_cast<uint32_t>(message_size);
  return {static_cast<uint8_t>(marker >> 24), static_cast<uint8_t>(marker >> 16),
          static_cast<uint8_t>(marker >> 8), static_cast<uint8_t>(marker)};
}

HeaderStatus measure_reply_header(const uint8_t* data, size_t size, size_t& needed) {
  // The header's layout unfolds word by word: each field read tells how
  // far the next one lies.
  constexpr size_t kXidAt = 0;
  constexpr size_t kTypeAt = kXidAt + kXdrUnit;
  constexpr size_t kReplyStatAt = kTypeAt + kXdrUnit;
  constexpr size_t kVerifierAt = kReplyStatAt + kXdrUnit;  // accepted: flavor, then length
  constexpr size_t kVerifierLengthAt = kVerifierAt + kXdrUnit;
  constexpr size_t kVerifierBodyAt = kVerifierLengthAt + kXdrUnit;
  constexpr size_t kRejectStatAt = kReplyStatAt + kXdrUnit;  // denied
  constexpr size_t kVersionsSize = 2 * kXdrUnit;
  const auto have = [&](size_t bytes) {
    needed = bytes;
    return size >= bytes;
  };
  if (!have(kReplyStatAt + kXdrUnit)) return HeaderStatus::kNeedMore;
  const uint32_t reply_stat = load_be32(data + kReplyStatAt);
  if (load_be32(data + kTypeAt) != kReply) return HeaderStatus::kMalformed;
  if (reply_stat == kMsgAccepted) {
    if (!have(kVerifierBodyAt)) return HeaderStatus::kNeedMore;
    const uint32_t verifier_length = load_be32(data + kVerifierLengthAt);
    if (verifier_length > kMaxAuthBody) return HeaderStatus::kMalformed;
    const size_t accept_stat_at =
        kVerifierBodyAt + verifier_length + xdr_padding(verifier_length);
    if (!have(accept_stat_at + kXdrUnit)) return HeaderStatus::kNeedMore;
    if (load_be32(data + accept_stat_at) == kProgMismatch &&
        !have(accept_stat_at + kXdrUnit + kVersionsSize)) {
      return HeaderStatus::kNeedMore;
    }
    return HeaderStatus::kComplete;
  }
  if (reply_stat != kMsgDenied) return HeaderStatus::kMalformed;
  if (!have(kRejectStatAt + kXdrUnit)) return HeaderStatus::kNeedMore;
  if (load_be32(data + kRejectStatAt) == kRpcMismatch &&
      !have(kRejectStatAt + kXdrUnit + kVersionsSize)) {
    return HeaderStatus::kNeedMore;
  }
  return HeaderStatus::kComplete;
}

std::vector<uint8_t> frame_record(const std::vector<uint8_t>& message) {
  const std::array<uint8_t, kFragmentHeaderSize> mark = record_mark(message.size());
  std::vector<uint8_t> framed(kFragmentHeaderSize + message.size());
  std::copy(mark.begin(), mark.end(), framed.begin());
  std::copy(message.begin(), message.end(),
            framed.begin() + static_cast<std::ptrdiff_t>(kFragmentHeaderSize));
  return framed;
}

FragmentHeader decode_fragment_header(const uint8_t* data) {
  const uint32_t marker = load_be32(data);
  return {marker & kFragmentLengthMask, (marker & kLastFragmentBit) != 0};
}

void RecordAssembler::append(const uint8_t* data, size_t size) {
  pending_.insert(pending_.end(), data, data + size);
}

RecordAssembler::Result RecordAssembler::next(std::vector<uint8_t>& record) {
  if (failed_) return Result::kTooLarge;
  size_t pos = 0;
  Result result = Result::kNeedMore;
  while (pending_.size() - pos >= kFragmentHeaderSize) {
    const FragmentHeader fragment = decode_fragment_header(pending_.data() + pos);
    const size_t length = fragment.length;
    if (length > max_record_size_ - record_.size()) {
      failed_ = true;
      pending_.clear();
      record_.clear();
      return Result::kTooLarge;
    }
    if (pending_.size() - pos - kFragmentHeaderSize < length) break;
    const auto start = pending_.begin() + static_cast<std::ptrdiff_t>(pos + kFragmentHeaderSize);
    record_.insert(record_.end(), start, start + static_cast<std::ptrdiff_t>(length));
    pos += kFragmentHeaderSize + length;
    if (fragment.last) {
      record.swap(record_);
      record_.clear();
      result = Result::kRecord;
      break;
    }
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pos));
  return result;
}

}  // namespace oncrpc
