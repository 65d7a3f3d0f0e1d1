// The reply decoders against crafted bytes, and the RPC client's handling
// of a scripted byte stream.
#include <gtest/gtest.h>

#include <deque>
#include <random>

#include "proto/oncrpc.h"
#include "proto/portmap.h"
#include "proto/vxi11.h"
#include "scripted_stream.h"
#include "visa/rpc/rpc_client.h"

namespace {

using visa::DecodeStatus;

std::vector<uint8_t> words(std::initializer_list<uint32_t> values) {
  oncrpc::XdrWriter out;
  for (uint32_t value : values) out.put_u32(value);
  return out.bytes();
}

std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Vxi11Decode, DeviceRead) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    size_t max_data;
    DecodeStatus expected;
    size_t size;
  };
  const auto abc = concat(words({0, 4, 3}), {'a', 'b', 'c', 0});
  const Case cases[] = {
      {"three bytes, END", abc, 3, DecodeStatus::kOk, 3},
      {"trailing bytes are ignored", concat(abc, words({9})), 3, DecodeStatus::kOk, 3},
      {"empty payload", words({15, 0, 0}), 10, DecodeStatus::kOk, 0},
      {"more data than requested", abc, 2, DecodeStatus::kTooLong, 0},
      {"length far beyond the record", words({0, 4, 0x7FFFFFF0u}), 64, DecodeStatus::kTooLong, 0},
      {"length beyond the record, large request", words({0, 4, 0xFFFFFFFFu}), SIZE_MAX,
       DecodeStatus::kMalformed, 0},
      {"length beyond the record within request", words({0, 4, 8, 0}), 64,
       DecodeStatus::kMalformed, 0},
      {"padding missing", concat(words({0, 4, 3}), {'a', 'b', 'c'}), 3, DecodeStatus::kMalformed,
       0},
      {"no length", words({0, 4}), 3, DecodeStatus::kMalformed, 0},
      {"half a word", {0, 0}, 3, DecodeStatus::kMalformed, 0},
      {"nothing", {}, 3, DecodeStatus::kMalformed, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vxi11::ReadResult result;
    EXPECT_EQ(vxi11::decode_device_read(c.bytes.data(), c.bytes.size(), c.max_data, result),
              c.expected);
    if (c.expected == DecodeStatus::kOk) {
      EXPECT_EQ(result.size, c.size);
      ASSERT_GE(result.data, c.bytes.data());
      EXPECT_LE(result.data + result.size, c.bytes.data() + c.bytes.size());
    }
  }
}

TEST(Vxi11Decode, FixedSizeResults) {
  vxi11::CreateLinkResult link;
  const auto link_bytes = words({0, 7, 1234, 4096});
  ASSERT_EQ(vxi11::decode_create_link(link_bytes.data(), link_bytes.size(), link),
            DecodeStatus::kOk);
  EXPECT_EQ(link.link_id, 7);
  EXPECT_EQ(link.max_recv_size, 4096u);
  EXPECT_EQ(vxi11::decode_create_link(link_bytes.data(), 12, link), DecodeStatus::kMalformed);

  vxi11::WriteResult write;
  const auto write_bytes = words({0, 99});
  ASSERT_EQ(vxi11::decode_device_write(write_bytes.data(), 8, write), DecodeStatus::kOk);
  EXPECT_EQ(write.size, 99u);
  EXPECT_EQ(vxi11::decode_device_write(write_bytes.data(), 7, write), DecodeStatus::kMalformed);

  int32_t error = 0;
  const auto error_bytes = words({11});
  ASSERT_EQ(vxi11::decode_device_error(error_bytes.data(), 4, error), DecodeStatus::kOk);
  EXPECT_EQ(error, 11);
  EXPECT_EQ(vxi11::decode_device_error(error_bytes.data(), 0, error), DecodeStatus::kMalformed);

  uint16_t port = 1;
  const auto unregistered = words({0});
  ASSERT_EQ(portmap::decode_getport(unregistered.data(), 4, port), DecodeStatus::kOk);
  EXPECT_EQ(port, 0);
  const auto too_big = words({65536});
  EXPECT_EQ(portmap::decode_getport(too_big.data(), 4, port), DecodeStatus::kMalformed);
}

