// The instrument model driven directly: messages in, response bytes, error
// queue and event status out.
#include "sim/instrument.h"

#include <gtest/gtest.h>

#include <deque>
#include <set>
#include <string>
#include <vector>

namespace sim {
namespace {

// The identity `*IDN?` returns for the default family, per the family table further down.
constexpr char kPlqIdentity[] = "Kelvane,PLQ-40,100042,2.1";

// A `SetupStore` that knows a fixed set of names and records every name it is asked about.
class FakeStore : public SetupStore {
 public:
  explicit FakeStore(std::set<std::string> files) : files_(std::move(files)) {}
  // `asked_` grows on every lookup, including repeated ones. It is mutable because `contains` is
  // const.
  bool contains(const std::string& file_name) const override {
    asked_.push_back(file_name);
    return files_.count(file_name) != 0;
  }
  mutable std::vector<std::string> asked_;

 private:
  std::set<std::string> files_;
};

// Takes 1000-byte chunks with no terminating character until nothing is left, so the result is
// everything queued, in order.
std::string read_all(Instrument& instrument) {
  std::string text;
  while (instrument.has_response()) text += instrument.read(1000, std::nullopt).data;
  return text;
}

// Reads the codes without removing them, from the front of the queue (oldest) to the back.
std::vector<int> error_codes(const Instrument& instrument) {
  std::vector<int> codes;
  for (const ErrorEntry& entry : instrument.error_queue()) codes.push_back(entry.code);
  return codes;
}

// One scripted exchange. `name` becomes the test's name suffix through each suite's lambda.
// `errors` is what remains in the error queue at the end.
struct DialogueCase {
  const char* name;
  std::vector<std::string> messages;
  // Everything read after the last message.
  std::string response;
  std::vector<int> errors;
  // The event status register after the last message, as the `event_status()` accessor reports it.
  uint8_t event_status;
};

class Dialogue : public ::testing::TestWithParam<DialogueCase> {};

TEST_P(Dialogue, ProducesResponseErrorsAndEventStatus) {
  const DialogueCase& c = GetParam();
  // The store knows only `Demo.dfl`, so loads of any other name fail with -256.
  const FakeStore store({"Demo.dfl"});
  InstrumentConfig config;
  config.store = &store;
  Instrument instrument(config);
  // Each string is a separate `receive` call. A later call can interrupt a response still unread,
  // as `newline_ends_a_message` and `mav_gone_with_an_interrupted_response` show.
  for (const std::string& message : c.messages) instrument.receive(message);
  EXPECT_EQ(read_all(instrument), c.response);
  EXPECT_EQ(error_codes(instrument), c.errors);
  EXPECT_EQ(instrument.event_status(), c.event_status);
}

// A single `*IDN?` answers the identity followed by one newline.
const std::string kId = std::string(kPlqIdentity) + "\n";

// Case-insensitive header matching. Each node takes exactly its short form (SYST) or its long form
// (SYSTEM); SYSTE and SYSTEMS both give -113, as does a query form of a command or the reverse.
// Malformed header text gives -102. Every failing case here also sets 32 in the event status.
// Empty or blank messages produce nothing.
INSTANTIATE_TEST_SUITE_P(
    Headers, Dialogue,
    ::testing::Values(
        DialogueCase{"common", {"*IDN?"}, kId, {}, 0},
        DialogueCase{"common_lower_case", {"*idn?"}, kId, {}, 0},
        DialogueCase{"trailing_newline", {"*IDN?\n"}, kId, {}, 0},
        DialogueCase{"white_space_around", {"  *IDN? \r\n"}, kId, {}, 0},
        DialogueCase{"short_form", {"SYST:ERR?"}, "0,\"No error\"\n", {}, 0},
        DialogueCase{"long_form_mixed_case", {"system:Error:NEXT?"}, "0,\"No error\"\n", {}, 0},
        DialogueCase{"leading_colon", {":SYSTEM:ERROR?"}, "0,\"No error\"\n", {}, 0},
        DialogueCase{"neither_short_nor_long", {"SYSTE:ERR?"}, "", {-113}, 32},
        DialogueCase{"long_form_too_long", {"SYSTEMS:ERR?"}, "", {-113}, 32},
        DialogueCase{"query_form_of_a_command", {"*CLS?"}, "", {-113}, 32},
        DialogueCase{"command_form_of_a_query", {"SYST:ERR"}, "", {-113}, 32},
        DialogueCase{"unknown", {"FREQ 1e9"}, "", {-113}, 32},
        DialogueCase{"bad_character_in_header", {"SYST:ERR?x"}, "", {-102}, 32},
        DialogueCase{"empty_node", {"SYST::ERR?"}, "", {-102}, 32},
        DialogueCase{"lone_star", {"*"}, "", {-102}, 32},
        DialogueCase{"parameter_not_allowed", {"*IDN? 1"}, "", {-108}, 32},
        DialogueCase{"empty_message_is_nothing", {"", "\n", " "}, "", {}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Semicolons split one message into units. Responses are joined with ';' and ended by one newline.
// A unit without a leading colon resolves relative to the previous header's path, so ERR:ALL?
// after SYST:ERR? means SYST:ERR:ALL?. A failing unit does not stop the rest. In
// `newline_ends_a_message` the newline ends the *OPC? message, so *IDN? interrupts its unread
// answer: -410 and event status 4.
INSTANTIATE_TEST_SUITE_P(
    Units, Dialogue,
    ::testing::Values(
        DialogueCase{
            "responses_joined", {"*IDN?;*OPC?"}, std::string(kPlqIdentity) + ";1\n", {}, 0},
        DialogueCase{"empty_units_skipped", {";*OPC?;;"}, "1\n", {}, 0},
        DialogueCase{"relative_to_previous_header",
                     {"SYST:ERR?;ERR:ALL?"},
                     "0,\"No error\";0,\"No error\"\n",
                     {},
                     0},
        DialogueCase{
            "each_unit_may_restart_at_root", {"MMEM:SEL:ALL;MMEM:SEL:ALL;*OPC?"}, "1\n", {}, 0},
        DialogueCase{"absolute_after_semicolon",
                     {"SYST:ERR?;:SYST:ERR?"},
                     "0,\"No error\";0,\"No error\"\n",
                     {},
                     0},
        DialogueCase{"error_does_not_stop_the_rest", {"BOGUS;*OPC?"}, "1\n", {-113}, 32},
        // The error response already sits in the output queue when *STB?
        // runs: MAV (16) beside ESB (32).
        DialogueCase{
            "errors_in_order", {"BOGUS;SYST:ERR?;*STB?"}, "-113,\"Undefined header\";48\n", {}, 32},
        DialogueCase{"newline_ends_a_message", {"*OPC?\n*IDN?"}, kId, {-410}, 4},
        DialogueCase{"semicolon_inside_quotes", {"DISP:MENU:KEY:SEL 'a;b';*OPC?"}, "1\n", {}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// *STB? 36 is 32 (event summary) plus 4 (error queue not empty). *ESR? returns the register and
// clears it, so the second read gives 0. *CLS empties both the error queue and the register.
// SYST:ERR:ALL? returns every entry comma-joined and empties the queue. SYST:ERR? returns only the
// oldest entry.
INSTANTIATE_TEST_SUITE_P(
    Status, Dialogue,
    ::testing::Values(
        DialogueCase{"stb_clear", {"*STB?"}, "0\n", {}, 0},
        DialogueCase{"stb_error_queue_and_event_status", {"BOGUS", "*STB?"}, "36\n", {-113}, 32},
        DialogueCase{"esr_reads_and_clears", {"BOGUS", "*ESR?;*ESR?"}, "32;0\n", {-113}, 0},
        DialogueCase{"cls_clears_queue_and_register", {"BOGUS", "*CLS", "*STB?"}, "0\n", {}, 0},
        DialogueCase{"opc_sets_operation_complete", {"*OPC", "*ESR?"}, "1\n", {}, 0},
        DialogueCase{"err_all_empties_queue",
                     {"BOGUS;*IDN? 1", "SYST:ERR:ALL?"},
                     "-113,\"Undefined header\",-108,\"Parameter not allowed\"\n",
                     {},
                     32},
        DialogueCase{"err_oldest_first",
                     {"BOGUS;*IDN? 1", "SYST:ERR?"},
                     "-113,\"Undefined header\"\n",
                     {-108},
                     32}),
    [](const auto& info) { return std::string(info.param.name); });

// The IEEE 488.2 status model: MAV, the enable registers and the summary
// bits they make.
INSTANTIATE_TEST_SUITE_P(
    StatusModel, Dialogue,
    ::testing::Values(
        // Its own response is not queued yet when *STB? runs.
        DialogueCase{"stb_alone_shows_no_mav", {"*STB?"}, "0\n", {}, 0},
        DialogueCase{"mav_from_an_earlier_unit", {"*OPC?;*STB?"}, "1;16\n", {}, 0},
        DialogueCase{
            "mav_gone_with_an_interrupted_response", {"*IDN?", "*STB?"}, "36\n", {-410}, 4},
        DialogueCase{"ese_at_power_on_enables_every_event", {"*ESE?"}, "255\n", {}, 0},
        DialogueCase{"ese_masks_esb", {"*ESE 16", "BOGUS", "*STB?"}, "4\n", {-113}, 32},
        DialogueCase{"ese_passes_its_bits", {"*ESE 32", "BOGUS", "*STB?"}, "36\n", {-113}, 32},
        DialogueCase{"ese_rounds_its_value", {"*ESE 2.06E1;*ESE?"}, "21\n", {}, 0},
        DialogueCase{"ese_kept_by_cls", {"*ESE 4;*CLS;*ESE?"}, "4\n", {}, 0},
        DialogueCase{"ese_above_range", {"*ESE 255.5;*ESE?"}, "255\n", {-222}, 16},
        DialogueCase{"ese_below_range", {"*ESE -1"}, "", {-222}, 16},
        DialogueCase{"ese_missing_value", {"*ESE"}, "", {-109}, 32},
        DialogueCase{"ese_two_values", {"*ESE 1,2"}, "", {-108}, 32},
        DialogueCase{"ese_character_value", {"*ESE MAX"}, "", {-104}, 32},
        DialogueCase{"ese_string_value", {"*ESE '4'"}, "", {-104}, 32},
        DialogueCase{"ese_query_takes_nothing", {"*ESE? 1"}, "", {-108}, 32},
        DialogueCase{
            "sre_at_power_on_enables_nothing", {"BOGUS", "*STB?;*SRE?"}, "36;0\n", {-113}, 32},
        DialogueCase{"sre_cannot_enable_bit_6", {"*SRE 255;*SRE?"}, "191\n", {}, 0},
        DialogueCase{"mss_from_enabled_bits", {"*SRE 4", "BOGUS", "*STB?"}, "100\n", {-113}, 32},
        DialogueCase{"mss_from_mav", {"*SRE 16", "*OPC?;*STB?"}, "1;80\n", {}, 0},
        DialogueCase{
            "mss_not_from_a_masked_esb", {"*SRE 32;*ESE 0", "BOGUS", "*STB?"}, "4\n", {-113}, 32},
        DialogueCase{"sre_above_range", {"*SRE 256"}, "", {-222}, 16},
        DialogueCase{"trg_accepted", {"*TRG;*OPC?"}, "1\n", {}, 0},
        DialogueCase{"trg_takes_nothing", {"*TRG 1"}, "", {-108}, 32}),
    [](const auto& info) { return std::string(info.param.name); });

// MMEM:LOAD:STAT takes a number, then a path quoted with either quote kind. Unquoted or swapped
// values give -104. A failed lookup sets 16 rather than the 32 of parsing errors. An unterminated
// string, an empty parameter or a trailing comma are each rejected before the store is asked.
INSTANTIATE_TEST_SUITE_P(
    Parameters, Dialogue,
    ::testing::Values(
        DialogueCase{
            "load_found", {"MMEM:LOAD:STAT 1,'C:\\K_V\\Instr\\user\\Demo.dfl'"}, "", {}, 0},
        DialogueCase{"load_long_form_double_quotes",
                     {"MMEMory:LOAD:STATe 1,\"C:\\K_V\\Instr\\user\\Demo.dfl\""},
                     "",
                     {},
                     0},
        DialogueCase{"load_not_found",
                     {"MMEM:LOAD:STAT 1,'C:\\K_V\\Instr\\user\\Gone.dfl'"},
                     "",
                     {-256},
                     16},
        DialogueCase{"load_missing_parameter", {"MMEM:LOAD:STAT 1"}, "", {-109}, 32},
        DialogueCase{"load_extra_parameter", {"MMEM:LOAD:STAT 1,'a',2"}, "", {-108}, 32},
        DialogueCase{"load_wrong_types", {"MMEM:LOAD:STAT 'a',1"}, "", {-104}, 32},
        DialogueCase{"load_unquoted_path", {"MMEM:LOAD:STAT 1,Demo"}, "", {-104}, 32},
        DialogueCase{"unterminated_string", {"MMEM:LOAD:STAT 1,'Demo.dfl"}, "", {-151}, 32},
        DialogueCase{"empty_parameter", {"MMEM:LOAD:STAT 1,,'a'"}, "", {-102}, 32},
        DialogueCase{"trailing_comma", {"MMEM:LOAD:STAT 1,'a',"}, "", {-102}, 32},
        DialogueCase{"garbage_parameter", {"MMEM:LOAD:STAT 1#,'a'"}, "", {-102}, 32},
        DialogueCase{"select_all_takes_none", {"MMEM:SEL:ALL 1"}, "", {-108}, 32},
        // The count is checked before the types.
        DialogueCase{"load_one_string", {"MMEM:LOAD:STAT 'a'"}, "", {-109}, 32},
        DialogueCase{"key_needs_string", {"DISP:MENU:KEY:SEL"}, "", {-109}, 32},
        DialogueCase{"key_two_strings", {"DISP:MENU:KEY:SEL 'a','b'"}, "", {-108}, 32},
        DialogueCase{"key_number", {"DISP:MENU:KEY:SEL 1"}, "", {-104}, 32}),
    [](const auto& info) { return std::string(info.param.name); });

// Inside a string, a doubled quote of the enclosing kind becomes one quote. The other quote kind
// and ';' are taken literally, and an empty string is a valid key. Keys are kept in arrival order.
TEST(Instrument, QuotedStringsUndoubleTheirQuotes) {
  Instrument instrument(InstrumentConfig{});
  instrument.receive("DISP:MENU:KEY:SEL 'Bob''s'");
  instrument.receive("DISPlay:MENU:KEY:SELect \"say \"\"hi\"\" ';'\"");
  instrument.receive("disp:menu:key:sel ''");
  EXPECT_EQ(instrument.selected_keys(), (std::deque<std::string>{"Bob's", "say \"hi\" ';'", ""}));
  EXPECT_TRUE(instrument.error_queue().empty());
}

// The loop plus the next line fill the queue exactly, assuming a capacity of ten as the next
// comment implies. A further error does not push the queue past capacity: the newest slot is
// overwritten with -350 and the oldest entries stay.
TEST(Instrument, ErrorQueueOverflowReplacesTheNewestEntry) {
  Instrument instrument(InstrumentConfig{});
  for (int i = 0; i < 9; ++i) instrument.receive("BOGUS");
  instrument.receive("*IDN? 1");  // the tenth entry still fits
  EXPECT_EQ(instrument.error_queue().size(), Instrument::kErrorQueueCapacity);
  EXPECT_EQ(instrument.error_queue().back().code, -108);

  instrument.receive("BOGUS;BOGUS");
  ASSERT_EQ(instrument.error_queue().size(), Instrument::kErrorQueueCapacity);
  EXPECT_EQ(instrument.error_queue().front().code, -113);
  EXPECT_EQ(instrument.error_queue().back(), (ErrorEntry{-350, "Queue overflow"}));

  // Reading one entry frees a slot, so the next error is appended behind the -350.
  instrument.receive("SYST:ERR?");
  EXPECT_EQ(read_all(instrument), "-113,\"Undefined header\"\n");
  instrument.receive("BOGUS");  // room again after one was read
  EXPECT_EQ(instrument.error_queue().back().code, -113);
}

// Four bytes are read and the rest of the identity is left unread, so the next message discards
// it. It logs -410 and sets the query-error bit. *STB? then answers 36: 32 for the event summary
// and 4 for the error queue, with no MAV.
TEST(Instrument, NewMessageInterruptsAnUnreadResponse) {
  Instrument instrument(InstrumentConfig{});
  instrument.receive("*IDN?");
  EXPECT_EQ(instrument.read(4, std::nullopt).data, "Kelv");
  instrument.receive("*STB?");
  EXPECT_EQ(read_all(instrument), "36\n");
  EXPECT_EQ(error_codes(instrument), std::vector<int>{-410});
  EXPECT_EQ(instrument.event_status(), Instrument::kEsrQueryError);

  // A command-only message interrupts as well and leaves nothing to read.
  instrument.receive("*IDN?");
  instrument.receive("MMEM:SEL:ALL");
  EXPECT_FALSE(instrument.has_response());
  EXPECT_EQ(error_codes(instrument), (std::vector<int>{-410, -410}));
}

// Each identity is 1023 bytes plus its ';' or newline, 1024 in all. kFits units therefore fill the
// output queue exactly, which the first check confirms.
TEST(Instrument, ResponsesBeyondTheOutputQueueAreLostWithDeadlock) {
  // An identity that makes each "*IDN?" answer 1 KiB with its separator.
  constexpr size_t kAnswer = 1024;
  // Exact only because the capacity is a multiple of 1024, which the size check below relies on.
  constexpr size_t kFits = Instrument::kOutputQueueCapacity / kAnswer;
  InstrumentConfig config;
  config.identity = std::string(kAnswer - 1, 'k');
  std::string queries;
  for (size_t i = 0; i < kFits; ++i) queries += "*IDN?;";
  Instrument instrument(config);
  instrument.receive(queries);
  EXPECT_EQ(read_all(instrument).size(), Instrument::kOutputQueueCapacity) << "just fits";
  EXPECT_TRUE(instrument.error_queue().empty());

  // One unit more: the responses go, the rest of the message still runs.
  instrument.receive(queries + "*IDN?;*ESE 4;*ESE?");
  // Every response of the overflowing message is dropped, including the *ESE? at its end. The *ESE
  // 4 still took effect, as `event_status_enable` shows.
  EXPECT_FALSE(instrument.has_response());
  EXPECT_EQ(instrument.error_queue(), std::deque<ErrorEntry>{kQueryDeadlocked});
  EXPECT_EQ(instrument.event_status(), Instrument::kEsrQueryError);
  EXPECT_EQ(instrument.event_status_enable(), 4);
  instrument.receive("*OPC?");
  EXPECT_EQ(read_all(instrument), "1\n") << "the next message is answered again";
}

// Called from outside the parser, for a read that finds no response. It queues -420 and sets the
// query-error bit like any other query error.
TEST(Instrument, ReadOfNothingIsReportedAsUnterminated) {
  Instrument instrument(InstrumentConfig{});
  instrument.report_query_unterminated();
  EXPECT_EQ(instrument.error_queue().front(), (ErrorEntry{-420, "Query UNTERMINATED"}));
  EXPECT_EQ(instrument.event_status(), Instrument::kEsrQueryError);
}

// A read stops at the byte count or just after the terminating character, whichever comes first.
// `term_char` says the second happened, and `end` says the response's final byte was taken.
TEST(Instrument, ReadsHonourCountAndTerminatingCharacter) {
  Instrument instrument(InstrumentConfig{});
  instrument.receive("*IDN?");
  ResponseChunk chunk = instrument.read(3, ',');
  EXPECT_EQ(chunk.data, "Kel");
  EXPECT_FALSE(chunk.end || chunk.term_char);
  chunk = instrument.read(100, ',');
  EXPECT_EQ(chunk.data, "vane,");
  EXPECT_TRUE(chunk.term_char);
  EXPECT_FALSE(chunk.end);
  // A zero-byte read consumes nothing and does not report the end.
  chunk = instrument.read(0, std::nullopt);
  EXPECT_EQ(chunk.data, "");
  EXPECT_FALSE(chunk.end);
  chunk = instrument.read(100, '\n');
  EXPECT_EQ(chunk.data, "PLQ-40,100042,2.1\n");
  EXPECT_TRUE(chunk.end && chunk.term_char);
  EXPECT_FALSE(instrument.has_response());
  EXPECT_EQ(instrument.read(100, std::nullopt).data, "");
}

// `clear_output` empties only the output queue. The error queue and event status survive, so the
// status byte still shows bits 4 and 32.
TEST(Instrument, ClearingOutputKeepsStatus) {
  Instrument instrument(InstrumentConfig{});
  instrument.receive("BOGUS");
  instrument.receive("*IDN?");
  instrument.clear_output();
  EXPECT_FALSE(instrument.has_response());
  EXPECT_EQ(instrument.status_byte(), Instrument::kStbErrorQueue | Instrument::kStbEventStatus);
  instrument.receive("*OPC?");  // nothing was pending, so no interruption
  EXPECT_EQ(read_all(instrument), "1\n");
  EXPECT_EQ(error_codes(instrument), std::vector<int>{-113});
}

// MAV (16) tracks whether any response byte is still queued, not whether a read has begun.
TEST(Instrument, MessageAvailableWhileAResponseWaits) {
  Instrument instrument(InstrumentConfig{});
  EXPECT_EQ(instrument.status_byte() & Instrument::kStbMessageAvailable, 0);
  instrument.receive("*IDN?");
  EXPECT_EQ(instrument.status_byte(), Instrument::kStbMessageAvailable);
  instrument.read(4, std::nullopt);
  EXPECT_EQ(instrument.status_byte(), Instrument::kStbMessageAvailable) << "bytes remain";
  read_all(instrument);
  EXPECT_EQ(instrument.status_byte(), 0);
  instrument.receive("*OPC?");
  instrument.clear_output();
  EXPECT_EQ(instrument.status_byte(), 0) << "device clear empties the output queue";
}

// Each history keeps the newest `kHistoryLength` entries. After `kHistoryLength + 5` keys, key0 to
// key4 are gone and key5 is first.
TEST(Instrument, RemembersOnlyTheLatestLoadsAndKeys) {
  const FakeStore store({"Demo.dfl"});
  InstrumentConfig config;
  config.store = &store;
  Instrument instrument(config);
  constexpr size_t kMore = 5;
  for (size_t i = 0; i < Instrument::kHistoryLength + kMore; ++i) {
    instrument.receive("DISP:MENU:KEY:SEL 'key" + std::to_string(i) + "'");
    instrument.receive("MMEM:LOAD:STAT 1,'C:\\K_V\\Instr\\user\\Demo.dfl'");
  }
  ASSERT_EQ(instrument.selected_keys().size(), Instrument::kHistoryLength);
  EXPECT_EQ(instrument.selected_keys().front(), "key" + std::to_string(kMore));
  EXPECT_EQ(instrument.selected_keys().back(),
            "key" + std::to_string(Instrument::kHistoryLength + kMore - 1));
  EXPECT_EQ(instrument.loaded_setups().size(), Instrument::kHistoryLength);
  EXPECT_TRUE(instrument.error_queue().empty());
}

// Without an override the family picks the identity. An override replaces it whole; the empty
// override leaves only the newline.
TEST(Instrument, IdentityFollowsFamilyOrOverride) {
  struct Case {
    Family family;
    std::optional<std::string> identity;
    std::string expected;
  };
  const Case cases[] = {
      {Family::kPLQ, std::nullopt, "Kelvane,PLQ-40,100042,2.1\n"},
      {Family::kQN, std::nullopt, "Kelvane,QN-20,100519,1.8\n"},
      {Family::kPLT, std::nullopt, "Kelvane,PLT-26,100317,3.4\n"},
      {Family::kQN, std::string("Someone,Scope 3000,1,1"), "Someone,Scope 3000,1,1\n"},
      {Family::kPLQ, std::string(""), "\n"},
  };
  for (const Case& c : cases) {
    InstrumentConfig config;
    config.family = c.family;
    config.identity = c.identity;
    Instrument instrument(config);
    instrument.receive("*IDN?");
    EXPECT_EQ(read_all(instrument), c.expected);
  }
}

// Preloaded -221 entries set only the error-queue bit (4), never the event summary. A count past
// capacity fills the queue and ends it with -350, like overflow at run time.
TEST(Instrument, PreloadedErrorsAreQueuedWithoutEventStatus) {
  InstrumentConfig config;
  config.preloaded_errors = 3;
  Instrument instrument(config);
  EXPECT_EQ(instrument.status_byte(), Instrument::kStbErrorQueue);
  instrument.receive("SYST:ERR:ALL?");
  EXPECT_EQ(read_all(instrument),
            "-221,\"Settings conflict\",-221,\"Settings conflict\",-221,\"Settings conflict\"\n");

  config.preloaded_errors = 50;
  Instrument overfull(config);
  EXPECT_EQ(overfull.error_queue().size(), Instrument::kErrorQueueCapacity);
  EXPECT_EQ(overfull.error_queue().back().code, -350);
}

// With `errors_forever`, a -221 stays at the front through reads and *CLS. New errors still queue
// behind it, and the status byte keeps the error-queue bit, 4.
TEST(Instrument, ErrorsForeverNeverEmptiesTheQueue) {
  InstrumentConfig config;
  config.errors_forever = true;
  Instrument instrument(config);
  for (int i = 0; i < 3; ++i) {
    instrument.receive("SYST:ERR?");
    EXPECT_EQ(read_all(instrument), "-221,\"Settings conflict\"\n");
  }
  instrument.receive("BOGUS");
  instrument.receive("SYST:ERR:ALL?");
  EXPECT_EQ(read_all(instrument), "-221,\"Settings conflict\",-113,\"Undefined header\"\n");
  instrument.receive("*CLS;SYST:ERR:ALL?");
  EXPECT_EQ(read_all(instrument), "-221,\"Settings conflict\"\n");
  instrument.receive("*STB?");
  EXPECT_EQ(read_all(instrument), "4\n");
}

// Spaces are inserted before the newline until the response reaches the pad size: "0" plus 39
// spaces makes 40 bytes, then the newline. A response already as long or longer is left alone.
TEST(Instrument, PaddingFillsEveryResponseBeforeItsNewline) {
  InstrumentConfig config;
  config.reply_pad_size = 40;
  Instrument instrument(config);
  instrument.receive("*STB?");
  EXPECT_EQ(read_all(instrument), "0" + std::string(39, ' ') + "\n");
  config.reply_pad_size = 4;  // shorter than the response: left as it is
  Instrument short_pad(config);
  short_pad.receive("*IDN?");
  EXPECT_EQ(read_all(short_pad), kId);
}

// A path maps to a store name only when it starts with its family's directory, matched
// case-insensitively with backslashes. What follows must be a single plain name: no further
// separator of either kind, no `.` or `..`, no NUL. PLT shares PLQ's directory here; QN has its
// own.
TEST(SetupPath, OnlyPlainNamesInTheFamilyDirectoryReachTheStore) {
  struct Case {
    Family family;
    std::string path;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {Family::kPLQ, "C:\\K_V\\Instr\\user\\Demo.dfl", "Demo.dfl"},
      {Family::kPLT, "c:\\k_v\\INSTR\\User\\Demo.dfl", "Demo.dfl"},
      {Family::kQN, "C:\\Kelvane\\NWA\\RecallSets\\Demo.qnd", "Demo.qnd"},
      {Family::kQN, "c:\\KELVANE\\nwa\\recallsets\\x y.qnd", "x y.qnd"},
      {Family::kQN, "C:\\K_V\\Instr\\user\\Demo.dfl", std::nullopt},
      {Family::kPLQ, "C:\\Kelvane\\NWA\\RecallSets\\Demo.qnd", std::nullopt},
      {Family::kPLQ, "C:\\K_V\\Instr\\user\\", std::nullopt},
      {Family::kPLQ, "C:\\K_V\\Instr\\user\\.", std::nullopt},
      {Family::kPLQ, "C:\\K_V\\Instr\\user\\..", std::nullopt},
      {Family::kPLQ, "C:\\K_V\\Instr\\user\\..\\..\\etc\\passwd", std::nullopt},
      {Family::kPLQ, "C:\\K_V\\Instr\\user\\sub\\Demo.dfl", std::nullopt},
      {Family::kPLQ, "C:\\K_V\\Instr\\user\\../x", std::nullopt},
      {Family::kPLQ, "C:\\K_V\\Instr\\user\\/etc/passwd", std::nullopt},
      {Family::kPLQ, std::string("C:\\K_V\\Instr\\user\\a") + '\0' + "b", std::nullopt},
      {Family::kPLQ, "C:/K_V/Instr/user/Demo.dfl", std::nullopt},
      {Family::kPLQ, "C:\\K_V\\Instr\\userDemo.dfl", std::nullopt},
      {Family::kPLQ, "D:\\K_V\\Instr\\user\\Demo.dfl", std::nullopt},
      {Family::kPLQ, "Demo.dfl", std::nullopt},
      {Family::kPLQ, "", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(store_file_name(c.family, c.path), c.name) << c.path;
  }
}

// The store would answer yes for `..`, yet `asked_` shows only `Demo.dfl`. Refused paths fail with
// -256 without a lookup.
TEST(SetupPath, LoadAsksTheStoreOnlyForPlainNames) {
  const FakeStore store({"Demo.dfl", ".."});
  InstrumentConfig config;
  config.store = &store;
  Instrument instrument(config);
  instrument.receive("MMEM:LOAD:STAT 1,'C:\\K_V\\Instr\\user\\..'");
  instrument.receive("MMEM:LOAD:STAT 1,'C:\\K_V\\Instr\\user\\x\\..\\Demo.dfl'");
  instrument.receive("MMEM:LOAD:STAT 1,'C:\\K_V\\Instr\\user\\Demo.dfl'");
  EXPECT_EQ(store.asked_, std::vector<std::string>{"Demo.dfl"});
  EXPECT_EQ(instrument.loaded_setups(), std::deque<std::string>{"Demo.dfl"});
  EXPECT_EQ(error_codes(instrument), (std::vector<int>{-256, -256}));
}

// With no store configured, every load fails with -256 and sets the execution-error bit.
TEST(SetupPath, WithoutStoreEveryLoadFails) {
  Instrument instrument(InstrumentConfig{});
  instrument.receive("MMEM:LOAD:STAT 1,'C:\\K_V\\Instr\\user\\Demo.dfl'");
  EXPECT_EQ(instrument.error_queue().front(), (ErrorEntry{-256, "File name not found"}));
  EXPECT_EQ(instrument.event_status(), Instrument::kEsrExecutionError);
}

// Only the three whole names match, in any letter case; a prefix or an empty string gives nullopt.
TEST(Family, ParsesTheThreeNamesInAnyCase) {
  EXPECT_EQ(parse_family("PLQ"), Family::kPLQ);
  EXPECT_EQ(parse_family("qn"), Family::kQN);
  EXPECT_EQ(parse_family("Plt"), Family::kPLT);
  EXPECT_EQ(parse_family("PL"), std::nullopt);
  EXPECT_EQ(parse_family(""), std::nullopt);
}

}  // namespace
}  // namespace sim

namespace sim {
namespace {

// The expected data bytes of a block, starting at data offset `offset`, from the same `block_byte`
// sequence the instrument uses.
std::string block_data(size_t offset, size_t size) {
  std::string data;
  for (size_t i = 0; i < size; ++i) data.push_back(static_cast<char>(Response::block_byte(offset + i)));
  return data;
}

// TEST:BLOCk? answers a definite-length block; its data are made as they are
// read, at any read size, with text around it, and a term char found inside.
INSTANTIATE_TEST_SUITE_P(
    Blocks, Dialogue,
    ::testing::Values(
        DialogueCase{"block", {"TEST:BLOC? 100"}, "#3100" + block_data(0, 100) + "\n", {}, 0},
        DialogueCase{"empty_block", {"test:block? 0"}, "#10\n", {}, 0},
        DialogueCase{"text_around_the_block",
                     {"*OPC?;TEST:BLOC? 2500;*OPC?"},
                     "1;#42500" + block_data(0, 2500) + ";1\n",
                     {},
                     0},
        DialogueCase{"beyond_the_largest", {"TEST:BLOC? 67108865"}, "", {-222}, 0x10},
        DialogueCase{"no_size", {"TEST:BLOC?"}, "", {-109}, 0x20},
        DialogueCase{"second_block_in_one_response",
                     {"TEST:BLOC? 10;TEST:BLOC? 10"},
                     "",
                     {-430},
                     0x04}));

// A read with a terminating character stops after it even inside block data. The header "#3200" is
// "#", the digit count 3, then the size 200.
TEST(Block, ReadsStopOnTheTermCharInsideTheBlockAndTakeTheRestLater) {
  Instrument instrument(InstrumentConfig{});
  instrument.receive("TEST:BLOC? 200");
  // A character the header lacks: data byte 17 and every 64th after it.
  constexpr size_t kAt = 17;
  const uint8_t term_char = Response::block_byte(kAt);
  ResponseChunk first = instrument.read(1000, term_char);
  // The first read ends with data byte 17 included, i.e. kAt + 1 data bytes after the header.
  EXPECT_EQ(first.data, "#3200" + block_data(0, kAt + 1));
  EXPECT_TRUE(first.term_char);
  // The next matching byte sits one period later, at data byte 17 + kBlockPeriod, so this read
  // holds exactly kBlockPeriod bytes.
  ResponseChunk second = instrument.read(1000, term_char);
  EXPECT_EQ(second.data, block_data(kAt + 1, Response::kBlockPeriod));
  EXPECT_FALSE(second.end);
  std::string rest;
  while (instrument.has_response()) rest += instrument.read(7, std::nullopt).data;
  // Data bytes consumed so far; the 7-byte reads must return the remaining 200 − read bytes and
  // the final newline.
  const size_t read = kAt + 1 + Response::kBlockPeriod;
  EXPECT_EQ(rest, block_data(read, 200 - read) + "\n");
}

// A read takes its bytes out of the response as a response of their own
// (so a long one is made only as it is sent): cut at any point, inside the
// text, the block or across them, each piece holds its own bytes, and a
// search inside it finds what a search of those bytes would.
TEST(Block, PiecesTakenFromTheFrontHoldTheirBytes) {
  // The whole response is "1;#42500", the 2500 data bytes, then ";1\n": 2511 bytes.
  Instrument instrument(InstrumentConfig{});
  instrument.receive("*OPC?;TEST:BLOC? 2500;*OPC?");
  Response response = instrument.take_response();
  const std::string whole = "1;#42500" + block_data(0, 2500) + ";1\n";
  ASSERT_EQ(response.size(), whole.size());
  // The cuts fall inside the text, across the header into the data, inside the data, and across
  // the data into the trailing text. Their sum passes 2511, so the last `take_front` may take only
  // what is left.
  const size_t cuts[] = {3, 7, Response::kBlockPeriod + 5, 1000, 1400, 100};
  size_t at = 0;
  for (const size_t cut : cuts) {
    Response piece = response.take_front(cut);
    const std::string expected = whole.substr(at, cut);
    ASSERT_EQ(piece.size(), expected.size()) << "at " << at;
    std::string got(piece.size(), '\0');
    piece.copy(0, got.size(), reinterpret_cast<uint8_t*>(&got[0]));
    EXPECT_EQ(got, expected) << "at " << at;
    // Searches for two block bytes and ';' in each piece must match a plain string search over the
    // same bytes, including kNotFound for absent ones.
    for (const uint8_t byte : {Response::block_byte(0), Response::block_byte(37), uint8_t{';'}}) {
      const size_t found = expected.find(static_cast<char>(byte));
      EXPECT_EQ(piece.find(byte, 0, piece.size()),
                found == std::string::npos ? Response::kNotFound : found)
          << "at " << at << ", byte " << byte;
    }
    at += expected.size();
  }
  EXPECT_EQ(at, whole.size());
  EXPECT_TRUE(response.empty());
}

// A block of kMaxBlockSize (67108864) bytes is represented without holding its data. `text_size`
// stays small while `size` counts header, data and ";1\n".
TEST(Block, TakenWholeItIsNotMadeUntilCopied) {
  Instrument instrument(InstrumentConfig{});
  instrument.receive("TEST:BLOC? 67108864;*OPC?");
  Response response = instrument.take_response();
  EXPECT_FALSE(instrument.has_response());
  // "#867108864" is 10 characters: '#', the digit count 8, then the size.
  const size_t header = sizeof("#867108864") - 1;
  EXPECT_EQ(response.size(), header + Instrument::kMaxBlockSize + 3);
  EXPECT_LT(response.text_size(), 64u) << "the data are not held";
  std::string tail(8, '\0');
  // The last 8 bytes are the final 5 data bytes and ";1\n", made on demand from the end of the
  // block.
  response.copy(response.size() - 8, 8, reinterpret_cast<uint8_t*>(&tail[0]));
  EXPECT_EQ(tail, block_data(Instrument::kMaxBlockSize - 5, 5) + ";1\n");
  EXPECT_EQ(response.find('\n', 0, response.size()), response.size() - 1);
  // Dropping the header and data byte 0 shifts positions by one, so the next copy of byte 0, at
  // data offset kBlockPeriod, is found at kBlockPeriod − 1.
  response.drop_front(header + 1);
  EXPECT_EQ(response.find(Response::block_byte(0), 0, response.size()), Response::kBlockPeriod - 1);
}

}  // namespace
}  // namespace sim
