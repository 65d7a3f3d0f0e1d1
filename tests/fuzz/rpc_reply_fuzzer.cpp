// What a hostile VXI-11 server can send our VISA library: a TCP byte stream
// of record-marked RPC replies. The bytes go through the record assembler,
// the reply decoder and every result decoder, and through an RpcClient
// reading them from a scripted stream, with whole records and with
// device_read's data taken straight into a buffer; the oracle checks that
// nothing decoded points outside the bytes received, nothing is written
// outside the buffer, and that a call only ever accepts the reply carrying
// its own xid.
//
// Input: four header bytes, then the stream.
//   [0] bytes handed out per receive (0: all at once)
//   [1] record size limit: 16 << ([1] % 16)
//   [2] requestSize of the device_read whose result is decoded: [2] * 4
//   [3] receive number i reports a timeout when bit (i % 8) is set
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_input.h"
#include "proto/oncrpc.h"
#include "proto/portmap.h"
#include "proto/vxi11.h"
#include "visa/links/vxi11/vxi11_link.h"
#include "visa/rpc/rpc_client.h"

namespace {

constexpr size_t kHeaderSize = 4;
// The client's first xid; seeds captured from morvelt-sim number their
// calls from here.
constexpr uint32_t kFirstXid = 1;
// An RpcClient that never gives up on a stream would loop on timeouts
// forever; a real session stops at its deadline, this one after so many calls.
constexpr int kMaxCalls = 64;
constexpr size_t kXdrUnit = 4;

struct Settings {
  size_t chunk = 0;
  size_t record_limit = 16;
  size_t read_request_size = 0;
  uint8_t timeout_pattern = 0;
};

bool Inside(const uint8_t* pointer, size_t length, const uint8_t* begin, size_t size) {
  if (length == 0) return true;
  return pointer >= begin && pointer <= begin + size && length <= size_t(begin + size - pointer);
}

void CheckResultDecoders(const uint8_t* results, size_t size, const Settings& settings) {
  uint16_t port = 0;
  portmap::decode_getport(results, size, port);
  vxi11::CreateLinkResult link;
  vxi11::decode_create_link(results, size, link);
  vxi11::WriteResult write;
  vxi11::decode_device_write(results, size, write);
  int32_t error = 0;
  vxi11::decode_device_error(results, size, error);
  vxi11::ReadStbResult stb;
  vxi11::decode_device_read_stb(results, size, stb);
  vxi11::DocmdResult docmd;
  if (vxi11::decode_device_docmd(results, size, settings.read_request_size, docmd) ==
      oncrpc::DecodeStatus::kOk) {
    fuzz::Require(docmd.size <= settings.read_request_size, "device_docmd: no more than allowed");
    fuzz::Require(Inside(docmd.data, docmd.size, results, size),
                  "device_docmd: data lies inside the result bytes");
  }

  vxi11::ReadResult read;
  const oncrpc::DecodeStatus status =
      vxi11::decode_device_read(results, size, settings.read_request_size, read);
  // The data length stands after error and reason.
  uint32_t announced = 0;
  const bool has_length = size >= 3 * kXdrUnit;
  if (has_length) {
    const uint8_t* p = results + 2 * kXdrUnit;
    announced = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
  }
  if (status == oncrpc::DecodeStatus::kOk) {
    fuzz::Require(has_length && read.size == announced, "device_read: size is the announced one");
    fuzz::Require(read.size <= settings.read_request_size, "device_read: no more than requested");
    fuzz::Require(Inside(read.data, read.size, results, size),
                  "device_read: data lies inside the result bytes");
  } else if (status == oncrpc::DecodeStatus::kTooLong) {
    fuzz::Require(has_length && announced > settings.read_request_size,
                  "device_read: too long only when more than requested was announced");
  }
}

void CheckReply(const std::vector<uint8_t>& record, const Settings& settings) {
  oncrpc::Reply reply;
  if (oncrpc::decode_reply(record.data(), record.size(), reply) != oncrpc::DecodeStatus::kOk) {
    return;
  }
  if (reply.kind != oncrpc::ReplyKind::kSuccess) {
    fuzz::Require(reply.results == nullptr && reply.results_size == 0,
                  "a failed reply carries no results");
    return;
  }
  fuzz::Require(reply.results_size <= record.size() &&
                    reply.results == record.data() + (record.size() - reply.results_size),
                "results are the tail of the record");
  CheckResultDecoders(reply.results, reply.results_size, settings);
}

// The record assembler alone, fed in the same chunks as the client.
void AssembleRecords(const uint8_t* data, size_t size, const Settings& settings) {
  oncrpc::RecordAssembler assembler(settings.record_limit);
  std::vector<uint8_t> record;
  bool too_large = false;
  size_t offset = 0;
  do {
    const size_t take = settings.chunk == 0 ? size - offset : std::min(settings.chunk, size - offset);
    assembler.append(data + offset, take);
    offset += take;
    for (;;) {
      const auto result = assembler.next(record);
      if (result == oncrpc::RecordAssembler::Result::kNeedMore) {
        fuzz::Require(!too_large, "an oversized record ends the stream for good");
        break;
      }
      if (result == oncrpc::RecordAssembler::Result::kTooLarge) {
        too_large = true;
        break;
      }
      fuzz::Require(!too_large, "an oversized record ends the stream for good");
      fuzz::Require(record.size() <= settings.record_limit, "a record stays within its limit");
      CheckReply(record, settings);
    }
  } while (offset < size);
}

class ScriptedStream : public visa::net::ByteStream {
 public:
  ScriptedStream(const uint8_t* data, size_t size, const Settings& settings)
      : data_(data), size_(size), settings_(settings) {}

