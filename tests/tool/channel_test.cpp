// The channel: addresses, the reply field, whole replies and xstoi.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "channel.h"
#include "run.h"
#include "scripted_visa_instrument.h"
#include "tool_harness.h"

namespace {

TEST(RemOpenTest, ResourceNameEndsAfterTheFirstInstr) {
  struct Case {
    std::string address;
    std::string resource;
  };
  const std::string long_host(10000, 'h');
  const Case cases[] = {
      {"TCPIP::localhost::INSTR", "TCPIP::localhost::INSTR"},
      {"TCPIP::10.0.0.1::INSTR trailing words", "TCPIP::10.0.0.1::INSTR"},
      {"TCPIP::INSTR::INSTR", "TCPIP::INSTR"},
      {"tcpip::host::instr::INSTR", "tcpip::host::instr::INSTR"},
      // No fixed-size buffer: a long address reaches VISA whole.
      {"TCPIP::" + long_host + "::INSTR", "TCPIP::" + long_host + "::INSTR"},
  };
  for (const Case& c : cases) {
    ScriptedVisaInstrument fake;
    const ViSession session = RemOpen(c.address);
    EXPECT_EQ(session, ScriptedVisaInstrument::kSession);
    ASSERT_GE(fake.calls().size(), 2u);
    EXPECT_EQ(fake.calls()[1].text, c.resource);
    EXPECT_EQ(status_code, kResultSuccess);
  }
}

TEST(RemOpenTest, AddressWithoutInstrPastItsStartIsRefusedWithoutVisa) {
  for (const char* address : {"", "INSTR", "INSTR::TCPIP::x", "TCPIP::localhost::instr",
                              "GPIB0::7"}) {
    ScriptedVisaInstrument fake;
    EXPECT_EQ(RemOpen(address), static_cast<ViSession>(VI_NULL)) << address;
    EXPECT_EQ(status_code, kResultInvalidAddress) << address;
    EXPECT_TRUE(fake.calls().empty()) << address;
  }
}

TEST(RemOutTest, SendsExactlyTheTextWithoutTerminator) {
  ScriptedVisaInstrument fake;
  const ViSession session = RemOpen(kDefaultAddress);
  const std::string long_message(5000, 'x');
  RemOut(session, "*IDN?");
  RemOut(session, "");
  RemOut(session, long_message);
  EXPECT_EQ(fake.written(), (std::vector<std::string>{"*IDN?", "", long_message}));
  EXPECT_EQ(status_code, kResultSuccess);
  fake.failing_writes.insert("*RST");
  RemOut(session, "*RST");
  EXPECT_EQ(status_code, kResultIoFailed);
}

// Reply field: the bytes, a NUL, blanks up to 84 characters; longer replies
// are kept whole, read in 256-byte steps while the library says the count
// ran out.
TEST(RemInpTest, ReplyFieldHoldsTheWholeReply) {
  struct Case {
    size_t reply_length;
    size_t reads;
  };
  const Case cases[] = {{5, 1}, {83, 1}, {84, 1}, {256, 1}, {257, 2}, {5000, 20}};
  for (const Case& c : cases) {
    ScriptedVisaInstrument fake;
    std::string reply;
    for (size_t i = 0; i < c.reply_length; ++i) reply.push_back(static_cast<char>('a' + i % 26));
    fake.Answer("Q?", {reply});
    const ViSession session = RemOpen(kDefaultAddress);
    RemOut(session, "Q?");
    const std::string field = RemInp(session);
    if (c.reply_length < 84) {
      EXPECT_EQ(field, ReplyField(reply)) << c.reply_length;
    } else {
      EXPECT_EQ(field, reply) << c.reply_length;
    }
    EXPECT_EQ(fake.calls().size(), 4 + c.reads) << c.reply_length;
    EXPECT_EQ(status_code, kResultSuccess) << c.reply_length;
  }
}

TEST(RemInpTest, TermCharEndsTheReplyLikeEnd) {
  ScriptedVisaInstrument fake;
  fake.reply_end_status = VI_SUCCESS_TERM_CHAR;
  fake.Answer("Q?", {"1\n"});
  const ViSession session = RemOpen(kDefaultAddress);
  RemOut(session, "Q?");
  EXPECT_EQ(RemInp(session), ReplyField("1\n"));
  EXPECT_EQ(status_code, kResultSuccess);
}

// The tail of a long reply must never be taken for the next answer, nor
// be left in the instrument's output queue, where the next query would
// interrupt it and spoil the status registers the verdict is taken from.
TEST(RemInpTest, LongReplyIsNotMistakenForTheNextAnswer) {
  ScriptedVisaInstrument fake;
  std::string listing;
  for (int i = 0; i < 40; ++i) listing += "-221,\"Settings conflict\",";
  listing += "4\n";
  fake.Answer("SYSTem:ERRor:ALL?", {listing});
  fake.Answer("*STB?", {"0\n"});
  const ViSession session = RemOpen(kDefaultAddress);
  RemOut(session, "SYSTem:ERRor:ALL?");
  EXPECT_EQ(RemInp(session), listing);
  RemOut(session, "*STB?");
  EXPECT_EQ(RemInp(session), ReplyField("0\n"));
  EXPECT_EQ(fake.interrupted_queries(), 0);
  EXPECT_EQ(status_code, kResultSuccess);
}

TEST(RemInpTest, EndlessReplyStopsAt64KibAsAFailure) {
  ScriptedVisaInstrument fake;
  fake.Answer("Q?", {std::string(200000, '7')});
  const ViSession session = RemOpen(kDefaultAddress);
  RemOut(session, "Q?");
  const std::string field = RemInp(session);
  EXPECT_EQ(field.size(), kMaxReplySize);
  EXPECT_EQ(status_code, kResultIoFailed);
}

// A library claiming a filled count while delivering nothing must not keep
// the reply loop going.
TEST(RemInpTest, ReadsClaimingAFilledCountWithoutBytesEndAsAFailure) {
  ScriptedVisaInstrument fake;
  const ViSession session = RemOpen(kDefaultAddress);
  static size_t reads;
  reads = 0;
  VisaFunctions lying = Visa();
  lying.read = [](ViSession, ViBuf, ViUInt32, ViPUInt32 count) -> ViStatus {
    ++reads;
    *count = 0;
    return VI_SUCCESS_MAX_CNT;
  };
  UseVisaFunctions(&lying);
  EXPECT_EQ(RemInp(session), ReplyField(""));
  EXPECT_EQ(status_code, kResultIoFailed);
  EXPECT_EQ(reads, kMaxReplySize / kReadChunkSize);
}

// However a reply trickles in, its reads end within twice the session
// timeout (1 s) of its first: a later read gets only the time left as its
// timeout, none starts once the time is up, and then the exchange has
// failed. A reply read whole gives the session its 500 ms back.
TEST(RemInpTest, ReadsOfOneReplyEndWithinTwiceTheTimeout) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    milliseconds read_duration;
    bool library_honours_timeout;
    size_t reply_length;
    int32_t result;
    size_t reads;
    milliseconds took;
    std::vector<ViAttrState> timeouts_set;
  };
  const Case cases[] = {
      {"fast reads", milliseconds(0), true, 5000, kResultSuccess, 20, milliseconds(0), {}},
      {"three slow reads in time", milliseconds(300), true, 600, kResultSuccess, 3,
       milliseconds(900), {400, 500}},
      {"two reads of a whole timeout each", milliseconds(500), true, 512, kResultSuccess, 2,
       milliseconds(1000), {}},
      {"no time left for a third read", milliseconds(500), true, 600, kResultIoFailed, 2,
       milliseconds(1000), {}},
      {"dripping just under the timeout", milliseconds(400), true, 65536, kResultIoFailed, 3,
       milliseconds(1000), {200}},
      {"a library ignoring its timeout", milliseconds(600), false, 65536, kResultIoFailed, 2,
       milliseconds(1200), {400}},
  };
  for (const Case& c : cases) {
    ScriptedVisaInstrument fake;
    fake.read_duration = c.read_duration;
    fake.reads_honour_timeout = c.library_honours_timeout;
    fake.Answer("Q?", {std::string(c.reply_length - 1, ' ') + "\n"});
    const ViSession session = RemOpen(kDefaultAddress);
    RemOut(session, "Q?");
    const size_t calls_before = fake.calls().size();
    const auto started = ScriptedVisaInstrument::Now();
    RemInp(session);
    EXPECT_EQ(status_code, c.result) << c.name;
    EXPECT_EQ(ScriptedVisaInstrument::Now() - started, c.took) << c.name;
    size_t reads = 0;
    std::vector<ViAttrState> timeouts_set;
    for (size_t i = calls_before; i < fake.calls().size(); ++i) {
      const VisaCall& call = fake.calls()[i];
      if (call.kind == VisaCall::kRead) ++reads;
      if (call.kind == VisaCall::kSetAttribute) {
        EXPECT_EQ(call.attribute, VI_ATTR_TMO_VALUE) << c.name;
        timeouts_set.push_back(call.value);
      }
    }
    EXPECT_EQ(reads, c.reads) << c.name;
    EXPECT_EQ(timeouts_set, c.timeouts_set) << c.name;
  }
}

