// The run as a whole: command line, trace, order of the steps, report and
// exit status, driven in-process against the scripted instrument.
#include <gtest/gtest.h>

#include "reload.h"
#include "scripted_visa_instrument.h"
#include "tool_harness.h"
#include "verdicts.h"

namespace {

constexpr char kPlqIdentity[] = "Kelvane,PLQ-40,100042,2.1\n";
constexpr char kRecallDemo[] = "MMEM:LOAD:STAT 1,'C:\\K_V\\Instr\\user\\Demo.dfl'";

class RunTest : public ::testing::Test {
 protected:
  void AnswerCleanPlq() {
    fake.Answer("*IDN?", {kPlqIdentity});
    fake.Answer("SYSTem:ERRor:ALL?", {"0,\"No error\"\n"});
    fake.Answer("*STB?", {"0\n"});
    fake.Answer("*ESR?", {"0\n"});
  }
  ScriptedVisaInstrument fake;
};

TEST_F(RunTest, TypicalVerboseRunPrintsTheWholeTraceAndHoldsTheDialogue) {
  AnswerCleanPlq();
  const ToolOutcome outcome = RunToolWith({"Demo", "128"});

  const std::string expected = TypicalTrace(kPlqIdentity);
  EXPECT_EQ(outcome.out, expected);
  EXPECT_EQ(outcome.exit_status, 0);

  using K = VisaCall;
  const std::vector<VisaCall::Kind> expected_kinds = {
      K::kOpenDefaultRM, K::kOpen, K::kSetAttribute, K::kWrite, K::kRead, K::kWrite, K::kRead,
      K::kWrite,         K::kWrite, K::kRead,        K::kWrite, K::kRead, K::kClose, K::kClose};
  EXPECT_EQ(fake.kinds(), expected_kinds);
  EXPECT_EQ(fake.written(), (std::vector<std::string>{"*IDN?", "SYSTem:ERRor:ALL?", kRecallDemo,
                                                       "*STB?", "*ESR?"}));
  const std::vector<VisaCall>& calls = fake.calls();
  EXPECT_EQ(calls[1].session, ScriptedVisaInstrument::kResourceManager);
  EXPECT_EQ(calls[1].text, "TCPIP::localhost::INSTR");
  EXPECT_EQ(calls[1].value, 0u) << "access mode";
  EXPECT_EQ(calls[1].count, 0u) << "open timeout";
  EXPECT_EQ(calls[2].session, ScriptedVisaInstrument::kSession);
  EXPECT_EQ(calls[2].attribute, VI_ATTR_TMO_VALUE);
  EXPECT_EQ(calls[2].value, 500u);
  for (const VisaCall& call : calls) {
    if (call.kind == VisaCall::kRead) {
      EXPECT_EQ(call.count, 256u);
    } else if (call.kind == VisaCall::kWrite) {
      EXPECT_EQ(call.count, call.text.size());
    }
  }
  EXPECT_EQ(calls[12].session, ScriptedVisaInstrument::kSession) << "session closed first";
  EXPECT_EQ(calls[13].session, ScriptedVisaInstrument::kResourceManager);
  EXPECT_EQ(status_code, kResultSuccess);
  EXPECT_EQ(act_instr, kFamilyPlq);
  EXPECT_EQ(par_1, "Demo");
}

TEST_F(RunTest, NoParametersDoesNothingAtAll) {
  const ToolOutcome outcome = RunToolWith({});
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.exit_status, 0);
  EXPECT_TRUE(fake.calls().empty());
}

TEST_F(RunTest, SilentRunSendsTheSameDialogueAndPrintsNothing) {
  AnswerCleanPlq();
  const ToolOutcome outcome = RunToolWith({"Demo"});
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(fake.written(), (std::vector<std::string>{"*IDN?", "SYSTem:ERRor:ALL?", kRecallDemo,
                                                       "*STB?", "*ESR?"}));
  EXPECT_EQ(fake.calls()[1].text, "TCPIP::localhost::INSTR");
}

