// The RPC client's direct call, as device_read uses it: a reply read off a
// scripted stream fragment by fragment, its data straight into the
// caller's buffer. The binary counts its own allocations, to show that a
// late reply is dropped without being held.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "allocation_watch.h"
#include "proto/oncrpc.h"
#include "proto/vxi11.h"
#include "scripted_stream.h"
#include "visa/links/vxi11/vxi11_link.h"
#include "visa/rpc/rpc_client.h"

namespace {

using visa::CallStatus;
using visa_test::ScriptedStream;

constexpr uint32_t kFirstXid = 500;
// Bytes past the caller's room that a read must leave alone.
constexpr size_t kGuard = 16;
constexpr uint8_t kGuardByte = 0x5A;

std::vector<uint8_t> be32(uint32_t value) {
  return {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
          static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
}

std::string pattern(size_t size) {
  std::string text(size, '\0');
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 23);
  return text;
}

// A successful reply whose verifier carries verifier_size bytes (the
// header's length varies with it), with device_read results.
std::vector<uint8_t> read_reply(uint32_t xid, const std::string& data, size_t verifier_size = 0,
                                int32_t reason = vxi11::kReasonEnd) {
  oncrpc::XdrWriter out;
  out.put_u32(xid);
  out.put_u32(oncrpc::kReply);
  out.put_u32(oncrpc::kMsgAccepted);
  out.put_u32(oncrpc::kAuthNone);
  const std::vector<uint8_t> verifier(verifier_size, 0xEE);
  out.put_opaque(verifier.data(), verifier.size());
  out.put_u32(oncrpc::kSuccess);
  vxi11::ReadResult result;
  result.reason = reason;
  result.data = reinterpret_cast<const uint8_t*>(data.data());
  result.size = data.size();
  const std::vector<uint8_t> results = vxi11::encode_device_read_result(result);
  out.bytes().insert(out.bytes().end(), results.begin(), results.end());
  return out.bytes();
}

// The message as record fragments cut at the given offsets (ascending).
std::vector<uint8_t> fragments(const std::vector<uint8_t>& message, std::vector<size_t> cuts) {
  cuts.push_back(message.size());
  std::vector<uint8_t> stream;
  size_t from = 0;
  for (size_t i = 0; i < cuts.size(); ++i) {
    const size_t length = cuts[i] - from;
    const bool last = i + 1 == cuts.size();
    const auto marker = be32(static_cast<uint32_t>(length) | (last ? oncrpc::kLastFragmentBit : 0));
    stream.insert(stream.end(), marker.begin(), marker.end());
    stream.insert(stream.end(), message.begin() + static_cast<std::ptrdiff_t>(from),
                  message.begin() + static_cast<std::ptrdiff_t>(cuts[i]));
    from = cuts[i];
  }
  return stream;
}

std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct ReadOutcome {
  CallStatus status = CallStatus::kOk;
  std::string data;
  int32_t reason = 0;
  bool guard_intact = true;     // nothing written past the room given
  bool buffer_untouched = true;  // nothing written at all
};

class RpcReadTest : public ::testing::Test {
 protected:
  static constexpr size_t kMaxRecord = 64 * 1024;

  void make_client(size_t max_record) {
    client_ = std::make_unique<visa::RpcClient>(std::make_unique<ScriptedStream>(&steps_), 1, 1,
                                                kFirstXid, max_record);
  }
  void SetUp() override { make_client(kMaxRecord); }

  void script(std::vector<uint8_t> bytes) {
    steps_.push_back({visa::net::NetStatus::kOk, std::move(bytes)});
  }
  // The bytes handed out in pieces of `chunk`, each its own receive.
  void script_in_pieces(const std::vector<uint8_t>& bytes, size_t chunk) {
    for (size_t at = 0; at < bytes.size(); at += chunk) {
      const size_t end = std::min(bytes.size(), at + chunk);
      script(std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                  bytes.begin() + static_cast<std::ptrdiff_t>(end)));
    }
  }
  void script(visa::net::NetStatus status) { steps_.push_back({status, {}}); }