TEST(RpcReplyDecode, ClassifiesReplies) {
  oncrpc::XdrWriter success;
  oncrpc::put_accepted_reply(success, 5, oncrpc::kSuccess);
  success.put_u32(42);
  visa::RpcReply reply;
  ASSERT_EQ(oncrpc::decode_reply(success.bytes().data(), success.bytes().size(), reply),
            DecodeStatus::kOk);
  EXPECT_EQ(reply.xid, 5u);
  EXPECT_EQ(reply.kind, visa::ReplyKind::kSuccess);
  ASSERT_EQ(reply.results_size, 4u);
  EXPECT_EQ(reply.results[3], 42);

  oncrpc::XdrWriter unavailable;
  oncrpc::put_accepted_reply(unavailable, 6, oncrpc::kProcUnavail);
  ASSERT_EQ(oncrpc::decode_reply(unavailable.bytes().data(), unavailable.bytes().size(), reply),
            DecodeStatus::kOk);
  EXPECT_EQ(reply.kind, visa::ReplyKind::kNotExecuted);
  EXPECT_EQ(reply.status, uint32_t{oncrpc::kProcUnavail});

  oncrpc::XdrWriter denied;
  oncrpc::put_rpc_mismatch_reply(denied, 7);
  ASSERT_EQ(oncrpc::decode_reply(denied.bytes().data(), denied.bytes().size(), reply),
            DecodeStatus::kOk);
  EXPECT_EQ(reply.kind, visa::ReplyKind::kDenied);

  const std::vector<uint8_t> malformed[] = {
      words({5, oncrpc::kCall, 0, 0, 0, 0}),        // a call, not a reply
      words({5, oncrpc::kReply, 2}),                // reply_stat out of range
      words({5, oncrpc::kReply, 0, 0, 1000, 0}),    // verifier beyond its limit
      words({5, oncrpc::kReply, 0, 0, 300, 0, 0}),  // verifier beyond the record
      words({5, oncrpc::kReply, 0, 0, 0}),          // no accept_stat
      {0x00, 0x00, 0x00},
  };
  for (const auto& bytes : malformed) {
    EXPECT_EQ(oncrpc::decode_reply(bytes.data(), bytes.size(), reply), DecodeStatus::kMalformed);
  }
}

// A reply's header measured from the front of its record, as a reader
// taking it off a stream sees it: more is asked for, never beyond the
// header, until the header is whole, which then decodes as decode_reply
// takes apart the whole record.
TEST(RpcReplyDecode, HeaderIsMeasuredFromTheFrontOfTheRecord) {
  struct Case {
    const char* what;
    std::vector<uint8_t> header;
    std::vector<uint8_t> results;
  };
  oncrpc::XdrWriter with_verifier;
  for (uint32_t word : {9u, uint32_t{oncrpc::kReply}, uint32_t{oncrpc::kMsgAccepted}, 0u, 5u}) {
    with_verifier.put_u32(word);
  }
  with_verifier.put_u32(0xEEEEEEEE);
  with_verifier.put_u32(0xEE000000);
  with_verifier.put_u32(oncrpc::kSuccess);
  oncrpc::XdrWriter success;
  oncrpc::put_accepted_reply(success, 1, oncrpc::kSuccess);
  oncrpc::XdrWriter mismatch;
  oncrpc::put_prog_mismatch_reply(mismatch, 2, 1, 3);
  oncrpc::XdrWriter denied;
  oncrpc::put_rpc_mismatch_reply(denied, 3);
  const Case cases[] = {
      {"success", success.bytes(), words({0, 4, 1, 0x41000000})},
      {"verifier of five bytes", with_verifier.bytes(), words({7})},
      {"program mismatch", mismatch.bytes(), {}},
      {"RPC version mismatch", denied.bytes(), {}},
      {"authentication error", words({4, oncrpc::kReply, oncrpc::kMsgDenied, oncrpc::kAuthError}),
       words({oncrpc::kAuthTooWeak})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto record = concat(c.header, c.results);
    for (size_t size = 0; size <= record.size(); ++size) {
      size_t needed = 0;
      const auto status = oncrpc::measure_reply_header(record.data(), size, needed);
      if (size < c.header.size()) {
        ASSERT_EQ(status, oncrpc::HeaderStatus::kNeedMore) << size;
        EXPECT_GT(needed, size);
        EXPECT_LE(needed, c.header.size());
      } else {
        ASSERT_EQ(status, oncrpc::HeaderStatus::kComplete) << size;
        EXPECT_EQ(needed, c.header.size());
      }
    }
    visa::RpcReply front;
    visa::RpcReply whole;
    ASSERT_EQ(oncrpc::decode_reply(record.data(), c.header.size(), front), DecodeStatus::kOk);
    ASSERT_EQ(oncrpc::decode_reply(record.data(), record.size(), whole), DecodeStatus::kOk);
    EXPECT_EQ(front.xid, whole.xid);
    EXPECT_EQ(front.kind, whole.kind);
    EXPECT_EQ(front.status, whole.status);
    EXPECT_EQ(front.high_version, whole.high_version);
    EXPECT_EQ(whole.results_size, whole.kind == visa::ReplyKind::kSuccess ? c.results.size() : 0);
  }
  const std::vector<uint8_t> malformed[] = {
      words({5, oncrpc::kCall, 0}),               // a call, not a reply
      words({5, oncrpc::kReply, 2}),              // reply_stat out of range
      words({5, oncrpc::kReply, 0, 0, 401}),      // verifier beyond its limit
  };
  for (const auto& bytes : malformed) {
    size_t needed = 0;
    EXPECT_EQ(oncrpc::measure_reply_header(bytes.data(), bytes.size(), needed),
              oncrpc::HeaderStatus::kMalformed);
  }
}

// Garbage of every length must be refused or decoded inside its buffer;
// the sanitizer build turns any stray access into a failure.
TEST(Vxi11Decode, RandomBytesStayInBounds) {
  std::mt19937 random(20240601);
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint8_t> bytes(random() % 64);
    for (auto& byte : bytes) byte = static_cast<uint8_t>(random() % 4 == 0 ? 0 : random());
    // A heap copy of exactly this size, so that reading past it is caught.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size() + 1]);
    std::copy(bytes.begin(), bytes.end(), exact.get());
    const uint8_t* data = exact.get();
    visa::RpcReply reply;
    if (oncrpc::decode_reply(data, bytes.size(), reply) == DecodeStatus::kOk &&
        reply.results != nullptr) {
      EXPECT_LE(reply.results + reply.results_size, data + bytes.size());
    }
    vxi11::ReadResult read;
    if (vxi11::decode_device_read(data, bytes.size(), 16, read) == DecodeStatus::kOk) {
      EXPECT_LE(read.size, 16u);
      EXPECT_LE(read.data + read.size, data + bytes.size());
    }
    vxi11::CreateLinkResult link;
    vxi11::decode_create_link(data, bytes.size(), link);
  }
}