TEST(RemInpTest, FailedReadKeepsWhatItDelivered) {
  ScriptedVisaInstrument fake;
  fake.failing_reads_after.insert("Q?");
  const ViSession session = RemOpen(kDefaultAddress);
  RemOut(session, "Q?");
  EXPECT_EQ(RemInp(session), ReplyField(""));
  EXPECT_EQ(status_code, kResultIoFailed);

  ScriptedVisaInstrument partial;
  partial.failing_reads_after.insert("Q?");
  partial.failed_read_bytes = "12";
  const ViSession second = RemOpen(kDefaultAddress);
  RemOut(second, "Q?");
  EXPECT_EQ(RemInp(second), ReplyField("12"));
  EXPECT_EQ(status_code, kResultIoFailed);
}

TEST(RemCloseTest, ClosesSessionThenResourceManagerAndNothingUnopened) {
  ScriptedVisaInstrument fake;
  RemClose(RemOpen(kDefaultAddress));
  ASSERT_EQ(fake.calls().size(), 5u);
  EXPECT_EQ(fake.calls()[3].session, ScriptedVisaInstrument::kSession);
  EXPECT_EQ(fake.calls()[4].session, ScriptedVisaInstrument::kResourceManager);

  ScriptedVisaInstrument nothing_opened;
  RemClose(VI_NULL);
  EXPECT_TRUE(nothing_opened.calls().empty());
}

