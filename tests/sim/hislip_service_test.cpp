// The HiSLIP side's decisions, message in, outcome out: sessions and their
// two channels, replies and their message ids, the faults, device clear,
// status, locks, and what it does with messages it cannot use.
#include "sim/hislip_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace sim {
namespace {

using hislip::Message;

constexpr char kPlqIdentity[] = "Kelvane,PLQ-40,100042,2.1";

class RecordingLog : public MessageLog {
 public:
  void append(std::string_view message) override { lines.emplace_back(message); }
  std::vector<std::string> lines;
};

Message make(uint8_t type, uint8_t control = 0, uint32_t parameter = 0,
             std::string_view payload = {}) {
  return Message{type, control, parameter, std::vector<uint8_t>(payload.begin(), payload.end())};
}

// A message as sent, decoded again.
Message decoded(const HislipSend& send) {
  hislip::MessageDecoder decoder(~uint64_t{0} >> 1);
  decoder.append(send.bytes.data(), send.bytes.size());
  Message message;
  EXPECT_EQ(decoder.next(message), hislip::MessageDecoder::Result::kMessage);
  return message;
}

std::string text(const Message& message) {
  return std::string(message.payload.begin(), message.payload.end());
}

// One service, its instrument and log, and sessions opened on it: session
// n has connections 2n-1 (synchronous) and 2n (asynchronous).
class Box {
 public:
  explicit Box(HislipConfig config = {}, InstrumentConfig instrument = {})
      : instrument_(instrument), service_(instrument_, config, &log_) {}

  static uint64_t sync(int session) { return 2 * static_cast<uint64_t>(session) - 1; }
  static uint64_t async(int session) { return 2 * static_cast<uint64_t>(session); }

  HislipOutcome on(uint64_t connection, const Message& message) {
    return drain(service_.handle_message(connection, message));
  }
  // The replies the outcome streams, taken whole as the server would take
  // them, appended to its sends one message each.
  HislipOutcome drain(HislipOutcome outcome) {
    for (uint64_t connection : outcome.streams) {
      std::vector<uint8_t> bytes;
      service_.take_output(connection, SIZE_MAX, bytes);
      hislip::MessageDecoder decoder(~uint64_t{0} >> 1);
      decoder.append(bytes.data(), bytes.size());
      Message message;
      while (decoder.next(message) == hislip::MessageDecoder::Result::kMessage) {
        outcome.sends.push_back(
            HislipSend{connection, hislip::encode(message.type, message.control, message.parameter,
                                                  message.payload.data(), message.payload.size())});
      }
    }
    outcome.streams.clear();
    return outcome;
  }
  // Initializes session n and exchanges maximum message sizes; the session
  // id the server gave.
  uint16_t open(int session, uint64_t client_maximum = 1u << 20) {
    const HislipOutcome initialized =
        on(sync(session),
           make(hislip::kInitialize, 0, hislip::pack_parameter(0x0100, 0x4142), "hislip0"));
    EXPECT_EQ(initialized.sends.size(), 1u);
    const Message response = decoded(initialized.sends.at(0));
    EXPECT_EQ(response.type, hislip::kInitializeResponse);
    const uint16_t id = hislip::lower_half(response.parameter);
    const HislipOutcome attached = on(async(session), make(hislip::kAsyncInitialize, 0, id));
    EXPECT_EQ(decoded(attached.sends.at(0)).type, hislip::kAsyncInitializeResponse);
    const std::vector<uint8_t> size_message =
        hislip::encode_maximum_message_size(hislip::kAsyncMaximumMessageSize, client_maximum);
    hislip::MessageDecoder decoder(hislip::kMaximumMessageSizePayload);
    decoder.append(size_message.data(), size_message.size());
    Message size;
    EXPECT_EQ(decoder.next(size), hislip::MessageDecoder::Result::kMessage);
    const std::vector<Message> answer = to(on(async(session), size), async(session));
    EXPECT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer.at(0).type, hislip::kAsyncMaximumMessageSizeResponse);
    return id;
  }
  // Every message the outcome sends to one connection.
  static std::vector<Message> to(const HislipOutcome& outcome, uint64_t connection) {
    std::vector<Message> out;
    for (const HislipSend& send : outcome.sends) {
      if (send.connection == connection) out.push_back(decoded(send));
    }
    return out;
  }
  // The reply gathered from Data and DataEnd messages to a connection.
  static std::string reply(const HislipOutcome& outcome, uint64_t connection) {
    std::string out;
    for (const Message& m : to(outcome, connection)) {
      if (m.type == hislip::kData || m.type == hislip::kDataEnd) out += text(m);
    }
    return out;
  }

  HislipService& service() { return service_; }
  Instrument& instrument() { return instrument_; }
  RecordingLog& log() { return log_; }

 private:
  Instrument instrument_;
  RecordingLog log_;
  HislipService service_;
};

