// What a hostile HiSLIP server can send our VISA library: the byte streams
// of its synchronous and asynchronous channels. The synchronous stream goes
// through the message decoder on its own, then both streams feed a
// HislipLink through scripted connections while it opens, writes, reads,
// asks for the status byte, clears the device and closes.
//
// Oracles: the decoder hands out only whole messages within its limit, each
// exactly the bytes it took, and a broken header stays broken; the link never
// reports more bytes than asked for, a count-filled read is full, a read
// ending on the termination character ends with it, a lost link stays lost,
// and what the link sends is well formed: message ids from 0xFFFFFF00 in
// steps of two (again after each device clear), and Data and DataEnd
// carrying exactly the bytes its writes reported as written.
//
// Input: three header bytes, then the synchronous stream, a record
// separator (0x1e), the asynchronous stream.
//   [0] bytes handed out per receive (0: all at once); also the decoder's
//       payload limit: [0] * 8
//   [1] bit 0: open with the exclusive lock; bit 1: reads end on '\n';
//       bit 2: writes without END; bits 3 and 4: the synchronous or the
//       asynchronous stream closes when used up (else it times out); bit 5:
//       every deadline has passed from the start (a timeout of 0, what can
//       be done at once), else none ever passes
//   [2] count of each read: [2] + 1
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "proto/hislip.h"
#include "visa/io/message_io.h"
#include "visa/links/hislip/hislip_link.h"

namespace {

constexpr size_t kHeaderSize = 3;
constexpr uint8_t kFlagLock = 0x01;
constexpr uint8_t kFlagTermChar = 0x02;
constexpr uint8_t kFlagNoEnd = 0x04;
constexpr uint8_t kFlagSyncCloses = 0x08;
constexpr uint8_t kFlagAsyncCloses = 0x10;
constexpr uint8_t kFlagAtOnce = 0x20;
constexpr size_t kDecoderLimitUnit = 8;

// A connection that reads from a script and records what is sent.
class ScriptedStream : public visa::net::ByteStream {
 public:
  ScriptedStream(std::string_view script, size_t chunk, bool closes, std::vector<uint8_t>& sent)
      : script_(script), chunk_(chunk), closes_(closes), sent_(sent) {}

  visa::net::NetStatus send(const uint8_t* data, size_t size, const visa::Deadline&,
                            size_t& sent) override {
    sent_.insert(sent_.end(), data, data + size);
    sent = size;
    return visa::net::NetStatus::kOk;
  }
  visa::net::NetStatus receive(uint8_t* buffer, size_t capacity, const visa::Deadline&,
                               size_t& received) override {
    received = 0;
    if (at_ == script_.size()) {
      return closes_ ? visa::net::NetStatus::kClosed : visa::net::NetStatus::kTimeout;
    }
    received = std::min({capacity, script_.size() - at_, chunk_ == 0 ? capacity : chunk_});
    std::copy(script_.begin() + at_, script_.begin() + at_ + received, buffer);
    at_ += received;
    return visa::net::NetStatus::kOk;
  }

 private:
  std::string_view script_;
  size_t at_ = 0;
  size_t chunk_;
  bool closes_;
  std::vector<uint8_t>& sent_;
};

void CheckDecoder(std::string_view stream, uint64_t limit, size_t chunk) {
  hislip::MessageDecoder decoder(limit);
  std::vector<uint8_t> taken;  // bytes appended and not yet given out
  bool broken = false;
  size_t at = 0;
  while (at < stream.size()) {
    const size_t size = chunk == 0 ? stream.size() : std::min(chunk, stream.size() - at);
    const auto* bytes = reinterpret_cast<const uint8_t*>(stream.data() + at);
    decoder.append(bytes, size);
    taken.insert(taken.end(), bytes, bytes + size);
    at += size;
    for (;;) {
      hislip::Message message;
      const hislip::MessageDecoder::Result result = decoder.next(message);
      if (broken) {
        fuzz::Require(result == hislip::MessageDecoder::Result::kBadHeader,
                      "decoder: a broken stream stays broken");
        break;
      }
      if (result == hislip::MessageDecoder::Result::kNeedMore) break;
      if (result == hislip::MessageDecoder::Result::kBadHeader) {
        fuzz::Require(taken.size() >= hislip::kHeaderSize &&
                          (taken[0] != hislip::kPrologue0 || taken[1] != hislip::kPrologue1),
                      "decoder: broken only on a header without the prologue");
        broken = true;
        break;
      }
      if (result == hislip::MessageDecoder::Result::kTooLarge) {
        fuzz::Require(decoder.header().payload_length > limit,
                      "decoder: too large only above the limit");
        // The header and what is at hand of the payload go; the rest of the
        // payload is skipped as it comes, which this oracle cannot follow.
        return;
      }
      fuzz::Require(message.payload.size() <= limit, "decoder: payload within the limit");
      const std::vector<uint8_t> again =
          hislip::encode(message.type, message.control, message.parameter, message.payload.data(),
                         message.payload.size());
      fuzz::Require(
          taken.size() >= again.size() && std::equal(again.begin(), again.end(), taken.begin()),
          "decoder: a message is exactly the bytes it took");
      taken.erase(taken.begin(), taken.begin() + static_cast<std::ptrdiff_t>(again.size()));
      fuzz::Require(decoder.buffered() == taken.size(), "decoder: the rest stays buffered");
    }
  }
}

// What the link sent on its synchronous channel, message by message.
void CheckSent(const std::vector<uint8_t>& sent, const std::string& written) {
  hislip::MessageDecoder decoder(~uint64_t{0} >> 1);
  decoder.append(sent.data(), sent.size());
  std::string carried;
  uint32_t expected_id = hislip::kFirstMessageId;
  hislip::Message message;
  hislip::MessageDecoder::Result result;
  while ((result = decoder.next(message)) == hislip::MessageDecoder::Result::kMessage) {
    if (message.type == hislip::kDeviceClearComplete) expected_id = hislip::kFirstMessageId;
    if (message.type != hislip::kData && message.type != hislip::kDataEnd) continue;
    fuzz::Require(message.parameter == expected_id, "link: message ids step by two");
    expected_id = hislip::next_message_id(expected_id);
    fuzz::Require(!message.payload.empty(), "link: no empty Data or DataEnd");
    carried.append(message.payload.begin(), message.payload.end());
  }
  fuzz::Require(result == hislip::MessageDecoder::Result::kNeedMore && decoder.buffered() == 0,
                "link: only whole, well-formed messages go out");
  fuzz::Require(carried == written, "link: Data carry exactly the bytes written");
}

class Dialogue {
 public:
  // The scripted streams never wait, so no timeout is ever waited for.
  Dialogue(visa::HislipLink& link, uint8_t flags, uint32_t count)
      : link_(link), rules_(link), count_(count) {
    io_.timeout_ms = (flags & kFlagAtOnce) != 0 ? VI_TMO_IMMEDIATE : VI_TMO_INFINITE;
    io_.term_char_enabled = (flags & kFlagTermChar) != 0;
    io_.send_end = (flags & kFlagNoEnd) == 0;
  }