  visa::net::NetStatus send(const uint8_t*, size_t size, const visa::Deadline&,
                            size_t& sent) override {
    sent = size;
    return visa::net::NetStatus::kOk;
  }

  visa::net::NetStatus receive(uint8_t* buffer, size_t capacity, const visa::Deadline&,
                               size_t& received) override {
    received = 0;
    const unsigned bit = receives_++ % 8;
    if (settings_.timeout_pattern & (1u << bit)) return visa::net::NetStatus::kTimeout;
    if (offset_ == size_) return visa::net::NetStatus::kClosed;
    size_t take = std::min(capacity, size_ - offset_);
    if (settings_.chunk != 0) take = std::min(take, settings_.chunk);
    std::memcpy(buffer, data_ + offset_, take);
    offset_ += take;
    received = take;
    return visa::net::NetStatus::kOk;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  Settings settings_;
  size_t offset_ = 0;
  unsigned receives_ = 0;
};

void CallThroughClient(const uint8_t* data, size_t size, const Settings& settings) {
  visa::RpcClient client(std::make_unique<ScriptedStream>(data, size, settings),
                         vxi11::kCoreProgram, vxi11::kVersion, kFirstXid, settings.record_limit);
  const std::vector<uint8_t> args = vxi11::encode_link(1);
  std::vector<uint8_t> record;
  for (int call = 0; call < kMaxCalls && client.usable(); ++call) {
    visa::RpcReply reply;
    const visa::CallStatus status = client.call(vxi11::kProcDeviceRead, args,
                                                visa::Deadline::never(), record, reply);
    if (status == visa::CallStatus::kOk) {
      fuzz::Require(reply.xid == kFirstXid + static_cast<uint32_t>(call),
                    "a call accepts only the reply with its own xid");
      fuzz::Require(reply.kind == oncrpc::ReplyKind::kSuccess, "kOk means an accepted reply");
      fuzz::Require(record.size() <= settings.record_limit, "a record stays within its limit");
      CheckReply(record, settings);
    } else if (status == visa::CallStatus::kRejected) {
      fuzz::Require(reply.xid == kFirstXid + static_cast<uint32_t>(call),
                    "a rejection is taken only from the reply with the call's xid");
    }
  }
}

// The same stream read by device_read calls as the VXI-11 link makes them:
// each reply's data straight into a buffer of requestSize bytes, between
// guard bytes that must stay as they were.
void ReadThroughClient(const uint8_t* data, size_t size, const Settings& settings) {
  constexpr size_t kGuard = 8;
  constexpr uint8_t kGuardByte = 0xA5;
  visa::RpcClient client(std::make_unique<ScriptedStream>(data, size, settings),
                         vxi11::kCoreProgram, vxi11::kVersion, kFirstXid, settings.record_limit);
  const std::vector<uint8_t> args = vxi11::encode_link(1);
  const size_t request = settings.read_request_size;
  std::vector<uint8_t> memory(request + 2 * kGuard, kGuardByte);
  for (int call = 0; call < kMaxCalls && client.usable(); ++call) {
    visa::DeviceReadInto into(memory.data() + kGuard, static_cast<uint32_t>(request));
    visa::RpcReply reply;
    const visa::CallStatus status =
        client.call(vxi11::kProcDeviceRead, args, visa::Deadline::never(), into.direct, reply);
    if (status == visa::CallStatus::kOk || status == visa::CallStatus::kRejected) {
      fuzz::Require(reply.xid == kFirstXid + static_cast<uint32_t>(call),
                    "direct read: only the reply with the call's own xid is taken");
    }
    if (status == visa::CallStatus::kOk) {
      fuzz::Require(into.direct.data_size == into.result.size && into.direct.data_size <= request,
                    "direct read: no more data than requested, as announced");
    }
    for (size_t i = 0; i < kGuard; ++i) {
      fuzz::Require(memory[i] == kGuardByte && memory[kGuard + request + i] == kGuardByte,
                    "direct read: nothing written outside the caller's buffer");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t header[kHeaderSize] = {};
  if (size != 0) std::memcpy(header, data, std::min(size, kHeaderSize));
  Settings settings;
  settings.chunk = header[0];
  settings.record_limit = size_t{16} << (header[1] % 16);
  settings.read_request_size = size_t{header[2]} * 4;
  settings.timeout_pattern = header[3];
  const size_t skip = std::min(size, kHeaderSize);
  const uint8_t* stream = data + skip;
  const size_t stream_size = size - skip;

  AssembleRecords(stream, stream_size, settings);
  CallThroughClient(stream, stream_size, settings);
  ReadThroughClient(stream, stream_size, settings);
  return 0;
}