TEST(HislipSessions, InitializationAnswersAndTiesTheChannelsTogether) {
  Box box;
  const HislipOutcome initialized =
      box.on(1, make(hislip::kInitialize, 0, hislip::pack_parameter(0x0100, 0x4142), "HiSLIP0"));
  ASSERT_EQ(initialized.sends.size(), 1u);
  const Message response = decoded(initialized.sends[0]);
  EXPECT_EQ(response.type, hislip::kInitializeResponse);
  EXPECT_EQ(response.control, 0) << "synchronized mode";
  EXPECT_EQ(hislip::upper_half(response.parameter), hislip::kProtocolVersion);
  const uint16_t id = hislip::lower_half(response.parameter);

  // The synchronous channel is of no use until the other one is there.
  const HislipOutcome early = box.on(1, make(hislip::kDataEnd, 0, 0xFFFFFF00u, "*IDN?"));
  ASSERT_EQ(early.sends.size(), 1u);
  EXPECT_EQ(decoded(early.sends[0]).type, hislip::kFatalError);
  EXPECT_EQ(decoded(early.sends[0]).control, hislip::kFatalChannelsNotEstablished);
  EXPECT_EQ(early.closes, std::vector<uint64_t>{1});
  EXPECT_EQ(box.service().session_count(), 0u);
  EXPECT_TRUE(box.log().lines.empty());

  // Fresh start; an empty sub-address asks for the default one.
  const uint16_t second = hislip::lower_half(
      decoded(box.on(3, make(hislip::kInitialize, 0, 0, "")).sends.at(0)).parameter);
  EXPECT_NE(second, id);
  const HislipOutcome attached = box.on(4, make(hislip::kAsyncInitialize, 0, second));
  ASSERT_EQ(attached.sends.size(), 1u);
  EXPECT_EQ(decoded(attached.sends[0]).type, hislip::kAsyncInitializeResponse);
  EXPECT_EQ(decoded(attached.sends[0]).parameter, HislipService::kServerVendor);
  // A second asynchronous channel for the same session is refused.
  const HislipOutcome again = box.on(5, make(hislip::kAsyncInitialize, 0, second));
  EXPECT_EQ(decoded(again.sends.at(0)).type, hislip::kFatalError);
  EXPECT_EQ(again.closes, std::vector<uint64_t>{5});
  EXPECT_EQ(box.service().session_count(), 1u);
}

TEST(HislipSessions, RefusalsAtInitialization) {
  struct Case {
    const char* name;
    HislipConfig config;
    Message first;
    uint8_t fatal_code;
  };
  // Every row's config is a named one: a HislipConfig value-initialized in
  // place ({}) inside the array is what GCC 12 at -O3 misreads as a string
  // used uninitialized.
  const HislipConfig plain;
  HislipConfig refusing;
  refusing.fatal_on_initialize = true;
  const Case cases[] = {
      {"unknown sub-address", plain, make(hislip::kInitialize, 0, 0, "hislip1"),
       hislip::kFatalInvalidInitialization},
      {"fault", refusing, make(hislip::kInitialize, 0, 0, "hislip0"), hislip::kFatalTooManyClients},
      {"unknown session", plain, make(hislip::kAsyncInitialize, 0, 77),
       hislip::kFatalInvalidInitialization},
      {"data first", plain, make(hislip::kDataEnd, 0, 0, "*RST"),
       hislip::kFatalInvalidInitialization},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Box box(c.config);
    const HislipOutcome outcome = box.on(9, c.first);
    ASSERT_EQ(outcome.sends.size(), 1u);
    EXPECT_EQ(decoded(outcome.sends[0]).type, hislip::kFatalError);
    EXPECT_EQ(decoded(outcome.sends[0]).control, c.fatal_code);
    EXPECT_EQ(outcome.closes, std::vector<uint64_t>{9});
    EXPECT_EQ(box.service().session_count(), 0u);
  }
}

TEST(HislipSessions, BeyondTheCapInitializeIsRefusedWithTooManyClients) {
  HislipConfig config;
  config.max_sessions = 3;
  Box box(config);
  box.open(1);
  box.open(2);
  // A half-open session counts too.
  box.on(Box::sync(3), make(hislip::kInitialize, 0, 0, "hislip0"));
  const HislipOutcome refused = box.on(Box::sync(4), make(hislip::kInitialize, 0, 0, "hislip0"));
  ASSERT_EQ(refused.sends.size(), 1u);
  EXPECT_EQ(decoded(refused.sends[0]).type, hislip::kFatalError);
  EXPECT_EQ(decoded(refused.sends[0]).control, hislip::kFatalTooManyClients);
  EXPECT_EQ(refused.closes, std::vector<uint64_t>{Box::sync(4)});
  EXPECT_EQ(box.service().session_count(), 3u);
  // Room again once one leaves.
  box.service().connection_closed(Box::async(2));
  box.open(4);
  EXPECT_EQ(box.service().session_count(), 3u);
}