TEST(XstoiTest, ReadsTheLeadingIntegerOfAtMostTenCharacters) {
  struct Case {
    std::string text;
    int32_t value;
  };
  const Case cases[] = {
      {"0,\"No error\"\n", 0},
      {"4\n", 4},
      {"-256,\"File name not found\"", -256},
      {"   68\n", 68},
      {"\t+16", 16},
      {ReplyField("32\n"), 32},
      {ReplyField(""), 0},
      {std::string(84, ' '), 0},
      {std::string("\0" "12", 3), 0},
      {"abc", 0},
      {"-", 0},
      {"12345678901234", 1234567890},
      {"          7", 0},          // ten blanks: the digit is past the field
      {"9999999999", INT32_MAX},  // ten digits beyond the range saturate
      {"-9999999999", -999999999},
      {"-2147483648", -214748364},
      {"2147483647", 2147483647},
  };
  for (const Case& c : cases) EXPECT_EQ(xstoi(c.text), c.value) << c.text;
}

TEST(DecimalPrefixTest, MatchesAtoiInRangeAndSaturatesBeyond) {
  struct Case {
    const char* text;
    int32_t value;
  };
  const Case cases[] = {
      {"2147483647", INT32_MAX},           {"-2147483648", INT32_MIN},
      {"2147483648", INT32_MAX},           {"-2147483649", INT32_MIN},
      {"99999999999999999999", INT32_MAX}, {"-99999999999999999999", INT32_MIN},
      {"0x80", 0},                         {"  -12abc", -12},
      {"", 0},                             {"+-1", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(DecimalPrefix(c.text), c.value) << c.text;
}

}  // namespace