  void Write(const std::string& text) {
    uint32_t written = 0;
    const ViStatus status = rules_.write(reinterpret_cast<const uint8_t*>(text.data()),
                                         static_cast<uint32_t>(text.size()), io_, written);
    fuzz::Require(written <= text.size(), "write: no more than given");
    fuzz::Require(status != VI_SUCCESS || written == text.size(), "write: success writes all");
    written_ += text.substr(0, written);
    After(status);
  }
  void Read() {
    std::vector<uint8_t> buffer(count_);
    uint32_t received = 0;
    const ViStatus status = rules_.read(buffer.data(), count_, io_, received);
    fuzz::Require(received <= count_, "read: no more than asked for");
    fuzz::Require(status != VI_SUCCESS_MAX_CNT || received == count_,
                  "read: count filled means filled");
    fuzz::Require(status != VI_SUCCESS_TERM_CHAR || (io_.term_char_enabled && received > 0 &&
                                                     buffer[received - 1] == io_.term_char),
                  "read: ends on the termination character");
    After(status);
  }
  void StatusByte() {
    uint8_t status_byte = 0;
    After(link_.read_status_byte(io_, status_byte));
  }
  void Clear() { After(link_.clear(io_)); }

  const std::string& written() const { return written_; }

 private:
  void After(ViStatus status) {
    fuzz::Require(!lost_ || status == VI_ERROR_CONN_LOST, "a lost link stays lost");
    lost_ = lost_ || status == VI_ERROR_CONN_LOST;
  }

  visa::HislipLink& link_;
  visa::io::MessageIo rules_;
  uint32_t count_;
  visa::IoSettings io_;
  std::string written_;
  bool lost_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHeaderSize) return 0;
  const size_t chunk = data[0];
  const uint8_t flags = data[1];
  const uint32_t count = uint32_t{data[2]} + 1;
  const std::vector<std::string_view> streams =
      fuzz::Split(fuzz::AsText(data + kHeaderSize, size - kHeaderSize), fuzz::kSegmentSeparator);
  const std::string_view sync_stream = streams[0];
  const std::string_view async_stream = streams.size() > 1 ? streams[1] : std::string_view();

  CheckDecoder(sync_stream, chunk * kDecoderLimitUnit, chunk);

  std::vector<uint8_t> sync_sent;
  std::vector<uint8_t> async_sent;
  int connections = 0;
  const visa::HislipLink::Connector connect = [&](const visa::Deadline&,
                                                  std::unique_ptr<visa::net::ByteStream>& out) {
    if (connections++ == 0) {
      out = std::make_unique<ScriptedStream>(sync_stream, chunk, (flags & kFlagSyncCloses) != 0,
                                             sync_sent);
    } else {
      out = std::make_unique<ScriptedStream>(async_stream, chunk, (flags & kFlagAsyncCloses) != 0,
                                             async_sent);
    }
    return visa::net::NetStatus::kOk;
  };
  visa::LinkOptions options;
  options.lock_device = (flags & kFlagLock) != 0;
  std::unique_ptr<visa::HislipLink> link;
  const visa::Deadline open_deadline = (flags & kFlagAtOnce) != 0
                                           ? visa::Deadline::after(std::chrono::milliseconds(0))
                                           : visa::Deadline::never();
  const ViStatus opened = visa::HislipLink::open_over(connect, "hislip0", options, open_deadline, link);
  fuzz::Require((opened == VI_SUCCESS) == (link != nullptr), "open: a link only on success");
  if (!link) return 0;

  Dialogue dialogue(*link, flags, count);
  dialogue.Write("*IDN?\n");
  dialogue.Read();
  dialogue.Read();
  dialogue.StatusByte();
  dialogue.Write(std::string(300, 'x'));
  dialogue.Clear();
  dialogue.Write("*OPC?");
  dialogue.Read();
  link->close();
  CheckSent(sync_sent, dialogue.written());
  return 0;
}
