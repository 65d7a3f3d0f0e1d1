// The echo instrument of pyvisa's instrument-assisted tests, driven
// directly: messages in, the answer out, the slow answer and the service
// request it raises; and the raw socket's side, bytes in, bytes out.
#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "sim/echo_dialogue.h"
#include "sim/instrument.h"
#include "sim/socket_service.h"

namespace sim {
namespace {

constexpr char kPlqIdentity[] = "Kelvane,PLQ-40,100042,2.1";

Instrument EchoInstrument() {
  InstrumentConfig config;
  config.echo = true;
  return Instrument(config);
}

std::string read_all(Instrument& instrument) {
  std::string text;
  while (instrument.has_response()) text += instrument.read(1000, std::nullopt).data;
  return text;
}

std::vector<int> error_codes(const Instrument& instrument) {
  std::vector<int> codes;
  for (const ErrorEntry& entry : instrument.error_queue()) codes.push_back(entry.code);
  return codes;
}

struct EchoCase {
  const char* name;
  // Complete messages, each as END ends it.
  std::vector<std::string> messages;
  // Everything read after the last message.
  std::string answer;
  std::vector<int> errors;
};

class Echo : public ::testing::TestWithParam<EchoCase> {};

TEST_P(Echo, AnswersTheDataAsItCame) {
  const EchoCase& c = GetParam();
  Instrument instrument = EchoInstrument();
  for (const std::string& message : c.messages) instrument.receive(message);
  EXPECT_EQ(read_all(instrument), c.answer);
  EXPECT_EQ(error_codes(instrument), c.errors);
}

const std::string kBinaryBlock = std::string("#216\x01\x00\x02\x00\x00\r\x03\x00\x04\x00", 15) +
                                 std::string("\x05\x00\x06\x00\x07\x00\r\n", 8);

INSTANTIATE_TEST_SUITE_P(
    Dialogues, Echo,
    ::testing::Values(
        EchoCase{"data_with_its_newline", {"RECEIVE\n", "test\n", "SEND\n"}, "test\n", {}},
        EchoCase{"messages_joined", {"RECEIVE\n", "test\r\r", "\n", "SEND\n"}, "test\r\r\n", {}},
        EchoCase{"carriage_returns_kept", {"RECEIVE\n", "te\rst\r\n", "SEND\n"}, "te\rst\r\n", {}},
        EchoCase{"binary_block", {"RECEIVE\n", kBinaryBlock, "SEND\n"}, kBinaryBlock, {}},
        EchoCase{"one_message_of_lines", {"RECEIVE\ntest\n\nSEND\n"}, "test\n\n", {}},
        EchoCase{"end_ends_a_line", {"RECEIVE", "1;2;3", "SEND"}, "1;2;3", {}},
        EchoCase{"words_in_any_case_and_white_space",
                 {"receive\r\n", "x\n", " Send \r\n"},
                 "x\n",
                 {}},
        EchoCase{"receive_starts_afresh", {"RECEIVE\n", "a\n", "RECEIVE\n", "b\n", "SEND\n"},
                 "b\n", {}},
        EchoCase{"nothing_received_nothing_to_read", {"RECEIVE\n", "SEND\n"}, "", {}},
        EchoCase{"other_lines_for_the_scpi_instrument",
                 {"*IDN?\n"},
                 std::string(kPlqIdentity) + "\n",
                 {}},
        EchoCase{"send_without_receive_is_scpi", {"SEND\n"}, "", {-113}},
        EchoCase{"an_unread_answer_is_thrown_away",
                 {"RECEIVE\n", "a\n", "SEND\n", "RECEIVE\n", "b\n", "SEND\n"},
                 "b\n",
                 {-410}},
        EchoCase{"a_query_after_an_unread_answer",
                 {"RECEIVE\n", "a\n", "SEND\n", "*OPC?\n"},
                 "1\n",
                 {-410}}),
    [](const ::testing::TestParamInfo<EchoCase>& info) { return info.param.name; });

TEST(EchoSlowAnswer, ComesWhenReleasedAndRequestsService) {
  Instrument instrument = EchoInstrument();
  for (const char* message : {"RCVSLOWSRQ\n", "1\n", "SENDSLOWSRQ\n"}) instrument.receive(message);
  EXPECT_FALSE(instrument.has_response());
  const std::optional<SlowAnswer> slow = instrument.take_slow_answer();
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->delay_ms, EchoDialogue::kSlowAnswerDelayMs);
  EXPECT_FALSE(instrument.take_slow_answer()) << "scheduled once";
  EXPECT_FALSE(instrument.take_service_request());