  // One device_read as the VXI-11 link makes it, asking for `request` bytes.
  ReadOutcome read(size_t request) {
    std::vector<uint8_t> memory(request + kGuard, kGuardByte);
    visa::DeviceReadInto into(memory.data(), static_cast<uint32_t>(request));
    visa::RpcReply reply;
    ReadOutcome outcome;
    outcome.status = client_->call(vxi11::kProcDeviceRead, {},
                                   visa::Deadline::after(std::chrono::seconds(5)), into.direct,
                                   reply);
    if (outcome.status == CallStatus::kOk) {
      outcome.data.assign(reinterpret_cast<const char*>(memory.data()), into.direct.data_size);
      outcome.reason = into.result.reason;
    }
    for (size_t i = 0; i < memory.size(); ++i) {
      const bool intact = memory[i] == kGuardByte;
      outcome.buffer_untouched = outcome.buffer_untouched && intact;
      if (i >= request) outcome.guard_intact = outcome.guard_intact && intact;
    }
    return outcome;
  }

  // A read that must come back with exactly `expected`.
  void expect_read(size_t request, const std::string& expected) {
    const ReadOutcome outcome = read(request);
    ASSERT_EQ(outcome.status, CallStatus::kOk);
    EXPECT_EQ(outcome.data, expected);
    EXPECT_EQ(outcome.reason, vxi11::kReasonEnd);
    EXPECT_TRUE(outcome.guard_intact);
  }

  uint32_t xid_ = kFirstXid;
  std::deque<ScriptedStream::Step> steps_;
  std::unique_ptr<visa::RpcClient> client_;
};

// Every place a reply can be cut, by the sender's fragments and by the
// receives alike: inside a fragment header, the RPC header and its
// verifier, the result's fields, the data and its padding. Each read is
// followed by another, which finds the stream in step.
TEST_F(RpcReadTest, RepliesSplitAnywhereReachTheCallerWhole) {
  const std::string small = "0123456";  // one byte of padding
  const std::vector<uint8_t> message = read_reply(0, small, 5);
  for (size_t cut = 0; cut <= message.size(); ++cut) {
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{5}, message.size()}) {
      SCOPED_TRACE(::testing::Message() << "fragment cut " << cut << ", receives of " << chunk);
      const uint32_t xid = xid_++;
      std::vector<uint8_t> reply = read_reply(xid, small, 5);
      script_in_pieces(fragments(reply, {cut}), chunk);
      expect_read(small.size(), small);
    }
  }
  // Many fragments, empty ones among them, one byte at a time.
  const std::vector<uint8_t> reply = read_reply(xid_++, small, 5);
  std::vector<size_t> cuts;
  for (size_t at = 0; at <= reply.size(); at += 2) cuts.push_back(at);
  script_in_pieces(fragments(reply, cuts), 1);
  expect_read(small.size(), small);

  // A large reply, whose data goes from the stream into the caller's
  // buffer, cut inside the data by fragments and by receives.
  const std::string large = pattern(40000);
  for (size_t chunk : {size_t{1000}, size_t{4095}, size_t{4097}, size_t{8192}, size_t{70000}}) {
    SCOPED_TRACE(::testing::Message() << "large reply, receives of " << chunk);
    const std::vector<uint8_t> big = read_reply(xid_++, large);
    script_in_pieces(fragments(big, {10, 30, 5000, 5003, 15000, 20000, 39999}), chunk);
    expect_read(large.size(), large);
  }
  script(oncrpc::frame_record(read_reply(xid_++, "end")));
  expect_read(16, "end");
}