// The fault this guards against: sequential ids let a client name the
// session another had just initialized, attach its own asynchronous channel
// to it, and have the owner's refused.
TEST(HislipSessions, IdsCannotBeGuessedFromEarlierOnes) {
  constexpr int kRounds = 32;
  Box box;
  uint64_t connection = 100;
  std::vector<uint16_t> ids;
  int taken_over = 0;
  for (int round = 0; round < kRounds; ++round) {
    const uint64_t owner_sync = ++connection;
    const uint64_t owner_async = ++connection;
    const uint16_t id = hislip::lower_half(
        decoded(box.on(owner_sync, make(hislip::kInitialize, 0, 0, "hislip0")).sends.at(0))
            .parameter);
    if (!ids.empty()) {
      box.on(++connection,
             make(hislip::kAsyncInitialize, 0, static_cast<uint16_t>(ids.back() + 1)));
    }
    const HislipOutcome attached = box.on(owner_async, make(hislip::kAsyncInitialize, 0, id));
    if (decoded(attached.sends.at(0)).type != hislip::kAsyncInitializeResponse) ++taken_over;
    ids.push_back(id);
  }
  // A guess succeeds by chance once in 65,535.
  EXPECT_LE(taken_over, 1);
  // Nor does any other fixed step lead from one id to the next.
  std::map<uint16_t, int> steps;
  int most_common = 0;
  for (size_t i = 1; i < ids.size(); ++i) {
    most_common = std::max(most_common, ++steps[static_cast<uint16_t>(ids[i] - ids[i - 1])]);
  }
  EXPECT_LE(most_common, 4);
}

// Ending N sessions once cost N^3 (each end looked at every session's
// access, each look a pass over all sessions): work is counted, not timed.
TEST(HislipSessions, WorkPerEventIsBoundedByTheSessionsItConcerns) {
  constexpr int kSessions = 200;
  // What one event may cost for each session it concerns, or in all when
  // it concerns none.
  constexpr uint64_t kWorkPerSession = 4;
  HislipConfig config;
  config.max_sessions = kSessions + 1;
  Box box(config);
  HislipService& service = box.service();

  // Sessions that only sent Initialize, then left: each end concerns
  // itself only.
  for (int n = 1; n <= kSessions; ++n) {
    box.on(Box::sync(n), make(hislip::kInitialize, 0, 0, "hislip0"));
  }
  uint64_t before = service.sessions_examined();
  for (int n = 1; n <= kSessions; ++n) service.connection_closed(Box::sync(n));
  EXPECT_LE(service.sessions_examined() - before, kWorkPerSession * kSessions);
  EXPECT_EQ(service.session_count(), 0u);

  // One session holds the lock and all the others wait behind it: the
  // release concerns them all, their ends after it nobody else.
  box.open(1);
  box.on(Box::async(1), make(hislip::kAsyncLock, hislip::kLockRequest, 0));
  for (int n = 2; n <= kSessions + 1; ++n) {
    box.open(n);
    ASSERT_TRUE(box.on(Box::sync(n), make(hislip::kDataEnd, 0, 0xFFFFFF00u, "*OPC?")).defer);
  }
  before = service.sessions_examined();
  const HislipOutcome released =
      box.on(Box::async(1), make(hislip::kAsyncLock, hislip::kLockRelease, 0));
  EXPECT_EQ(released.resume.size(), static_cast<size_t>(kSessions));
  for (int n = 1; n <= kSessions + 1; ++n) service.connection_closed(Box::sync(n));
  EXPECT_LE(service.sessions_examined() - before, kWorkPerSession * kSessions);
}

TEST(HislipReplies, CarryTheQuerysMessageIdAndKeepToTheClientsMaximum) {
  InstrumentConfig instrument;
  instrument.identity = "Kelvane,PLQ-40,100042,2.1";
  Box box({}, instrument);
  // The client takes 16 + 10 bytes a message: the header counts.
  box.open(1, hislip::kHeaderSize + 10);
  EXPECT_TRUE(box.on(Box::sync(1), make(hislip::kData, 0, 0xFFFFFF00u, "*ID")).sends.empty());
  const HislipOutcome outcome =
      box.on(Box::sync(1), make(hislip::kDataEnd, 0, 0xFFFFFF02u, "N?\n"));
  const std::vector<Message> messages = Box::to(outcome, Box::sync(1));
  ASSERT_EQ(messages.size(), 3u);
  for (size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(messages[i].type, i + 1 == messages.size() ? hislip::kDataEnd : hislip::kData);
    EXPECT_EQ(messages[i].parameter, 0xFFFFFF02u) << "the message with the eom";
    EXPECT_LE(messages[i].payload.size(), 10u);
  }
  EXPECT_EQ(Box::reply(outcome, Box::sync(1)), "Kelvane,PLQ-40,100042,2.1\n");
  EXPECT_EQ(box.log().lines, std::vector<std::string>{"*IDN?\n"});
  // A command gets no reply.
  EXPECT_TRUE(box.on(Box::sync(1), make(hislip::kDataEnd, 0, 0xFFFFFF04u, "*CLS")).sends.empty());
}