TEST_F(RunTest, FlagsNumberTurnsVerboseModeOnByBit0x80Only) {
  struct Case {
    const char* flags;
    bool verbose;
  };
  const Case cases[] = {
      {"128", true},  {"129", true},        {"255", true},          {"127", false},
      {"0", false},   {"0x80", false},      {"-128", true},         {"abc", false},
      {" 128", true}, {"128abc", true},     {"99999999999", true},  // saturates at INT32_MAX
      {"-99999999999", false},              // saturates at INT32_MIN: bit 0x80 clear
      {"4294967424", true},                 // 2^32 + 128 saturates too, never wraps
  };
  for (const Case& c : cases) {
    ScriptedVisaInstrument local;
    const ToolOutcome outcome = RunToolWith({"Demo", c.flags});
    EXPECT_EQ(debugx, c.verbose) << c.flags;
    EXPECT_EQ(!outcome.out.empty(), c.verbose) << c.flags;
  }
}

TEST_F(RunTest, MoreThanThreeParametersKeepTheDefaultAddressButAreAllListed) {
  AnswerCleanPlq();
  const ToolOutcome outcome =
      RunToolWith({"MySetup", "128", "TCPIP::10.0.0.9::INSTR", "extra"});
  EXPECT_EQ(fake.calls()[1].text, "TCPIP::localhost::INSTR");
  EXPECT_NE(outcome.out.find("**1** number of command line parameters:  4\n"), std::string::npos);
  EXPECT_NE(outcome.out.find("\n**2** commands detected :\n1: MySetup\n2: 128\n"
                             "3: TCPIP::10.0.0.9::INSTR\n4: extra\n\n"),
            std::string::npos);
}

TEST_F(RunTest, ThirdParameterIsTheAddress) {
  AnswerCleanPlq();
  RunToolWith({"Demo", "0", "TCPIP::192.168.1.5::inst1::INSTR"});
  EXPECT_EQ(fake.calls()[1].text, "TCPIP::192.168.1.5::inst1::INSTR");
}

TEST_F(RunTest, ResultBecomesTheExitStatusOnlyWithBit0x100) {
  fake.Answer("*IDN?", {"Someone,Other,1,1\n"});
  EXPECT_EQ(RunToolWith({"Demo", "256"}).exit_status, kResultUnsupportedInstrument);
  ScriptedVisaInstrument second;
  second.Answer("*IDN?", {"Someone,Other,1,1\n"});
  EXPECT_EQ(RunToolWith({"Demo", "128"}).exit_status, 0);
}

TEST_F(RunTest, HelpAndVersionMakeNoVisaCall) {
  for (const char* request : {"--help", "-h", "/?"}) {
    const ToolOutcome outcome = RunToolWith({request});
    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_EQ(outcome.out.rfind("Usage: morvelt SETUP [FLAGS [ADDRESS]]\n", 0), 0u) << request;
  }
  const ToolOutcome version = RunToolWith({"--version"});
  EXPECT_EQ(version.out, "Morvelt  v. 1.1, KVN 9KQP_LT, July 12th, 2016\n");
  EXPECT_TRUE(fake.calls().empty());
}

TEST_F(RunTest, HelpIsOnlyRecognisedAsTheSoleParameter) {
  RunToolWith({"--help", "0"});
  ASSERT_FALSE(fake.calls().empty());
}

// A setup name with a control character cannot be sent inside the recall
// command's quotes: the run stops before any VISA call.
TEST_F(RunTest, SetupNameWithControlCharacterIsRefusedBeforeAnyVisaCall) {
  for (const char* name : {"Demo\n*RST", "Tab\there", "Bell\x07", "Del\x7f"}) {
    ScriptedVisaInstrument local;
    const ToolOutcome outcome = RunToolWith({name, "128"});
    EXPECT_TRUE(local.calls().empty()) << name;
    EXPECT_EQ(status_code, kResultUnsafeSetupName);
    EXPECT_TRUE(EndsWith(outcome.out, "\n" + VerdictText(kResultUnsafeSetupName)))
        << name << "\n" << outcome.out;
  }
}