using visa_test::ScriptedStream;

class RpcClientTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kFirstXid = 100;
  static constexpr size_t kMaxRecord = 256;

  RpcClientTest()
      : client_(std::make_unique<ScriptedStream>(&steps_), 1, 1, kFirstXid, kMaxRecord) {}

  static std::vector<uint8_t> reply_record(uint32_t xid, uint32_t value) {
    oncrpc::XdrWriter out;
    oncrpc::put_accepted_reply(out, xid, oncrpc::kSuccess);
    out.put_u32(value);
    return oncrpc::frame_record(out.bytes());
  }
  void script(std::vector<uint8_t> bytes) {
    steps_.push_back({visa::net::NetStatus::kOk, std::move(bytes)});
  }
  void script(visa::net::NetStatus status) { steps_.push_back({status, {}}); }

  visa::CallStatus call(uint32_t* value = nullptr) {
    visa::RpcReply reply;
    const auto status =
        client_.call(1, {}, visa::Deadline::after(std::chrono::seconds(5)), record_, reply);
    if (status == visa::CallStatus::kOk && value != nullptr) {
      EXPECT_EQ(reply.results_size, 4u);
      oncrpc::XdrReader in(reply.results, reply.results_size);
      in.get_u32(*value);
    }
    return status;
  }

  std::deque<ScriptedStream::Step> steps_;
  visa::RpcClient client_;
  std::vector<uint8_t> record_;
};

TEST_F(RpcClientTest, ReassemblesRepliesSplitAnywhere) {
  // Two fragments, delivered a byte at a time.
  oncrpc::XdrWriter out;
  oncrpc::put_accepted_reply(out, kFirstXid, oncrpc::kSuccess);
  out.put_u32(77);
  const auto& message = out.bytes();
  const size_t half = message.size() / 2;
  std::vector<uint8_t> stream = {0, 0, 0, static_cast<uint8_t>(half)};
  stream.insert(stream.end(), message.begin(), message.begin() + static_cast<std::ptrdiff_t>(half));
  const uint32_t rest = static_cast<uint32_t>(message.size() - half) | oncrpc::kLastFragmentBit;
  for (int shift = 24; shift >= 0; shift -= 8) stream.push_back(static_cast<uint8_t>(rest >> shift));
  stream.insert(stream.end(), message.begin() + static_cast<std::ptrdiff_t>(half), message.end());
  for (uint8_t byte : stream) script({byte});
  uint32_t value = 0;
  ASSERT_EQ(call(&value), visa::CallStatus::kOk);
  EXPECT_EQ(value, 77u);
}