// A reply to a client taking one byte a message is 17 times its size on the
// wire: it is held once, as text, and cut into messages only as they are
// taken.
TEST(HislipReplies, StreamedAsTheConnectionTakesThem) {
  constexpr size_t kQueries = 1000;
  constexpr size_t kPerMessage = hislip::kHeaderSize + 1;
  constexpr size_t kBudget = 1000;
  std::string queries;
  for (size_t i = 0; i < kQueries; ++i) queries += "*IDN?;";
  std::string expected;
  for (size_t i = 0; i < kQueries; ++i) expected += std::string(i ? ";" : "") + kPlqIdentity;
  expected += "\n";
  Box box;
  HislipService& service = box.service();
  box.open(1, kPerMessage);
  const HislipOutcome outcome =
      service.handle_message(Box::sync(1), make(hislip::kDataEnd, 0, 0xFFFFFF00u, queries));
  EXPECT_TRUE(outcome.sends.empty()) << "no message made before it is taken";
  EXPECT_EQ(outcome.streams, std::vector<uint64_t>{Box::sync(1)});
  EXPECT_EQ(service.buffered(), expected.size());

  // Whole messages, about as many bytes as asked for.
  std::vector<uint8_t> bytes;
  const size_t first = service.take_output(Box::sync(1), kBudget, bytes);
  EXPECT_GE(first, kBudget);
  EXPECT_LT(first, kBudget + kPerMessage);
  EXPECT_EQ(first % kPerMessage, 0u);
  EXPECT_EQ(service.buffered(), expected.size() - first / kPerMessage);
  service.take_output(Box::sync(1), SIZE_MAX, bytes);
  EXPECT_FALSE(service.has_output(Box::sync(1)));
  EXPECT_EQ(service.buffered(), 0u);
  hislip::MessageDecoder decoder(1);
  decoder.append(bytes.data(), bytes.size());
  std::string reply;
  Message message;
  while (decoder.next(message) == hislip::MessageDecoder::Result::kMessage) {
    EXPECT_EQ(message.parameter, 0xFFFFFF00u);
    EXPECT_EQ(message.type, reply.size() + 1 == expected.size() ? hislip::kDataEnd : hislip::kData);
    reply += text(message);
  }
  EXPECT_TRUE(reply == expected) << reply.size() << " bytes of " << expected.size();

  // A device clear drops the rest of a reply under way; a session that
  // ends gives back what it held.
  service.handle_message(Box::sync(1), make(hislip::kDataEnd, 0, 0xFFFFFF02u, queries));
  service.take_output(Box::sync(1), kBudget, bytes);
  box.on(Box::async(1), make(hislip::kAsyncDeviceClear));
  EXPECT_FALSE(service.has_output(Box::sync(1)));
  EXPECT_EQ(service.buffered(), 0u);
  box.on(Box::sync(1), make(hislip::kDeviceClearComplete));
  box.on(Box::sync(1), make(hislip::kData, 0, 0xFFFFFF00u, "*IDN"));
  EXPECT_EQ(service.buffered(), 4u);
  service.connection_closed(Box::async(1));
  EXPECT_EQ(service.buffered(), 0u);
}

// A block's reply in one message larger than the connection's room is made
// in parts; a device clear in the middle of it still finishes that message,
// so the stream stays in step, and drops the rest.
TEST(HislipReplies, AMessageLargerThanTheRoomIsMadeInParts) {
  constexpr size_t kBlock = 3u << 20;
  constexpr size_t kBudget = 256u << 10;
  constexpr uint64_t kClientMaximum = hislip::kHeaderSize + (2u << 20);
  Box box;
  HislipService& service = box.service();
  box.open(1, kClientMaximum);
  service.handle_message(Box::sync(1), make(hislip::kDataEnd, 0, 0xFFFFFF00u,
                                            "TEST:BLOC? " + std::to_string(kBlock)));
  EXPECT_LT(service.buffered(), 64u) << "the block's data are not held";
  std::vector<uint8_t> bytes;
  for (size_t taken = 0; (taken = service.take_output(Box::sync(1), kBudget, bytes)) != 0;) {
    EXPECT_LE(taken, kBudget + hislip::kHeaderSize);
  }
  hislip::MessageDecoder decoder(kClientMaximum);
  decoder.append(bytes.data(), bytes.size());
  std::string reply;
  std::vector<uint8_t> types;
  Message message;
  while (decoder.next(message) == hislip::MessageDecoder::Result::kMessage) {
    types.push_back(message.type);
    reply += text(message);
  }
  EXPECT_EQ(types, (std::vector<uint8_t>{hislip::kData, hislip::kDataEnd}));
  const std::string header = "#7" + std::to_string(kBlock);
  ASSERT_EQ(reply.size(), header.size() + kBlock + 1);
  EXPECT_EQ(reply.substr(0, header.size()), header);
  EXPECT_EQ(reply[header.size() + kBlock - 1], static_cast<char>(Response::block_byte(kBlock - 1)));

  bytes.clear();
  service.handle_message(Box::sync(1), make(hislip::kDataEnd, 0, 0xFFFFFF02u,
                                            "TEST:BLOC? " + std::to_string(kBlock)));
  service.take_output(Box::sync(1), kBudget, bytes);
  box.on(Box::async(1), make(hislip::kAsyncDeviceClear));
  while (service.take_output(Box::sync(1), kBudget, bytes) != 0) {
  }
  EXPECT_FALSE(service.has_output(Box::sync(1)));
  hislip::MessageDecoder after_clear(kClientMaximum);
  after_clear.append(bytes.data(), bytes.size());
  EXPECT_EQ(after_clear.next(message), hislip::MessageDecoder::Result::kMessage);
  EXPECT_EQ(message.payload.size(), kClientMaximum - hislip::kHeaderSize)
      << "the message under way is whole";
  EXPECT_EQ(after_clear.buffered(), 0u) << "and nothing follows it";
}