  instrument.release_slow_answer(slow->ticket);
  // Message available is enabled at power-on: MSS rises, service is
  // requested once.
  EXPECT_EQ(instrument.service_request_enable(), Instrument::kStbMessageAvailable);
  EXPECT_EQ(instrument.status_byte(),
            Instrument::kStbMessageAvailable | Instrument::kStbMasterSummary);
  EXPECT_TRUE(instrument.take_service_request());
  EXPECT_FALSE(instrument.take_service_request());
  EXPECT_EQ(read_all(instrument), "1\n");
  EXPECT_TRUE(instrument.error_queue().empty());
}

TEST(EchoSlowAnswer, DeviceClearOrANewerOneCancelsIt) {
  Instrument instrument = EchoInstrument();
  instrument.receive("RCVSLOWSRQ\nold\nSENDSLOWSRQ\n");
  const std::optional<SlowAnswer> old_answer = instrument.take_slow_answer();
  ASSERT_TRUE(old_answer);
  instrument.receive("RCVSLOWSRQ\nnew\nSENDSLOWSRQ\n");
  const std::optional<SlowAnswer> new_answer = instrument.take_slow_answer();
  ASSERT_TRUE(new_answer);
  instrument.release_slow_answer(old_answer->ticket);
  EXPECT_FALSE(instrument.has_response()) << "the newer one replaced it";
  instrument.release_slow_answer(new_answer->ticket);
  EXPECT_TRUE(instrument.take_service_request());
  EXPECT_EQ(read_all(instrument), "new\n");

  // A device clear drops the answer not yet given and the data gathered.
  instrument.receive("RCVSLOWSRQ\n1\nSENDSLOWSRQ\nRECEIVE\nkept?\n");
  const std::optional<SlowAnswer> cleared = instrument.take_slow_answer();
  ASSERT_TRUE(cleared);
  instrument.clear_output();
  instrument.release_slow_answer(cleared->ticket);
  EXPECT_FALSE(instrument.has_response());
  EXPECT_FALSE(instrument.take_service_request());
  instrument.receive("SEND\n");
  EXPECT_FALSE(instrument.has_response());
  EXPECT_EQ(error_codes(instrument), std::vector<int>{-113}) << "SEND after the clear is SCPI";
}

TEST(EchoSlowAnswer, NoServiceRequestUnlessEnabled) {
  Instrument instrument = EchoInstrument();
  instrument.receive("*SRE 0\nRCVSLOWSRQ\n1\nSENDSLOWSRQ\n");
  const std::optional<SlowAnswer> slow = instrument.take_slow_answer();
  ASSERT_TRUE(slow);
  instrument.release_slow_answer(slow->ticket);
  EXPECT_TRUE(instrument.has_response());
  EXPECT_FALSE(instrument.take_service_request());
}

TEST(Echo, DataBeyondItsBoundIsDroppedAndReported) {
  Instrument instrument = EchoInstrument();
  const std::string half(EchoDialogue::kMaxData / 2, 'x');
  instrument.receive("RECEIVE\n");
  instrument.receive(half);
  instrument.receive(half);
  instrument.receive("dropped");
  instrument.receive("SEND\n");
  EXPECT_EQ(read_all(instrument), half + half);
  EXPECT_EQ(error_codes(instrument), std::vector<int>{-223});
}

TEST(ServiceRequest, RaisedEachTimeTheSummaryRises) {
  Instrument instrument{InstrumentConfig{}};
  instrument.receive("*OPC?");
  EXPECT_FALSE(instrument.take_service_request()) << "nothing enabled at power-on";
  read_all(instrument);
  instrument.receive("*SRE 20");
  EXPECT_FALSE(instrument.take_service_request());
  instrument.receive("BOGUS");
  EXPECT_TRUE(instrument.take_service_request()) << "the error queue, now enabled";
  EXPECT_FALSE(instrument.take_service_request()) << "once per request";
  instrument.receive("BOGUS");
  EXPECT_FALSE(instrument.take_service_request()) << "MSS was set already: no new reason";
  instrument.receive("*CLS");
  instrument.receive("*OPC?");
  EXPECT_TRUE(instrument.take_service_request()) << "message available, after MSS fell";
}

std::string text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

SocketOutcome feed(SocketService& service, uint64_t connection, const std::string& bytes) {
  return service.receive(connection, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// Feeds bytes, then takes every answer they queued, as the connection's
// pump does when the socket has room.
std::string answers(SocketService& service, uint64_t connection, const std::string& bytes) {
  const SocketOutcome outcome = feed(service, connection, bytes);
  std::vector<uint8_t> out = outcome.send;
  while (service.take_output(connection, 1000, out) != 0) {
  }
  return text(out);
}

TEST(SocketService, EachLineIsAMessageAnsweredAtOnce) {
  Instrument instrument = EchoInstrument();
  SocketService service(instrument, nullptr);
  EXPECT_EQ(answers(service, 1, "*IDN?\n*OPC?\n"),
            std::string(kPlqIdentity) + "\n1\n")
      << "each answer goes before the next line can throw it away";
  EXPECT_TRUE(feed(service, 1, "RECEIVE\nte").send.empty());
  EXPECT_TRUE(feed(service, 2, "*OPC?").send.empty()) << "a line of its own per connection";
  EXPECT_EQ(answers(service, 1, "st\r\nSEND\n"), "test\r\n");
  EXPECT_EQ(answers(service, 2, "\n"), "1\n");
  service.connection_closed(2);
  EXPECT_EQ(service.connection_count(), 1u);
}

TEST(SocketService, SlowAnswerComesLater) {
  Instrument instrument = EchoInstrument();
  SocketService service(instrument, nullptr);
  SocketOutcome asked = feed(service, 1, "RCVSLOWSRQ\n1\nSENDSLOWSRQ\n");
  EXPECT_TRUE(asked.send.empty());
  ASSERT_EQ(asked.later.size(), 1u);
  EXPECT_EQ(asked.later[0].delay_ms, EchoDialogue::kSlowAnswerDelayMs);
  EXPECT_EQ(text(asked.later[0].run().send), "1\n");
}

TEST(SocketService, AnOverlongLineIsDroppedUpToItsNewline) {
  Instrument instrument{InstrumentConfig{}};
  SocketService service(instrument, nullptr);
  const std::string overlong(MessageInput::kMaxMessageSize + 1, 'x');
  EXPECT_TRUE(feed(service, 1, overlong).send.empty());
  EXPECT_TRUE(feed(service, 1, "still the same line\n").send.empty());
  EXPECT_EQ(answers(service, 1, "*OPC?\n"), "1\n");
  EXPECT_EQ(error_codes(instrument), std::vector<int>{-223});
}

// A block answer is made as the connection takes it, never whole.
TEST(SocketService, ABlockIsMadeAsItIsTaken) {
  constexpr size_t kSize = 10u << 20;
  constexpr size_t kBudget = 256u << 10;
  Instrument instrument{InstrumentConfig{}};
  SocketService service(instrument, nullptr);
  ASSERT_TRUE(feed(service, 1, "TEST:BLOC? " + std::to_string(kSize) + "\n").answered);
  EXPECT_TRUE(service.has_output(1));
  EXPECT_LT(service.buffered(1), 64u) << "the data are not held";
  std::vector<uint8_t> out;
  size_t taken = 0;
  size_t largest = 0;
  for (size_t part = 0; (part = service.take_output(1, kBudget, out)) != 0;) {
    taken += part;
    largest = std::max(largest, part);
  }
  EXPECT_LE(largest, kBudget);
  const std::string header = "#8" + std::to_string(kSize);
  ASSERT_EQ(taken, header.size() + kSize + 1);
  EXPECT_EQ(text(out).substr(0, header.size()), header);
  EXPECT_EQ(out.back(), '\n');
  size_t wrong = 0;
  for (size_t i = 0; i < kSize; ++i) wrong += out[header.size() + i] != Response::block_byte(i);
  EXPECT_EQ(wrong, 0u);
  EXPECT_FALSE(service.has_output(1));
}

}  // namespace
}  // namespace sim