TEST_F(RpcClientTest, LateReplyOfATimedOutCallIsDropped) {
  script(visa::net::NetStatus::kTimeout);
  ASSERT_EQ(call(), visa::CallStatus::kTimeout);
  // The reply to the first call arrives while the second waits, and in the
  // same read as the second reply.
  script(concat(reply_record(kFirstXid, 1), reply_record(kFirstXid + 1, 2)));
  uint32_t value = 0;
  ASSERT_EQ(call(&value), visa::CallStatus::kOk);
  EXPECT_EQ(value, 2u);
}

TEST_F(RpcClientTest, ForeignXidIsAProtocolError) {
  script(reply_record(kFirstXid + 50, 1));
  EXPECT_EQ(call(), visa::CallStatus::kProtocolError);
  // The stream is still in step: the next call works.
  script(reply_record(kFirstXid + 1, 3));
  uint32_t value = 0;
  ASSERT_EQ(call(&value), visa::CallStatus::kOk);
  EXPECT_EQ(value, 3u);
}

TEST_F(RpcClientTest, OversizedRecordEndsTheStream) {
  script(words({oncrpc::kLastFragmentBit | (kMaxRecord + 1)}));
  EXPECT_EQ(call(), visa::CallStatus::kProtocolError);
  EXPECT_FALSE(client_.usable());
  EXPECT_EQ(call(), visa::CallStatus::kConnectionLost);
}

TEST_F(RpcClientTest, StreamClosedMidRecordIsConnectionLost) {
  const auto record = reply_record(kFirstXid, 1);
  script(std::vector<uint8_t>(record.begin(), record.begin() + 10));
  script(visa::net::NetStatus::kClosed);
  EXPECT_EQ(call(), visa::CallStatus::kConnectionLost);
  EXPECT_FALSE(client_.usable());
}

TEST_F(RpcClientTest, DeniedAndUnexecutedCallsAreRejected) {
  oncrpc::XdrWriter denied;
  oncrpc::put_rpc_mismatch_reply(denied, kFirstXid);
  script(oncrpc::frame_record(denied.bytes()));
  EXPECT_EQ(call(), visa::CallStatus::kRejected);
  oncrpc::XdrWriter unavailable;
  oncrpc::put_accepted_reply(unavailable, kFirstXid + 1, oncrpc::kProgUnavail);
  script(oncrpc::frame_record(unavailable.bytes()));
  EXPECT_EQ(call(), visa::CallStatus::kRejected);
}

// A stream that always has more zero bytes ready: an endless run of empty
// record fragments. After kGiveUp it reports a closed stream, so that a
// client that ignores its deadline fails instead of hanging the test.
class EndlessZeros : public visa::net::ByteStream {
 public:
  static constexpr std::chrono::seconds kGiveUp{5};

  visa::net::NetStatus send(const uint8_t*, size_t size, const visa::Deadline&,
                            size_t& sent) override {
    sent = size;
    return visa::net::NetStatus::kOk;
  }
  visa::net::NetStatus receive(uint8_t* buffer, size_t capacity, const visa::Deadline&,
                               size_t& received) override {
    if (give_up_.expired()) return visa::net::NetStatus::kClosed;
    received = std::min<size_t>(capacity, 4096);
    std::fill(buffer, buffer + received, 0);
    return visa::net::NetStatus::kOk;
  }

 private:
  visa::Deadline give_up_ = visa::Deadline::after(kGiveUp);
};

TEST(RpcClientDeadline, EndlessEmptyFragmentsEndAtTheDeadline) {
  visa::RpcClient client(std::make_unique<EndlessZeros>(), 1, 1, 1, 256);
  std::vector<uint8_t> record;
  visa::RpcReply reply;
  EXPECT_EQ(client.call(1, {}, visa::Deadline::after(std::chrono::milliseconds(100)), record,
                        reply),
            visa::CallStatus::kTimeout);
  EXPECT_TRUE(client.usable());
}

}  // namespace