TEST(HislipReplies, Faults) {
  struct Case {
    const char* name;
    HislipConfig config;
    // What reaches the client for "*OPC?", as (message id, payload) pairs.
    std::vector<std::pair<uint32_t, std::string>> messages;
  };
  constexpr uint32_t kQuery = 0xFFFFFF10u;
  const HislipConfig plain;  // named, as in RefusalsAtInitialization
  HislipConfig split;
  split.split_reply = 1;
  HislipConfig stale;
  stale.stale_reply = true;
  HislipConfig silent;
  silent.no_reply = true;
  const Case cases[] = {
      {"none", plain, {{kQuery, "1\n"}}},
      {"split", split, {{kQuery, "1"}, {kQuery, "\n"}}},
      {"stale first", stale, {{kQuery - 2, "-1,\"Stale reply\"\n"}, {kQuery, "1\n"}}},
      {"no reply", silent, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Box box(c.config);
    box.open(1);
    const HislipOutcome outcome = box.on(Box::sync(1), make(hislip::kDataEnd, 0, kQuery, "*OPC?"));
    std::vector<std::pair<uint32_t, std::string>> got;
    for (const Message& m : Box::to(outcome, Box::sync(1))) {
      if (!got.empty() && m.parameter == got.back().first && c.config.split_reply == 0) {
        got.back().second += text(m);
      } else {
        got.emplace_back(m.parameter, text(m));
      }
    }
    EXPECT_EQ(got, c.messages);
  }
}

TEST(HislipReplies, DelayedReplyHoldsTheSynchronousChannelAndGoesAtItsTime) {
  HislipConfig config;
  config.reply_delay_ms = 600;
  Box box(config);
  box.open(1);
  HislipOutcome outcome = box.on(Box::sync(1), make(hislip::kDataEnd, 0, 0xFFFFFF00u, "*OPC?"));
  EXPECT_TRUE(outcome.sends.empty());
  ASSERT_EQ(outcome.later.size(), 1u);
  EXPECT_EQ(outcome.later[0].delay_ms, 600u);
  EXPECT_EQ(outcome.later[0].paused, Box::sync(1));
  const HislipOutcome later = box.drain(outcome.later[0].run());
  EXPECT_EQ(Box::reply(later, Box::sync(1)), "1\n");
  // Once only: run again, it does not send the next query's reply.
  HislipOutcome next = box.on(Box::sync(1), make(hislip::kDataEnd, 0, 0xFFFFFF02u, "*OPC?"));
  ASSERT_EQ(next.later.size(), 1u);
  EXPECT_TRUE(box.drain(outcome.later[0].run()).sends.empty());
  const std::vector<Message> answer = Box::to(box.drain(next.later[0].run()), Box::sync(1));
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(text(answer[0]), "1\n");
  EXPECT_EQ(answer[0].parameter, 0xFFFFFF02u);
}

// Each Data message stays within the announced maximum; the message they
// make up is bounded by the input buffer, as on the VXI-11 side.
TEST(HislipMessages, OverlongMessageIsDiscardedUpToItsEnd) {
  constexpr size_t kMax = MessageInput::kMaxMessageSize;
  constexpr size_t kPiece = kMax - hislip::kHeaderSize;
  Box box;
  box.open(1);
  // A message that fills the buffer exactly is still taken.
  const std::string full = "*OPC?" + std::string(kPiece - 5, ' ');
  EXPECT_TRUE(box.on(Box::sync(1), make(hislip::kData, 0, 0xFFFFFF00u, full)).sends.empty());
  EXPECT_EQ(Box::reply(box.on(Box::sync(1), make(hislip::kDataEnd, 0, 0xFFFFFF02u,
                                                 std::string(hislip::kHeaderSize, ' '))),
                       Box::sync(1)),
            "1\n");
  ASSERT_EQ(box.log().lines.size(), 1u);
  EXPECT_EQ(box.log().lines[0].size(), kMax);

  // One byte more, and everything up to the DataEnd is thrown away.
  EXPECT_TRUE(box.on(Box::sync(1), make(hislip::kData, 0, 0xFFFFFF04u, std::string(kPiece, 'A')))
                  .sends.empty());
  EXPECT_TRUE(box.on(Box::sync(1), make(hislip::kData, 0, 0xFFFFFF06u,
                                        std::string(hislip::kHeaderSize + 1, 'B')))
                  .sends.empty());
  EXPECT_TRUE(box.on(Box::sync(1), make(hislip::kDataEnd, 0, 0xFFFFFF08u, "*IDN?")).sends.empty())
      << "still the overlong message";
  EXPECT_FALSE(box.instrument().has_response());
  ASSERT_EQ(box.instrument().error_queue().size(), 1u);
  EXPECT_EQ(box.instrument().error_queue().front().code, kTooMuchData.code);
  EXPECT_EQ(box.log().lines.size(), 1u) << "nothing of it was logged";

  EXPECT_EQ(Box::reply(box.on(Box::sync(1), make(hislip::kDataEnd, 0, 0xFFFFFF0Au, "*OPC?")),
                       Box::sync(1)),
            "1\n");
  EXPECT_EQ(box.log().lines.back(), "*OPC?");
}

TEST(HislipReplies, DropAfterLogsTheMessageAndEndsTheSessionWithoutExecutingIt) {
  HislipConfig config;
  config.drop_after = 2;
  Box box(config);
  box.open(1);
  EXPECT_EQ(Box::reply(box.on(Box::sync(1), make(hislip::kDataEnd, 0, 1, "*OPC?")), Box::sync(1)),
            "1\n");
  const HislipOutcome dropped = box.on(Box::sync(1), make(hislip::kDataEnd, 0, 3, "*OPC"));
  EXPECT_TRUE(dropped.sends.empty());
  EXPECT_EQ(dropped.closes, (std::vector<uint64_t>{Box::sync(1), Box::async(1)}));
  EXPECT_EQ(box.log().lines, (std::vector<std::string>{"*OPC?", "*OPC"}));
  EXPECT_EQ(box.instrument().event_status(), 0) << "*OPC was not executed";
  EXPECT_EQ(box.service().session_count(), 0u);
}

TEST(HislipModes, OverlappedPreferredThenWhateverTheClientAsks) {
  HislipConfig config;
  config.prefer_overlapped = true;
  Box box(config);
  const HislipOutcome initialized = box.on(1, make(hislip::kInitialize, 0, 0, "hislip0"));
  EXPECT_EQ(decoded(initialized.sends.at(0)).control, hislip::kOverlapped);
  const uint16_t id = hislip::lower_half(decoded(initialized.sends.at(0)).parameter);
  box.on(2, make(hislip::kAsyncInitialize, 0, id));

  // Overlapped: replies numbered by the server, one id per message.
  for (uint32_t expected : {0xFFFFFF00u, 0xFFFFFF02u}) {
    const std::vector<Message> reply =
        Box::to(box.on(1, make(hislip::kDataEnd, 0, 0x1234u, "*OPC?")), 1);
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_EQ(reply[0].parameter, expected);
  }

  // A device clear proposes overlapped; the client asks for synchronized.
  const HislipOutcome cleared = box.on(2, make(hislip::kAsyncDeviceClear));
  EXPECT_EQ(Box::to(cleared, 2).at(0).type, hislip::kAsyncDeviceClearAcknowledge);
  EXPECT_EQ(Box::to(cleared, 2).at(0).control, hislip::kOverlapped);
  // Until DeviceClearComplete the synchronous channel's input is dropped.
  EXPECT_TRUE(box.on(1, make(hislip::kDataEnd, 0, 0x1236u, "*OPC?")).sends.empty());
  const std::vector<Message> acknowledged =
      Box::to(box.on(1, make(hislip::kDeviceClearComplete, 0)), 1);
  ASSERT_EQ(acknowledged.size(), 1u);
  EXPECT_EQ(acknowledged[0].type, hislip::kDeviceClearAcknowledge);
  EXPECT_EQ(acknowledged[0].control, 0) << "synchronized, as asked";
  const std::vector<Message> reply =
      Box::to(box.on(1, make(hislip::kDataEnd, 0, 0xFFFFFF00u, "*OPC?")), 1);
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_EQ(reply[0].parameter, 0xFFFFFF00u);
  EXPECT_EQ(box.log().lines, (std::vector<std::string>{"*OPC?", "*OPC?", "*OPC?"}));
}

TEST(HislipStatus, StatusByteWithMessageAvailable) {
  InstrumentConfig one_error;
  one_error.preloaded_errors = 1;
  Box box({}, one_error);
  box.open(1);
  const auto status = [&box](uint8_t control, uint32_t id) {
    const std::vector<Message> answer =
        Box::to(box.on(Box::async(1), make(hislip::kAsyncStatusQuery, control, id)), Box::async(1));
    EXPECT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer.at(0).type, hislip::kAsyncStatusResponse);
    return answer.at(0).control;
  };
  constexpr uint8_t kErrorQueue = Instrument::kStbErrorQueue;
  constexpr uint8_t kMav = 0x10;
  EXPECT_EQ(status(0, hislip::kMessageIdBeforeFirst), kErrorQueue);
  box.on(Box::sync(1), make(hislip::kDataEnd, 0, 0xFFFFFF00u, "*OPC?"));
  EXPECT_EQ(status(0, 0xFFFFFF00u), kErrorQueue | kMav);
  // A query that names an older message overtook the newest one: no MAV.
  EXPECT_EQ(status(0, hislip::kMessageIdBeforeFirst), kErrorQueue);
  // The client took the reply.
  EXPECT_EQ(status(hislip::kRmtDelivered, 0xFFFFFF00u), kErrorQueue);
  EXPECT_EQ(status(0, 0xFFFFFF00u), kErrorQueue);

  // With message available enabled for service requests, the session's MAV
  // sets the summary bit, and only while it is set.
  constexpr uint8_t kMss = Instrument::kStbMasterSummary;
  box.on(Box::sync(1), make(hislip::kDataEnd, 0, 0xFFFFFF02u, "*SRE 16"));
  EXPECT_EQ(status(0, 0xFFFFFF02u), kErrorQueue);
  box.on(Box::sync(1), make(hislip::kDataEnd, 0, 0xFFFFFF04u, "*OPC?"));
  EXPECT_EQ(status(0, 0xFFFFFF04u), kErrorQueue | kMav | kMss);
  EXPECT_EQ(status(hislip::kRmtDelivered, 0xFFFFFF04u), kErrorQueue);
}

