// The simulated instrument's message handling: sim::Instrument fed the
// messages of the input, with reads of its output queue and its registers
// between them, and the VXI-11 core channel (sim::Vxi11Service) fed call
// records. The oracle checks the instrument's own rules after every step:
// the error queue's bound, the status byte against the queue and the event
// register, reads that never hand out more than asked or run past a
// terminating character, and replies that a client can decode.
//
// Input: segments separated by 0x1E. The first one configures the box, one
// character a setting:
//   Q / T  family QN / PLT (default PLQ)      F  the error queue refills forever
//   e      one preloaded error (repeatable)   N  no setup store
//   p      8 more bytes of reply padding      D  device_read answered after 100 ms
//   R      device_read never answered         d  the next message number is dropped
//   s      a max_recv_size of 64 bytes
// Every further segment is one step, chosen by its first byte:
//   w<message>            the message, ended as by END
//   r[max][term]          one read of at most max bytes (default 256),
//                         stopping after the byte term when one is given
//   a[max]                reads of max bytes (at least 1) until the response ends
//   c  device clear       u  a read found nothing queued   o  input overflow
//   v<conn><record>       an RPC call record on connection conn % 2
//   x<conn>               connection conn % 2 closed
//   l                     the calls held for the device lock reach their
//                         lock_timeout
//   anything else         the whole segment is a message
// A call held for the device lock resumes, as the server resumes it, after
// the step that set the lock free.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.h"
#include "proto/oncrpc.h"
#include "sim/vxi11_service.h"
#include "sim/instrument.h"

