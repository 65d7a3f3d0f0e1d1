// The reload dialogue: families, preparation, recall command, verdict.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "channel.h"
#include "reload.h"
#include "run.h"
#include "scripted_visa_instrument.h"
#include "tool_harness.h"
#include "verdicts.h"

namespace {

const std::string kPlqPrefix = "MMEM:LOAD:STAT 1,'C:\\K_V\\Instr\\user\\";
const std::string kQnPrefix = "MMEM:LOAD:STAT 1,'C:\\Kelvane\\NWA\\RecallSets\\";
const std::string kPanel = "DISP:MENU:KEY:SEL 'TRM_Panel.bat'";

void AnswerStatus(ScriptedVisaInstrument& fake, const std::string& stb, const std::string& esr) {
  fake.Answer("*STB?", {stb + "\n"});
  fake.Answer("*ESR?", {esr + "\n"});
}

TEST(FamilyTest, IdentityPicksFamilyPreparationAndRecallCommand) {
  struct Case {
    std::string identity;
    std::string setup;
    int32_t family;
    std::vector<std::string> written;
  };
  const Case cases[] = {
      {"Kelvane,PLQ-40,1,2\n", "Demo", kFamilyPlq,
       {"*IDN?", "SYSTem:ERRor:ALL?", kPlqPrefix + "Demo.dfl'", "*STB?", "*ESR?"}},
      {"Kelvane,QN-8,1,2\n", "Demo", kFamilyQn,
       {"*IDN?", "SYSTem:ERRor:ALL?", kQnPrefix + "Demo.qnd'", "*STB?", "*ESR?", kPanel}},
      {"Kelvane,PLT-2,1,2\n", "Demo.dfl", kFamilyPlt,
       {"*IDN?", "SYSTem:ERRor?", "MMEM:SEL:ALL", kPlqPrefix + "Demo.dfl'", "*STB?", "*ESR?"}},
      // Test order decides when several tokens appear.
      {"Kelvane,QN-PLQ,1,2\n", "A", kFamilyPlq,
       {"*IDN?", "SYSTem:ERRor:ALL?", kPlqPrefix + "A.dfl'", "*STB?", "*ESR?"}},
      {"Kelvane,PLT/QN,1,2\n", "A", kFamilyQn,
       {"*IDN?", "SYSTem:ERRor:ALL?", kQnPrefix + "A.qnd'", "*STB?", "*ESR?", kPanel}},
      // A token at the very start does not count, and hides later ones.
      {"PLQ,QN-8,1,2\n", "A", kFamilyQn,
       {"*IDN?", "SYSTem:ERRor:ALL?", kQnPrefix + "A.qnd'", "*STB?", "*ESR?", kPanel}},
      {"PLQ-40,PLQ,1\n", "A", kFamilyUnsupported, {"*IDN?"}},
      {"Someone,Scope 3000,1,1\n", "A", kFamilyUnsupported, {"*IDN?"}},
      {"\n", "A", kFamilyUnsupported, {"*IDN?"}},
      // A quote in the name is doubled: it cannot end the file name.
      {"Kelvane,PLQ-40,1,2\n", "Bob's", kFamilyPlq,
       {"*IDN?", "SYSTem:ERRor:ALL?", kPlqPrefix + "Bob''s.dfl'", "*STB?", "*ESR?"}},
      {"Kelvane,PLQ-40,1,2\n", "x';*RST;'", kFamilyPlq,
       {"*IDN?", "SYSTem:ERRor:ALL?", kPlqPrefix + "x'';*RST;''.dfl'", "*STB?", "*ESR?"}},
      {"Kelvane,PLQ-40,1,2\n", "", kFamilyPlq,
       {"*IDN?", "SYSTem:ERRor:ALL?", kPlqPrefix + ".dfl'", "*STB?", "*ESR?"}},
  };
  for (const Case& c : cases) {
    ScriptedVisaInstrument fake;
    fake.Answer("*IDN?", {c.identity});
    fake.Answer("SYSTem:ERRor:ALL?", {"0,\"No error\"\n"});
    fake.Answer("SYSTem:ERRor?", {"0,\"No error\"\n"});
    AnswerStatus(fake, "0", "0");
    RunToolWith({c.setup});
    EXPECT_EQ(act_instr, c.family) << c.identity;
    EXPECT_EQ(fake.written(), c.written) << c.identity;
    EXPECT_EQ(status_code, c.family == kFamilyUnsupported ? kResultUnsupportedInstrument
                                                          : kResultSuccess)
        << c.identity;
    // Every path closes what it opened.
    ASSERT_GE(fake.calls().size(), 2u);
    EXPECT_EQ(fake.calls().back().kind, VisaCall::kClose);
    EXPECT_EQ(fake.calls().back().session, ScriptedVisaInstrument::kResourceManager);
  }
}

TEST(FamilyTest, VerboseTraceShowsRecallCommandAsSent) {
  ScriptedVisaInstrument fake;
  fake.Answer("*IDN?", {"Kelvane,PLQ-40,1,2\n"});
  fake.Answer("SYSTem:ERRor:ALL?", {"0,\"No error\"\n"});
  const ToolOutcome outcome = RunToolWith({"Bob's", "128"});
  EXPECT_NE(outcome.out.find("**4** status load command to INSTR :\n" + kPlqPrefix +
                             "Bob''s.dfl'\n\n"),
            std::string::npos);
}

TEST(FamilyTest, UnsupportedInstrumentClosesAndReportsWithoutFurtherCommands) {
  ScriptedVisaInstrument fake;
  fake.Answer("*IDN?", {"Someone,Other,1,1\n"});
  const ToolOutcome outcome = RunToolWith({"Demo", "128"});
  EXPECT_EQ(fake.written(), std::vector<std::string>{"*IDN?"});
  EXPECT_NE(outcome.out.find("**3** remote instrument detected :\n" +
                             ReplyField("Someone,Other,1,1\n") + "\n\n" +
                             VerdictText(kResultUnsupportedInstrument)),
            std::string::npos);
  EXPECT_EQ(outcome.out.find("**4**"), std::string::npos);
  EXPECT_EQ(par_1, "Demo");
}

TEST(DrainTest, ReadsTheQueueUntilItIsEmpty) {
  ScriptedVisaInstrument fake;
  fake.Answer("*IDN?", {"Kelvane,PLT-2,1,2\n"});
  fake.Answer("SYSTem:ERRor?", {"-221,\"Settings conflict\"\n", "-222,\"Data out of range\"\n",
                                "-113,\"Undefined header\"\n", "0,\"No error\"\n"});
  AnswerStatus(fake, "0", "0");
  RunToolWith({"Demo.dfl"});
  const std::vector<std::string> expected = {
      "*IDN?",        "SYSTem:ERRor?", "SYSTem:ERRor?",          "SYSTem:ERRor?", "SYSTem:ERRor?",
      "MMEM:SEL:ALL", kPlqPrefix + "Demo.dfl'", "*STB?",         "*ESR?"};
  EXPECT_EQ(fake.written(), expected);
  EXPECT_EQ(status_code, kResultSuccess);
}

// A queue that never empties: the drain stops after 1,000 reads or once it
// has taken 10 s, whichever comes first, and the preparation goes on.
TEST(DrainTest, GivesUpAfterAThousandReadsOrTenSecondsAndGoesOn) {
  using std::chrono::milliseconds;
  struct Case {
    milliseconds read_duration;
    int reads;
  };
  const Case cases[] = {
      {milliseconds(0), kMaxErrorQueueReads},
      {milliseconds(9), kMaxErrorQueueReads},  // 9 s for them all
      {milliseconds(11), 910},                 // the last starts at 9.999 s
      {milliseconds(400), 25},                 // once 1,000 reads and 400 s
      {milliseconds(10000), 1},
  };
  for (const Case& c : cases) {
    ScriptedVisaInstrument fake;
    fake.read_duration = c.read_duration;
    fake.Answer("*IDN?", {"Kelvane,PLT-2,1,2\n"});
    fake.Answer("SYSTem:ERRor?", {"-350,\"Queue overflow\"\n"});
    AnswerStatus(fake, "0", "0");
    RunToolWith({"Demo"});
    std::vector<std::string> expected = {"*IDN?"};
    expected.insert(expected.end(), c.reads, "SYSTem:ERRor?");
    expected.insert(expected.end(), {"MMEM:SEL:ALL", kPlqPrefix + "Demo'", "*STB?", "*ESR?"});
    EXPECT_EQ(fake.written(), expected) << c.read_duration.count() << " ms per read";
    EXPECT_EQ(status_code, kResultSuccess) << c.read_duration.count() << " ms per read";
  }
}

TEST(DrainTest, AFailedReadEndsTheDrain) {
  ScriptedVisaInstrument fake;
  fake.Answer("*IDN?", {"Kelvane,PLT-2,1,2\n"});
  fake.failing_reads_after.insert("SYSTem:ERRor?");
  AnswerStatus(fake, "0", "0");
  RunToolWith({"Demo"});
  const std::vector<std::string> written = fake.written();
  EXPECT_EQ(std::count(written.begin(), written.end(), "SYSTem:ERRor?"), 1);
  EXPECT_EQ(status_code, kResultIoFailed);
}

TEST(VerdictTest, StatusRegistersDecideByFamily) {
  struct Case {
    const char* identity;
    const char* stb;
    const char* esr;
    int32_t result;
    bool panel;
  };
  const Case cases[] = {
      {"K,PLQ,1", "0", "0", kResultSuccess, false},
      {"K,PLQ,1", "4", "32", kResultSuccess, false},
      {"K,PLQ,1", "4", "48", kResultSetupNotAvailable, false},
      {"K,PLQ,1", "4", "16", kResultSetupNotAvailable, false},
      {"K,PLQ,1", "4", "4", kResultSuccess, false},  // neither: keeps the clean 0
      {"K,PLQ,1", "0", "16", kResultSuccess, false},
      {"K,PLQ,1", "68", "16", kResultSetupNotAvailable, false},
      {"K,PLQ,1", "  4", "  16", kResultSetupNotAvailable, false},
      {"K,PLT,1", "0", "16", kResultSuccess, false},
      {"K,PLT,1", "4", "16", kResultSetupNotAvailable, false},
      {"K,PLT,1", "68", "16", kResultSetupNotAvailable, false},
      {"K,PLT,1", "4", "32", kResultSuccess, false},  // neither
      {"K,QN,1", "0", "0", kResultSuccess, true},
      {"K,QN,1", "0", "16", kResultSuccess, false},  // neither: no panel command
      {"K,QN,1", "68", "16", kResultSetupNotAvailable, false},
      {"K,QN,1", "36", "16", kResultSetupNotAvailable, false},
  };
  for (const Case& c : cases) {
    ScriptedVisaInstrument fake;
    fake.Answer("*IDN?", {std::string(c.identity) + "\n"});
    fake.Answer("SYSTem:ERRor:ALL?", {"0,\"No error\"\n"});
    fake.Answer("SYSTem:ERRor?", {"0,\"No error\"\n"});
    AnswerStatus(fake, c.stb, c.esr);
    const ToolOutcome outcome = RunToolWith({"Demo", "128"});
    const std::string tag = std::string(c.identity) + " stb " + c.stb + " esr " + c.esr;
    EXPECT_EQ(status_code, c.result) << tag;
    EXPECT_EQ(fake.written().back() == kPanel, c.panel) << tag;
    EXPECT_NE(outcome.out.find("**5** INSTR status byte & error status register :\nStatus STB :" +
                               std::to_string(xstoi(c.stb)) + "\nStatus ESR :" +
                               std::to_string(xstoi(c.esr)) + "\n\n"),
              std::string::npos)
        << tag;
  }
}

// The first failed write or read ends the dialogue: nothing more is written
// or read, both sessions are closed, the trace shows the sections reached,
// and the run ends with the failure, never with success or a rejection.
TEST(VerdictTest, FailureIsNeverOverwrittenBySuccess) {
  struct Case {
    const char* name;
    const char* identity;
    std::string failing_write;
    std::string failing_read_after;
    std::vector<std::string> written;
    int last_section;
  };
  const std::string plq_recall = kPlqPrefix + "Demo.dfl'";
  const std::string plt_recall = kPlqPrefix + "Demo'";
  const std::string qn_recall = kQnPrefix + "Demo.qnd'";
  const std::vector<std::string> plt_status = {"*IDN?", "SYSTem:ERRor?", "MMEM:SEL:ALL",
                                               plt_recall, "*STB?"};
  const Case cases[] = {
      {"identity write", "K,PLQ,1", "*IDN?", "", {"*IDN?"}, 3},
      {"identity read", "K,PLQ,1", "", "*IDN?", {"*IDN?"}, 3},
      {"error list write", "K,QN,1", "SYSTem:ERRor:ALL?", "", {"*IDN?", "SYSTem:ERRor:ALL?"}, 3},
      {"error list read", "K,PLQ,1", "", "SYSTem:ERRor:ALL?", {"*IDN?", "SYSTem:ERRor:ALL?"}, 3},
      {"drain read", "K,PLT,1", "", "SYSTem:ERRor?", {"*IDN?", "SYSTem:ERRor?"}, 3},
      {"select all", "K,PLT,1", "MMEM:SEL:ALL", "", {"*IDN?", "SYSTem:ERRor?", "MMEM:SEL:ALL"}, 3},
      {"recall write", "K,PLQ,1", plq_recall, "", {"*IDN?", "SYSTem:ERRor:ALL?", plq_recall}, 4},
      {"status byte write", "K,PLT,1", "*STB?", "", plt_status, 5},
      {"status byte read", "K,PLQ,1", "", "*STB?",
       {"*IDN?", "SYSTem:ERRor:ALL?", plq_recall, "*STB?"}, 5},
      {"event status write", "K,QN,1", "*ESR?", "",
       {"*IDN?", "SYSTem:ERRor:ALL?", qn_recall, "*STB?", "*ESR?"}, 5},
      {"event status read", "K,PLT,1", "", "*ESR?",
       {"*IDN?", "SYSTem:ERRor?", "MMEM:SEL:ALL", plt_recall, "*STB?", "*ESR?"}, 5},
      {"panel command", "K,QN,1", kPanel, "",
       {"*IDN?", "SYSTem:ERRor:ALL?", qn_recall, "*STB?", "*ESR?", kPanel}, 5},
  };
  for (const Case& c : cases) {
    ScriptedVisaInstrument fake;
    fake.Answer("*IDN?", {std::string(c.identity) + "\n"});
    fake.Answer("SYSTem:ERRor:ALL?", {"0,\"No error\"\n"});
    fake.Answer("SYSTem:ERRor?", {"0,\"No error\"\n"});
    AnswerStatus(fake, "0", "0");
    if (!c.failing_write.empty()) fake.failing_writes.insert(c.failing_write);
    if (!c.failing_read_after.empty()) fake.failing_reads_after.insert(c.failing_read_after);
    const ToolOutcome outcome = RunToolWith({"Demo", "128"});
    EXPECT_EQ(status_code, kResultIoFailed) << c.name;
    EXPECT_TRUE(EndsWith(outcome.out, "\n" + VerdictText(kResultIoFailed))) << c.name;
    EXPECT_EQ(fake.written(), c.written) << c.name;
    // The failed call is the last before the two closes.
    const std::vector<VisaCall>& calls = fake.calls();
    ASSERT_GE(calls.size(), 3u) << c.name;
    const VisaCall& failed = calls[calls.size() - 3];
    EXPECT_EQ(failed.kind, c.failing_write.empty() ? VisaCall::kRead : VisaCall::kWrite) << c.name;
    EXPECT_EQ(calls[calls.size() - 2].kind, VisaCall::kClose) << c.name;
    EXPECT_EQ(calls[calls.size() - 2].session, ScriptedVisaInstrument::kSession) << c.name;
    EXPECT_EQ(calls.back().session, ScriptedVisaInstrument::kResourceManager) << c.name;
    for (int section = 3; section <= 6; ++section) {
      const bool shown = outcome.out.find("**" + std::to_string(section) + "**") != std::string::npos;
      EXPECT_EQ(shown, section <= c.last_section) << c.name << ": section " << section;
    }
  }
}

// A status register's reply that is not a decimal integer (blanks, a sign,
// digits, then only blanks or the line end) says nothing about the recall:
// a failed exchange like any other, and the end of the dialogue.
TEST(VerdictTest, StatusReplyThatIsNotADecimalIntegerIsAFailedExchange) {
  struct Case {
    std::string reply;
    bool readable;
  };
  const Case cases[] = {
      {"0\n", true},
      {"0", true},
      {"  +0\r\n", true},
      {"\t-0 \t\n", true},
      {"00000000000000\n", true},
      {"0" + std::string(300, ' ') + "\n", true},  // longer than the field
      {"ERROR\n", false},
      {"\n", false},
      {"0x24\n", false},
      {"0,\"No error\"\n", false},
      {"0 4\n", false},
      {"0\n4\n", false},
      {"\n0\n", false},
      {"+\n", false},
      {"0.0\n", false},
      {std::string("0\0" "4\n", 4), false},
      {"0\x1b[2J\n", false},
  };
  for (const char* query : {"*STB?", "*ESR?"}) {
    for (const Case& c : cases) {
      const std::string tag = std::string(query) + " answered \"" + c.reply + "\"";
      ScriptedVisaInstrument fake;
      fake.Answer("*IDN?", {"K,QN,1\n"});
      fake.Answer("SYSTem:ERRor:ALL?", {"0,\"No error\"\n"});
      AnswerStatus(fake, "0", "0");
      fake.Answer(query, {c.reply});
      const ToolOutcome outcome = RunToolWith({"Demo", "128"});
      std::vector<std::string> written = {"*IDN?", "SYSTem:ERRor:ALL?", kQnPrefix + "Demo.qnd'",
                                          "*STB?"};
      if (c.readable) {
        written.insert(written.end(), {"*ESR?", kPanel});
      } else if (query == std::string("*ESR?")) {
        written.push_back("*ESR?");
      }
      EXPECT_EQ(fake.written(), written) << tag;
      EXPECT_EQ(status_code, c.readable ? kResultSuccess : kResultIoFailed) << tag;
      EXPECT_NE(outcome.out.find("\n**5** INSTR status byte & error status register :\n"),
                std::string::npos)
          << tag;
    }
  }
}

TEST(VerdictTest, FailedIdentificationEndsTheRunRightAfterIt) {
  ScriptedVisaInstrument fake;
  fake.failing_reads_after.insert("*IDN?");
  fake.failed_read_bytes = "Kelvane,PL";
  RunToolWith({"Demo"});
  EXPECT_EQ(fake.written(), std::vector<std::string>{"*IDN?"});
  EXPECT_EQ(status_code, kResultIoFailed);
  using K = VisaCall;
  EXPECT_EQ(fake.kinds(), (std::vector<VisaCall::Kind>{K::kOpenDefaultRM, K::kOpen,
                                                        K::kSetAttribute, K::kWrite, K::kRead,
                                                        K::kClose, K::kClose}));
}

// An identity that trickles in under the timeout, read after read, fails
// once its reads have taken 1 s: that ends the dialogue like any failed
// read, with nothing more sent and both sessions closed.
TEST(VerdictTest, ReplyOutlastingItsTimeEndsTheRunRightAfterIt) {
  ScriptedVisaInstrument fake;
  fake.read_duration = std::chrono::milliseconds(450);
  fake.reads_honour_timeout = true;
  fake.Answer("*IDN?", {"Kelvane,PLQ-40," + std::string(1000, ' ') + "\n"});
  const ToolOutcome outcome = RunToolWith({"Demo", "128"});
  EXPECT_EQ(fake.written(), std::vector<std::string>{"*IDN?"});
  EXPECT_EQ(status_code, kResultIoFailed);
  EXPECT_TRUE(EndsWith(outcome.out, "\n" + VerdictText(kResultIoFailed)));
  using K = VisaCall;
  EXPECT_EQ(fake.kinds(),
            (std::vector<VisaCall::Kind>{K::kOpenDefaultRM, K::kOpen, K::kSetAttribute, K::kWrite,
                                         K::kRead, K::kRead, K::kSetAttribute, K::kRead,
                                         K::kClose, K::kClose}));
}

}  // namespace