TEST_F(RunTest, NonAsciiSetupNameIsSentAsIs) {
  AnswerCleanPlq();
  RunToolWith({"Mess\xc3\xbcng"});
  EXPECT_EQ(fake.written()[2], "MMEM:LOAD:STAT 1,'C:\\K_V\\Instr\\user\\Mess\xc3\xbcng.dfl'");
}

// Opening failures end the run with their own code, closing whatever was
// opened, instead of going on to identify an instrument that is not there.
TEST_F(RunTest, FailedOpenEndsTheRunWithItsCode) {
  struct Case {
    const char* name;
    const char* address;
    ViStatus rm_status;
    ViStatus open_status;
    int32_t result;
    std::vector<VisaCall::Kind> kinds;
  };
  using K = VisaCall;
  const Case cases[] = {
      {"no INSTR", "TCPIP::localhost::inst0", VI_SUCCESS, VI_SUCCESS, kResultInvalidAddress, {}},
      {"INSTR first", "INSTR::TCPIP", VI_SUCCESS, VI_SUCCESS, kResultInvalidAddress, {}},
      {"no resource manager", "TCPIP::localhost::INSTR", VI_ERROR_LIBRARY_NFOUND, VI_SUCCESS,
       kResultVisaOpenFailed, {K::kOpenDefaultRM}},
      {"no instrument", "TCPIP::localhost::INSTR", VI_SUCCESS, VI_ERROR_RSRC_NFOUND,
       kResultVisaOpenFailed, {K::kOpenDefaultRM, K::kOpen, K::kClose}},
  };
  for (const Case& c : cases) {
    ScriptedVisaInstrument local;
    local.open_default_rm_status = c.rm_status;
    local.open_status = c.open_status;
    const ToolOutcome outcome = RunToolWith({"Demo", "384", c.address});
    EXPECT_EQ(status_code, c.result) << c.name;
    EXPECT_EQ(outcome.exit_status, c.result) << c.name;
    EXPECT_EQ(local.kinds(), c.kinds) << c.name;
    if (!local.calls().empty() && local.calls().back().kind == VisaCall::kClose) {
      EXPECT_EQ(local.calls().back().session, ScriptedVisaInstrument::kResourceManager) << c.name;
    }
    EXPECT_EQ(outcome.out.find("**3**"), std::string::npos) << c.name;
  }
}

TEST_F(RunTest, FailedSetAttributeAndCloseAreIgnored) {
  AnswerCleanPlq();
  fake.set_attribute_status = VI_ERROR_NSUP_ATTR;
  fake.close_status = VI_ERROR_CLOSING_FAILED;
  RunToolWith({"Demo"});
  EXPECT_EQ(status_code, kResultSuccess);
}

// On a terminal an instrument's text must not drive it (retitle, clear the
// screen, ...): C0 control characters other than NUL, tab, CR and LF show
// as ^X, DEL as ^?, C1 control characters (0x80 to 0x9F) as cat -v shows
// them, M-^@ to M-^_. Every other byte stays.
TEST(VisibleOnTerminalTest, ShowsEachControlByteAsCatDoes) {
  for (int byte = 0; byte < 256; ++byte) {
    const char c = static_cast<char>(byte);
    std::string expected(1, c);
    if (byte == 0x7F) {
      expected = "^?";
    } else if (byte < 0x20 && c != '\0' && c != '\t' && c != '\r' && c != '\n') {
      expected = std::string("^") + static_cast<char>('@' + byte);
    } else if (byte >= 0x80 && byte <= 0x9F) {
      expected = std::string("M-^") + static_cast<char>('@' + byte - 0x80);
    }
    EXPECT_EQ(VisibleOnTerminal(std::string(1, c)), expected) << byte;
  }
  EXPECT_EQ(VisibleOnTerminal("K,PLQ\x1b]0;owned\x07\x1b[2J,1\r\n"), "K,PLQ^[]0;owned^G^[[2J,1\r\n");
}

