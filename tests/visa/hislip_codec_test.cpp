// The HiSLIP codec on its own: the header's byte layout, encode-then-decode
// round trips however the bytes arrive, and the decoder against headers and
// lengths no server should send.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "proto/hislip.h"

namespace {

using hislip::Message;
using hislip::MessageDecoder;
using Result = hislip::MessageDecoder::Result;

// Payload-length limit for most decoders here. A length equal to it is accepted, and one byte more
// is refused.
constexpr uint64_t kLimit = 1024;

// Keeps only the low 8 bits of each int, so byte tables can be written as plain int lists that
// include 0xFF.
std::vector<uint8_t> bytes(std::initializer_list<int> values) {
  std::vector<uint8_t> out;
  for (int value : values) out.push_back(static_cast<uint8_t>(value));
  return out;
}

// A lone header for a DataEnd with parameter 1 that claims `length` payload bytes but carries
// none, so huge lengths can be tested without allocating them.
std::vector<uint8_t> header_with_length(uint64_t length) {
  std::vector<uint8_t> out(hislip::kHeaderSize);
  hislip::put_header(hislip::Header{hislip::kDataEnd, 0, 1, length}, out.data());
  return out;
}

TEST(HislipCodec, HeaderIsBigEndianAfterThePrologue) {
  const std::vector<uint8_t> message =
      hislip::encode(hislip::kDataEnd, hislip::kRmtDelivered, 0xFFFFFF02u, "*IDN?\n");
  // The layout, traced: prologue 'H','S', the type byte, the control byte, the parameter
  // 0xFFFFFF02 as FF FF FF 02, then the 6-byte payload length as eight big-endian bytes ending in
  // 06.
  const std::vector<uint8_t> expected_header =
      bytes({'H', 'S', 7, 1, 0xFF, 0xFF, 0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 6});
  ASSERT_EQ(message.size(), hislip::kHeaderSize + 6);
  EXPECT_EQ(std::vector<uint8_t>(message.begin(), message.begin() + 16), expected_header);
  EXPECT_EQ(std::string(message.begin() + 16, message.end()), "*IDN?\n");

  // The size travels as a payload of its own: a header with parameter 0 and length 8, then
  // 0x0102030405060708 as bytes 1 through 8, most significant first.
  EXPECT_EQ(
      hislip::encode_maximum_message_size(hislip::kAsyncMaximumMessageSize, 0x0102030405060708ull),
      bytes({'H', 'S', 15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8}));
  // Initialize: version 1.0 in the upper half, the vendor in the lower.
  EXPECT_EQ(hislip::pack_parameter(hislip::kProtocolVersion, hislip::vendor_id('M', 'V')),
            0x01004D56u);
}

TEST(HislipCodec, MessagesSurviveARoundTripHoweverTheBytesArrive) {
  // Covers empty and 300-byte payloads, 0 and 0xFF payload bytes, and type 200 with control 17,
  // which the decoder must hand back like any other message.
  const std::vector<Message> messages = {
      {hislip::kInitialize, 0, hislip::pack_parameter(0x0100, 0x4D56),
       bytes({'h', 'i', 's', 'l', 'i', 'p', '0'})},
      {hislip::kInitializeResponse, hislip::kOverlapped, hislip::pack_parameter(0x0100, 7), {}},
      {hislip::kData, hislip::kRmtDelivered, 0xFFFFFF00u, std::vector<uint8_t>(300, 'x')},
      {hislip::kDataEnd, 0, hislip::kUnknownMessageId, bytes({0, '\n', 0xFF})},
      {hislip::kAsyncLock, hislip::kLockRequest, 2500, {}},
      {hislip::kFatalError, hislip::kFatalBadHeader, 0, bytes({'b', 'a', 'd'})},
      {200, 17, 0xDEADBEEFu, bytes({1, 2, 3})},
  };
  std::vector<uint8_t> stream;
  for (const Message& m : messages) {
    const std::vector<uint8_t> encoded =
        hislip::encode(m.type, m.control, m.parameter, m.payload.data(), m.payload.size());
    stream.insert(stream.end(), encoded.begin(), encoded.end());
  }
  // Piece sizes put boundaries inside the prologue, exactly at the end of the 16-byte header, one
  // byte into a payload, and nowhere at all.
  for (size_t piece : {size_t{1}, size_t{5}, size_t{16}, size_t{17}, stream.size()}) {
    SCOPED_TRACE(piece);
    MessageDecoder decoder(kLimit);
    std::vector<Message> decoded;
    for (size_t at = 0; at < stream.size(); at += piece) {
      // The last piece is shortened to what is left of the stream.
      decoder.append(stream.data() + at, std::min(piece, stream.size() - at));
      Message message;
      Result result;
      while ((result = decoder.next(message)) == Result::kMessage) decoded.push_back(message);
      ASSERT_EQ(result, Result::kNeedMore);
    }
    ASSERT_EQ(decoded.size(), messages.size());
    for (size_t i = 0; i < messages.size(); ++i) {
      EXPECT_EQ(decoded[i].type, messages[i].type);
      EXPECT_EQ(decoded[i].control, messages[i].control);
      EXPECT_EQ(decoded[i].parameter, messages[i].parameter);
      EXPECT_EQ(decoded[i].payload, messages[i].payload);
    }
    // Once every message is taken, nothing is left buffered.
    EXPECT_EQ(decoder.buffered(), 0u);
  }
}

TEST(HislipCodec, BadPrologueIsFinal) {
  MessageDecoder decoder(kLimit);
  std::vector<uint8_t> message = hislip::encode(hislip::kDataEnd, 0, 0, "ok");
  // Corrupts the second prologue byte.
  message[1] = 'X';
  decoder.append(message.data(), message.size());
  Message out;
  EXPECT_EQ(decoder.next(out), Result::kBadHeader);
  // Good bytes after it change nothing: the stream is out of step.
  const std::vector<uint8_t> good = hislip::encode(hislip::kDataEnd, 0, 0, "ok");
  decoder.append(good.data(), good.size());
  EXPECT_EQ(decoder.next(out), Result::kBadHeader);
}

TEST(HislipCodec, LengthsBeyondTheLimitAreRefusedBeforeAnyPayload) {
  // Lengths one over the limit, past 32 bits, with only the top bit set and with all bits set, so
  // the check must compare the full unsigned 64-bit value.
  for (uint64_t length : {kLimit + 1, uint64_t{1} << 32, uint64_t{1} << 63, ~uint64_t{0}}) {
    SCOPED_TRACE(length);
    MessageDecoder decoder(kLimit);
    const std::vector<uint8_t> header = header_with_length(length);
    decoder.append(header.data(), header.size());
    Message out;
    ASSERT_EQ(decoder.next(out), Result::kTooLarge);
    // The decoded header stays readable after a refusal, so the caller can see what was refused.
    EXPECT_EQ(decoder.header().payload_length, length);
    EXPECT_EQ(decoder.header().type, hislip::kDataEnd);
    // Asked again, the answer stays; nothing was buffered for the payload.
    EXPECT_EQ(decoder.next(out), Result::kTooLarge);
    // Only the 16 header bytes stay buffered.
    EXPECT_EQ(decoder.buffered(), hislip::kHeaderSize);
  }
  MessageDecoder at_limit(kLimit);
  const std::vector<uint8_t> header = header_with_length(kLimit);
  at_limit.append(header.data(), header.size());
  Message out;
  // A length equal to the limit passes the check, and with no payload yet the decoder waits.
  EXPECT_EQ(at_limit.next(out), Result::kNeedMore);
}

TEST(HislipCodec, SkippedPayloadLeavesTheStreamInStep) {
  MessageDecoder decoder(4);
  // The payload here is 17 bytes against a limit of 4.
  const std::vector<uint8_t> big = hislip::encode(hislip::kData, 0, 1, "too long for four");
  const std::vector<uint8_t> next = hislip::encode(hislip::kDataEnd, 0, 3, "ok");
  // The header and a little of the payload first, the rest with the next
  // message.
  decoder.append(big.data(), hislip::kHeaderSize + 3);
  Message out;
  ASSERT_EQ(decoder.next(out), Result::kTooLarge);
  // skip_payload discards the 3 payload bytes already buffered and counts the 14 still owed. The
  // next call needs more because those 14 have not arrived.
  decoder.skip_payload();
  EXPECT_EQ(decoder.next(out), Result::kNeedMore);
  std::vector<uint8_t> rest(big.begin() + hislip::kHeaderSize + 3, big.end());
  rest.insert(rest.end(), next.begin(), next.end());
  decoder.append(rest.data(), rest.size());
  // The 14 owed bytes arriving ahead of the next message are discarded first, so the message
  // decoded is the second one, with parameter 3.
  ASSERT_EQ(decoder.next(out), Result::kMessage);
  EXPECT_EQ(out.parameter, 3u);
  EXPECT_EQ(std::string(out.payload.begin(), out.payload.end()), "ok");
}

TEST(HislipCodec, MaximumMessageSizeNeedsExactlyEightBytes) {
  uint64_t size = 0;
  // Bytes 0,0,0,0,0,1,0,0 read big-endian give 0x10000, which is 65536. Seven or nine bytes are
  // refused.
  EXPECT_TRUE(hislip::decode_maximum_message_size(bytes({0, 0, 0, 0, 0, 1, 0, 0}), size));
  EXPECT_EQ(size, 65536u);
  EXPECT_FALSE(hislip::decode_maximum_message_size(bytes({0, 0, 0, 0, 1, 0, 0}), size));
  EXPECT_FALSE(hislip::decode_maximum_message_size(bytes({0, 0, 0, 0, 0, 0, 1, 0, 0}), size));
}

TEST(HislipCodec, MessageIdsWrapAround) {
  EXPECT_EQ(hislip::kMessageIdBeforeFirst, 0xFFFFFEFEu);
  // Ids wrap within 32 bits: stepping from 0xFFFFFFFE gives 0.
  EXPECT_EQ(hislip::next_message_id(0xFFFFFFFEu), 0u);
  uint32_t id = hislip::kFirstMessageId;
  // 128 steps from the first id land exactly on 0.
  for (int i = 0; i < 128; ++i) id = hislip::next_message_id(id);
  EXPECT_EQ(id, 0u);
}

}  // namespace