TEST(HislipDeviceClear, DropsTheDelayedReplyAndWhatFollowsUntilComplete) {
  HislipConfig config;
  config.reply_delay_ms = 1000;
  Box box(config);
  box.open(1);
  const HislipOutcome query = box.on(Box::sync(1), make(hislip::kDataEnd, 0, 0xFFFFFF00u, "*OPC?"));
  ASSERT_EQ(query.later.size(), 1u);
  const HislipOutcome cleared = box.on(Box::async(1), make(hislip::kAsyncDeviceClear));
  EXPECT_EQ(cleared.cancel, std::vector<uint64_t>{query.later[0].token});
  EXPECT_EQ(cleared.resume, std::vector<uint64_t>{Box::sync(1)});
  EXPECT_FALSE(box.instrument().has_response());
  EXPECT_TRUE(box.drain(query.later[0].run()).sends.empty());
  EXPECT_TRUE(box.on(Box::sync(1), make(hislip::kDataEnd, 0, 0xFFFFFF02u, "*OPC")).sends.empty());
  const std::vector<Message> acknowledged =
      Box::to(box.on(Box::sync(1), make(hislip::kDeviceClearComplete)), Box::sync(1));
  ASSERT_EQ(acknowledged.size(), 1u);
  EXPECT_EQ(acknowledged[0].type, hislip::kDeviceClearAcknowledge);
  EXPECT_EQ(box.log().lines, std::vector<std::string>{"*OPC?"}) << "*OPC was dropped";
  // The cleared reply's timer, should it still run, leaves the next
  // query's reply to that query's own.
  HislipOutcome next = box.on(Box::sync(1), make(hislip::kDataEnd, 0, 0xFFFFFF00u, "*OPC?"));
  ASSERT_EQ(next.later.size(), 1u);
  EXPECT_TRUE(box.drain(query.later[0].run()).sends.empty());
  EXPECT_EQ(Box::reply(box.drain(next.later[0].run()), Box::sync(1)), "1\n");
}