namespace {

constexpr size_t kDefaultReadSize = 256;
constexpr size_t kPaddingStep = 8;
constexpr uint32_t kDelayedReadMs = 100;
constexpr uint32_t kSmallRecvSize = 64;
constexpr int kConnections = 2;
// A response is at most a few kilobytes; reading it one byte at a time
// still ends long before this.
constexpr int kMaxReadsPerResponse = 1 << 20;

// A store that holds every plain name but the ones starting with "missing",
// and checks that the instrument only ever asks about plain names.
class FuzzStore : public sim::SetupStore {
 public:
  bool contains(const std::string& file_name) const override {
    fuzz::Require(!file_name.empty() && file_name != "." && file_name != "..",
                  "the store is asked only about file names");
    fuzz::Require(file_name.find_first_of(std::string("/\\\0", 3)) == std::string::npos,
                  "a store name never holds a path separator or NUL");
    return file_name.rfind("missing", 0) != 0;
  }
};

struct Setup {
  sim::InstrumentConfig instrument;
  sim::Vxi11Config core;
};

Setup ParseSetup(std::string_view text, const FuzzStore& store) {
  Setup setup;
  setup.instrument.store = &store;
  for (char c : text) {
    switch (c) {
      case 'Q': setup.instrument.family = sim::Family::kQN; break;
      case 'T': setup.instrument.family = sim::Family::kPLT; break;
      case 'F': setup.instrument.errors_forever = true; break;
      case 'e': ++setup.instrument.preloaded_errors; break;
      case 'N': setup.instrument.store = nullptr; break;
      case 'p': setup.instrument.reply_pad_size += kPaddingStep; break;
      case 'D': setup.core.read_delay_ms = kDelayedReadMs; break;
      case 'R': setup.core.no_read_reply = true; break;
      case 'd': ++setup.core.drop_after; break;
      case 's': setup.core.max_recv_size = kSmallRecvSize; break;
      default: break;
    }
  }
  return setup;
}

void CheckRegisters(const sim::Instrument& box, const Setup& setup) {
  const auto& errors = box.error_queue();
  fuzz::Require(errors.size() <= sim::Instrument::kErrorQueueCapacity,
                "the error queue holds at most its capacity");
  fuzz::Require(!setup.instrument.errors_forever || !errors.empty(),
                "a queue that refills forever is never empty");
  const uint8_t stb = box.status_byte();
  fuzz::Require(((stb & sim::Instrument::kStbErrorQueue) != 0) == !errors.empty(),
                "status byte bit 2 tells whether the error queue holds entries");
  fuzz::Require(((stb & sim::Instrument::kStbMessageAvailable) != 0) == box.has_response(),
                "status byte bit 4 tells whether a response waits");
  fuzz::Require(((stb & sim::Instrument::kStbEventStatus) != 0) ==
                    ((box.event_status() & box.event_status_enable()) != 0),
                "status byte bit 5 tells whether an enabled event bit is set");
  fuzz::Require((box.service_request_enable() & sim::Instrument::kStbMasterSummary) == 0,
                "bit 6 never enables itself");
  fuzz::Require(((stb & sim::Instrument::kStbMasterSummary) != 0) ==
                    ((stb & box.service_request_enable()) != 0),
                "status byte bit 6 summarises the enabled bits");
}

void CheckChunk(const sim::ResponseChunk& chunk, size_t max_bytes,
                std::optional<uint8_t> term_char, bool still_pending) {
  fuzz::Require(chunk.data.size() <= max_bytes, "a read hands out no more than asked");
  if (chunk.term_char) {
    fuzz::Require(term_char && !chunk.data.empty() &&
                      static_cast<uint8_t>(chunk.data.back()) == *term_char,
                  "a read stopped on the term char ends with it");
  }
  if (term_char && !chunk.data.empty()) {
    const size_t first = chunk.data.find(static_cast<char>(*term_char));
    fuzz::Require(first == std::string::npos || first == chunk.data.size() - 1,
                  "a read never runs past the term char");
  }
  if (chunk.end) {
    fuzz::Require(!chunk.data.empty() && chunk.data.back() == '\n',
                  "a finished response ends with its newline");
    fuzz::Require(!still_pending, "nothing is left once the response ended");
  } else if (!chunk.data.empty()) {
    fuzz::Require(still_pending, "an unfinished response stays queued");
  }
}

void ReadOnce(sim::Instrument& box, std::string_view arguments) {
  const size_t max_bytes = arguments.empty() ? kDefaultReadSize : uint8_t(arguments[0]);
  std::optional<uint8_t> term_char;
  if (arguments.size() > 1) term_char = static_cast<uint8_t>(arguments[1]);
  const sim::ResponseChunk chunk = box.read(max_bytes, term_char);
  CheckChunk(chunk, max_bytes, term_char, box.has_response());
}

void ReadWhole(sim::Instrument& box, std::string_view arguments) {
  size_t max_bytes = arguments.empty() ? kDefaultReadSize : uint8_t(arguments[0]);
  if (max_bytes == 0) max_bytes = 1;
  if (!box.has_response()) return;
  std::string response;
  for (int reads = 0;; ++reads) {
    fuzz::Require(reads < kMaxReadsPerResponse, "a response comes to an end");
    const sim::ResponseChunk chunk = box.read(max_bytes, std::nullopt);
    CheckChunk(chunk, max_bytes, std::nullopt, box.has_response());
    fuzz::Require(!chunk.data.empty(), "a pending response always yields bytes");
    response += chunk.data;
    if (chunk.end) break;
  }
  // What is left of a response after any earlier partial read.
  fuzz::Require(response.find('\n') == response.size() - 1,
                "a response holds one newline, at its end");
}

uint32_t CallXid(std::string_view record) {
  if (record.size() < 4) return 0;
  const auto* p = reinterpret_cast<const uint8_t*>(record.data());
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void CheckReply(const std::vector<uint8_t>& bytes, uint32_t xid) {
  oncrpc::Reply reply;
  fuzz::Require(
      oncrpc::decode_reply(bytes.data(), bytes.size(), reply) == oncrpc::DecodeStatus::kOk,
      "the core channel's replies decode");
  fuzz::Require(reply.xid == xid, "a reply carries its call's xid");
}

// The core channel with the calls it holds for the device lock, one per
// connection at most, as the server keeps them.
struct CoreChannel {
  explicit CoreChannel(sim::Vxi11Service& service) : core(service) {}
  sim::Vxi11Service& core;
  std::optional<sim::CallOutcome> held[kConnections];
  uint32_t held_xid[kConnections] = {};
};

void CarryOut(CoreChannel& channel, uint64_t connection, sim::CallOutcome outcome, uint32_t xid) {
  switch (outcome.kind) {
    case sim::CallOutcome::Kind::kReply:
      CheckReply(outcome.reply, xid);
      break;
    case sim::CallOutcome::Kind::kReplyLater:
      fuzz::Require(static_cast<bool>(outcome.make_reply), "a later reply can be made");
      CheckReply(outcome.make_reply(), xid);
      break;
    case sim::CallOutcome::Kind::kAwaitLock:
      fuzz::Require(outcome.resume_when && outcome.resume, "a held call can resume");
      fuzz::Require(!outcome.resume_when(), "a call is held only while the lock is taken");
      CheckReply(outcome.reply, xid);
      channel.held[connection] = std::move(outcome);
      channel.held_xid[connection] = xid;
      break;
    case sim::CallOutcome::Kind::kNoReply:
    case sim::CallOutcome::Kind::kCloseConnection:
      break;
  }
}

void ResumeHeldCalls(CoreChannel& channel) {
  for (bool resumed = true; resumed;) {
    resumed = false;
    for (uint64_t connection = 0; connection < kConnections; ++connection) {
      std::optional<sim::CallOutcome>& held = channel.held[connection];
      if (!held || !held->resume_when()) continue;
      const sim::CallOutcome next = held->resume();
      held.reset();
      fuzz::Require(next.kind != sim::CallOutcome::Kind::kAwaitLock,
                    "a call resumed on a free lock is not held again");
      CarryOut(channel, connection, next, channel.held_xid[connection]);
      resumed = true;
    }
  }
}

void Call(CoreChannel& channel, std::string_view arguments) {
  if (arguments.empty()) return;
  const uint64_t connection = uint8_t(arguments[0]) % kConnections;
  const std::string_view bytes = arguments.substr(1);
  const std::vector<uint8_t> record(bytes.begin(), bytes.end());
  CarryOut(channel, connection, channel.core.handle_call(connection, record), CallXid(bytes));
  ResumeHeldCalls(channel);
}

void CloseConnection(CoreChannel& channel, std::string_view arguments) {
  if (arguments.empty()) return;
  const uint64_t connection = uint8_t(arguments[0]) % kConnections;
  channel.held[connection].reset();
  channel.core.connection_closed(connection);
  ResumeHeldCalls(channel);
}

void LockWaitsRunOut(CoreChannel& channel) {
  for (std::optional<sim::CallOutcome>& held : channel.held) held.reset();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string_view> segments =
      fuzz::Split(fuzz::AsText(data, size), fuzz::kSegmentSeparator);
  const FuzzStore store;
  const Setup setup = ParseSetup(segments[0], store);
  sim::Instrument box(setup.instrument);
  sim::Vxi11Service core(box, setup.core, nullptr);
  CoreChannel channel(core);
  CheckRegisters(box, setup);

  for (size_t i = 1; i < segments.size(); ++i) {
    const std::string_view segment = segments[i];
    const char op = segment.empty() ? 0 : segment[0];
    const std::string_view arguments = segment.empty() ? segment : segment.substr(1);
    switch (op) {
      case 'w': box.receive(arguments); break;
      case 'r': ReadOnce(box, arguments); break;
      case 'a': ReadWhole(box, arguments); break;
      case 'c': box.clear_output(); break;
      case 'u': box.report_query_unterminated(); break;
      case 'o': box.report_input_overflow(); break;
      case 'v': Call(channel, arguments); break;
      case 'x': CloseConnection(channel, arguments); break;
      case 'l': LockWaitsRunOut(channel); break;
      default: box.receive(segment); break;
    }
    CheckRegisters(box, setup);
  }
  return 0;
}