// A payload taken piece by piece, however the bytes arrive: a peek leaves
// the message where it is, taking never reaches into the next message,
// bytes the reader received itself count, and a payload dropped half way
// is skipped as the rest of it arrives.
TEST(HislipCodec, PayloadTakenPieceByPieceStaysWithinItsMessage) {
  const std::string payload = "0123456789abcdef";
  const std::vector<uint8_t> first = hislip::encode(hislip::kData, 0, 1, payload);
  const std::vector<uint8_t> second = hislip::encode(hislip::kDataEnd, 0, 3, "ok");
  // The stream is the 16-byte Data, the "ok" DataEnd, then both again, so the second round starts
  // in step only if the first never over-reads.
  std::vector<uint8_t> stream = first;
  stream.insert(stream.end(), second.begin(), second.end());
  stream.insert(stream.end(), first.begin(), first.end());
  stream.insert(stream.end(), second.begin(), second.end());
  for (size_t piece : {size_t{1}, size_t{5}, size_t{17}, stream.size()}) {
    SCOPED_TRACE(piece);
    MessageDecoder decoder(kLimit);
    size_t at = 0;
    // False once the stream is used up: a decoder still asking is wrong.
    const auto feed = [&] {
      const size_t size = std::min(piece, stream.size() - at);
      decoder.append(stream.data() + at, size);
      at += size;
      return size > 0;
    };
    const auto next_message = [&](Message& out) {
      Result result;
      // Feeds pieces until next gets past kNeedMore or the stream is used up, then returns the
      // last result.
      while ((result = decoder.next(out)) == Result::kNeedMore && feed()) {
      }
      return result;
    };
    hislip::Header header;
    // peek_header only looks: the header stays in the decoder until begin_payload.
    while (decoder.peek_header(header) == Result::kNeedMore && feed()) {
    }
    EXPECT_EQ(header.parameter, 1u);
    ASSERT_EQ(decoder.peek_header(header), Result::kMessage);  // still there
    decoder.begin_payload();
    ASSERT_EQ(decoder.payload_left(), payload.size());
    std::string taken;
    // The size guard stops the loop if take_payload ever hands out more than the payload holds.
    while (decoder.payload_left() > 0 && taken.size() <= payload.size()) {
      uint8_t out[64];
      // Takes only what is buffered and never past the payload's end, so a 0 here means the next
      // piece must be fed.
      const size_t size = decoder.take_payload(out, sizeof out);
      taken.append(out, out + size);
      if (size == 0) {
        ASSERT_TRUE(feed());
      }
    }
    EXPECT_EQ(taken, payload);
    Message out;
    // The DataEnd after it decodes whole, showing that take_payload left its bytes untouched.
    ASSERT_EQ(next_message(out), Result::kMessage);
    EXPECT_EQ(std::string(out.payload.begin(), out.payload.end()), "ok");

    // The same message again: some of it taken, the rest dropped.
    while (decoder.peek_header(header) == Result::kNeedMore && feed()) {
    }
    decoder.begin_payload();
    uint8_t some[8];
    while (decoder.take_payload(some, sizeof some) == 0) ASSERT_TRUE(feed());
    // drop_payload discards what is buffered and skips the rest of the 16 bytes as they arrive,
    // however the stream is split.
    decoder.drop_payload();
    EXPECT_EQ(decoder.payload_left(), 0u);
    ASSERT_EQ(next_message(out), Result::kMessage);
    EXPECT_EQ(out.parameter, 3u);
    EXPECT_EQ(std::string(out.payload.begin(), out.payload.end()), "ok");
  }

  // Bytes the reader received itself, with none buffered, count too.
  MessageDecoder decoder(kLimit);
  // Only the header is appended. The payload counts as already read by the caller.
  decoder.append(first.data(), hislip::kHeaderSize);
  hislip::Header header;
  ASSERT_EQ(decoder.peek_header(header), Result::kMessage);
  decoder.begin_payload();
  // Counting the 16 payload bytes the reader received itself brings payload_left to 0 without any
  // of them passing through the decoder.
  decoder.payload_received(payload.size());
  EXPECT_EQ(decoder.payload_left(), 0u);
  decoder.append(second.data(), second.size());
  Message out;
  // The next message appended is decoded at once, because the decoder has already moved past the
  // payload.
  ASSERT_EQ(decoder.next(out), Result::kMessage);
  EXPECT_EQ(out.parameter, 3u);
}