// A UTF-8 character that holds a C1 byte (U+0080 to U+009F above all) is
// shown whole, each byte as cat -v shows it; other characters stay.
TEST(VisibleOnTerminalTest, ShowsUtf8CharactersHoldingC1BytesAsCatDoes) {
  struct Case {
    std::string reply;
    std::string shown;
  };
  const Case cases[] = {
      // Retitles the window and clears the screen on a UTF-8 terminal.
      {"\xc2\x9d" "0;PWNED\xc2\x9c\xc2\x9b" "2J", "M-BM-^]0;PWNEDM-BM-^\\M-BM-^[2J"},
      // The same on a terminal that takes bytes as they are.
      {"\x9d" "0;PWNED\x9c\x9b" "2J", "M-^]0;PWNEDM-^\\M-^[2J"},
      {"\xc3\x9c", "M-CM-^\\"},              // U+00DC
      {"\xe2\x82\xac", "M-bM-^BM-,"},          // U+20AC
      {"\xf0\x9f\x98\x80", "M-pM-^_M-^XM-^@"},  // U+1F600
      {"caf\xc3\xa9 \xc2\xa0\xc2\xb5\xce\xa9", "caf\xc3\xa9 \xc2\xa0\xc2\xb5\xce\xa9"},
      // Not a whole UTF-8 character: byte by byte.
      {"\xc2", "\xc2"},
      {"\xc2" "A", "\xc2" "A"},
      {"\xc2\x1b", "\xc2^["},
      {"\xe2\x82", "\xe2M-^B"},
      {"\xc0\x9b", "\xc0M-^["},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VisibleOnTerminal(c.reply), c.shown) << c.shown;
  }
}

TEST_F(RunTest, IdentityReachesATerminalWithVisibleControlCharactersAndAPipeAsReceived) {
  const std::string identity = "Kelvane,PLQ-40\x1b]0;owned\x07\x1b[2J,1\x7f,2.1\r\n";
  struct Case {
    bool terminal;
    std::string shown;
  };
  // The field is made visible as a whole: its NUL and blanks stay.
  const std::string padding = ReplyField(identity).substr(identity.size());
  const Case cases[] = {
      {false, identity + padding},
      {true, "Kelvane,PLQ-40^[]0;owned^G^[[2J,1^?,2.1\r\n" + padding},
  };
  for (const Case& c : cases) {
    ScriptedVisaInstrument local;
    local.Answer("*IDN?", {identity});
    local.Answer("SYSTem:ERRor:ALL?", {"0,\"No error\"\n"});
    local.Answer("*STB?", {"0\n"});
    local.Answer("*ESR?", {"0\n"});
    terminal_output = c.terminal;
    const ToolOutcome outcome = RunToolWith({"Demo", "128"});
    terminal_output = false;
    EXPECT_NE(outcome.out.find("**3** remote instrument detected :\n" + c.shown + "\n\n"),
              std::string::npos)
        << c.terminal;
    EXPECT_EQ(status_code, kResultSuccess);
  }
}

TEST_F(RunTest, ReportNamesEveryResultCode) {
  // The known codes, their neighbours and the extremes; codes 5, 7 and 10
  // and beyond have no text of their own.
  for (const int32_t code : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, -1, INT32_MIN}) {
    std::ostringstream captured;
    std::streambuf* previous = std::cout.rdbuf(captured.rdbuf());
    debugx = true;
    status_code = code;
    ReportResult();
    debugx = false;
    ReportResult();
    std::cout.rdbuf(previous);
    EXPECT_EQ(captured.str(), VerdictText(code)) << code;
  }
}

}  // namespace