TEST(HislipLocks, ExclusiveLockKeepsOthersWaitingUntilReleased) {
  Box box;
  box.open(1);
  box.open(2);
  const auto lock_response = [](const HislipOutcome& outcome, uint64_t connection) {
    const std::vector<Message> messages = Box::to(outcome, connection);
    return messages.size() == 1 && messages[0].type == hislip::kAsyncLockResponse
               ? static_cast<int>(messages[0].control)
               : -1;
  };
  EXPECT_EQ(lock_response(box.on(Box::async(1), make(hislip::kAsyncLock, hislip::kLockRequest, 0)),
                          Box::async(1)),
            hislip::kLockSuccess);
  // Asking again is an error; another session without patience fails at once.
  EXPECT_EQ(lock_response(box.on(Box::async(1), make(hislip::kAsyncLock, hislip::kLockRequest, 0)),
                          Box::async(1)),
            hislip::kLockError);
  EXPECT_EQ(lock_response(box.on(Box::async(2), make(hislip::kAsyncLock, hislip::kLockRequest, 0)),
                          Box::async(2)),
            hislip::kLockFailure);

  // The other session's messages wait in its input buffer.
  const HislipOutcome held = box.on(Box::sync(2), make(hislip::kDataEnd, 0, 0xFFFFFF00u, "*OPC?"));
  EXPECT_TRUE(held.defer);
  EXPECT_TRUE(held.sends.empty());
  const std::vector<Message> info =
      Box::to(box.on(Box::async(2), make(hislip::kAsyncLockInfo)), Box::async(2));
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].control, 1);
  EXPECT_EQ(info[0].parameter, 1u);

  // A patient request waits; its timer fails it unless the lock comes free.
  HislipOutcome waiting =
      box.on(Box::async(2), make(hislip::kAsyncLock, hislip::kLockRequest, 5000));
  EXPECT_TRUE(waiting.sends.empty());
  ASSERT_EQ(waiting.later.size(), 1u);
  EXPECT_EQ(waiting.later[0].delay_ms, 5000u);
  const HislipOutcome released =
      box.on(Box::async(1), make(hislip::kAsyncLock, hislip::kLockRelease, 0xFFFFFEFEu));
  EXPECT_EQ(lock_response(released, Box::async(1)), hislip::kLockSuccess);
  EXPECT_EQ(lock_response(released, Box::async(2)), hislip::kLockSuccess)
      << "granted to the waiter";
  EXPECT_EQ(released.cancel, std::vector<uint64_t>{waiting.later[0].token});
  EXPECT_TRUE(waiting.later[0].run().sends.empty());
  // Now session 1 waits, and session 2 goes on.
  EXPECT_TRUE(box.on(Box::sync(1), make(hislip::kDataEnd, 0, 0xFFFFFF00u, "*OPC?")).defer);
  // Closing session 2 releases its lock: session 1 may go on.
  const HislipOutcome closed = box.service().connection_closed(Box::sync(2));
  EXPECT_EQ(closed.closes, (std::vector<uint64_t>{Box::sync(2), Box::async(2)}));
  EXPECT_EQ(closed.resume, std::vector<uint64_t>{Box::sync(1)});
  EXPECT_FALSE(box.on(Box::sync(1), make(hislip::kDataEnd, 0, 0xFFFFFF00u, "*OPC?")).defer);

  // A wait that runs out fails.
  box.open(3);
  box.on(Box::async(1), make(hislip::kAsyncLock, hislip::kLockRequest, 0));
  HislipOutcome timed = box.on(Box::async(3), make(hislip::kAsyncLock, hislip::kLockRequest, 100));
  ASSERT_EQ(timed.later.size(), 1u);
  EXPECT_EQ(lock_response(timed.later[0].run(), Box::async(3)), hislip::kLockFailure);
}