// What the device announces is checked before a byte goes to the caller:
// more than asked for, or more than any record may hold, is refused at
// once; a record that ends before the data it announced is refused when
// it ends. The stream stays in step for the next call, unless a fragment
// itself is oversized.
TEST_F(RpcReadTest, DataLengthBeyondTheRequestOrTheRecordIsRefused) {
  struct Case {
    const char* what;
    size_t max_record;
    size_t request;
    std::vector<uint8_t> results;  // after the reply header
    CallStatus expected;
    bool refused_at_once;  // before a byte reached the caller's buffer
    bool stream_in_step;
  };
  const auto fields = [](uint32_t length) {
    return concat(concat(be32(0), be32(vxi11::kReasonEnd)), be32(length));
  };
  const Case cases[] = {
      {"more data than requested", kMaxRecord, 4, concat(fields(8), std::vector<uint8_t>(8, 'A')),
       CallStatus::kProtocolError, true, true},
      {"data length beyond the record", kMaxRecord, 16, concat(fields(8), be32(0x41414141)),
       CallStatus::kProtocolError, false, true},
      {"padding missing", kMaxRecord, 16, concat(fields(3), {'a', 'b', 'c'}),
       CallStatus::kProtocolError, false, true},
      {"fields cut short", kMaxRecord, 16, be32(0), CallStatus::kProtocolError, true, true},
      {"data length beyond any record", 256, 4096, concat(fields(1000), std::vector<uint8_t>(8)),
       CallStatus::kProtocolError, true, true},
      {"a fragment beyond any record", 256, 4096, {}, CallStatus::kProtocolError, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    steps_.clear();
    make_client(c.max_record);
    xid_ = kFirstXid;
    oncrpc::XdrWriter header;
    oncrpc::put_accepted_reply(header, xid_++, oncrpc::kSuccess);
    if (c.stream_in_step) {
      script(oncrpc::frame_record(concat(header.bytes(), c.results)));
    } else {
      script(concat(be32(oncrpc::kLastFragmentBit | 257), header.bytes()));
    }
    const ReadOutcome outcome = read(c.request);
    EXPECT_EQ(outcome.status, c.expected);
    EXPECT_TRUE(outcome.guard_intact);
    if (c.refused_at_once) {
      EXPECT_TRUE(outcome.buffer_untouched);
    }
    EXPECT_EQ(client_->usable(), c.stream_in_step);
    if (c.stream_in_step) {
      script(oncrpc::frame_record(read_reply(xid_++, "next")));
      expect_read(16, "next");
    }
  }
}

// A call that timed out leaves its reply on the way; when it comes before
// the next call's, with a body far larger than the buffer it is read
// through, it is thrown away as it comes, never held.
TEST_F(RpcReadTest, LateReplyWithALargeBodyIsDroppedWithoutBeingHeld) {
  constexpr size_t kLateBody = 1 << 20;
  make_client(kLateBody + 4096);
  const ReadOutcome timed_out = read(64);
  ASSERT_EQ(timed_out.status, CallStatus::kTimeout);
  const std::string late(kLateBody, 'L');
  script_in_pieces(oncrpc::frame_record(read_reply(kFirstXid, late)), 256 * 1024);
  script(oncrpc::frame_record(read_reply(kFirstXid + 1, "fresh")));
  visa_test::watch_allocations();
  const ReadOutcome outcome = read(64);
  const size_t largest = visa_test::stop_watching_allocations();
  ASSERT_EQ(outcome.status, CallStatus::kOk);
  EXPECT_EQ(outcome.data, "fresh");
  EXPECT_LT(largest, kLateBody / 4);
}

// A call that times out part way through its reply, in the header or in
// the data, leaves the rest for the next call to pass over.
TEST_F(RpcReadTest, ReplyCutByATimeoutIsPassedOverByTheNextCall) {
  const std::string data = pattern(10000);
  for (size_t cut : {size_t{6}, size_t{30}, size_t{5000}}) {
    SCOPED_TRACE(::testing::Message() << "timed out after " << cut << " bytes");
    const std::vector<uint8_t> first = oncrpc::frame_record(read_reply(xid_++, data));
    script(std::vector<uint8_t>(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(cut)));
    EXPECT_EQ(read(data.size()).status, CallStatus::kTimeout);
    script(std::vector<uint8_t>(first.begin() + static_cast<std::ptrdiff_t>(cut), first.end()));
    script(oncrpc::frame_record(read_reply(xid_++, "after")));
    expect_read(data.size(), "after");
    EXPECT_TRUE(client_->usable());
  }
}

// A reply that is no success is rejected, whatever follows its header in
// the record, and the next call finds the stream in step.
TEST_F(RpcReadTest, RejectedReplyLeavesTheStreamInStep) {
  oncrpc::XdrWriter denied;
  oncrpc::put_rpc_mismatch_reply(denied, xid_++);
  script(fragments(concat(denied.bytes(), be32(0x41414141)), {8}));
  EXPECT_EQ(read(16).status, CallStatus::kRejected);
  script(oncrpc::frame_record(read_reply(xid_++, "ok")));
  expect_read(16, "ok");
}

}  // namespace