TEST(HislipErrors, WhatCannotBeUsedIsAnsweredOnItsOwnChannel) {
  HislipConfig config;
  config.max_message_size = hislip::kHeaderSize + 8;
  Box box(config);
  box.open(1);
  struct Case {
    const char* name;
    uint64_t connection;
    Message message;
    uint8_t error;
  };
  const Case cases[] = {
      {"reserved type, synchronous", Box::sync(1), make(60), hislip::kErrorUnrecognizedMessageType},
      {"reserved type, asynchronous", Box::async(1), make(100),
       hislip::kErrorUnrecognizedMessageType},
      {"vendor specific", Box::async(1), make(200, 1, 2, "x"),
       hislip::kErrorUnrecognizedVendorMessage},
      {"asynchronous type on the synchronous channel", Box::sync(1),
       make(hislip::kAsyncStatusQuery), hislip::kErrorUnrecognizedMessageType},
      {"over the maximum", Box::sync(1), make(hislip::kDataEnd, 0, 1, "123456789"),
       hislip::kErrorMessageTooLarge},
      {"unknown remote/local request", Box::async(1), make(hislip::kAsyncRemoteLocalControl, 7),
       hislip::kErrorUnrecognizedControlCode},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HislipOutcome outcome = box.on(c.connection, c.message);
    ASSERT_EQ(outcome.sends.size(), 1u);
    EXPECT_EQ(outcome.sends[0].connection, c.connection);
    EXPECT_EQ(decoded(outcome.sends[0]).type, hislip::kError);
    EXPECT_EQ(decoded(outcome.sends[0]).control, c.error);
    EXPECT_TRUE(outcome.closes.empty());
  }
  EXPECT_EQ(decoded(box.service().handle_too_large(Box::sync(1)).sends.at(0)).control,
            hislip::kErrorMessageTooLarge);
  EXPECT_TRUE(box.log().lines.empty());

  // A broken header ends the session, with a FatalError on both channels.
  const HislipOutcome broken = box.service().handle_bad_header(Box::sync(1));
  ASSERT_EQ(broken.sends.size(), 2u);
  for (const HislipSend& send : broken.sends) {
    EXPECT_EQ(decoded(send).type, hislip::kFatalError);
    EXPECT_EQ(decoded(send).control, hislip::kFatalBadHeader);
  }
  EXPECT_EQ(broken.closes, (std::vector<uint64_t>{Box::sync(1), Box::async(1)}));
  EXPECT_EQ(box.service().session_count(), 0u);
}

}  // namespace
}  // namespace sim
