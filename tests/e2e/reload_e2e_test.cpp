// The whole reload over the wire: tool, our VISA library, simulated
// instrument.
#include "e2e_fixture.h"

namespace e2e {
namespace {

constexpr char kIdentity[] = "Kelvane,PLQ-40,100042,2.1";

TEST(EndToEnd, TypicalRunAtTheDefaultAddress) {
  Rig rig;
  ASSERT_TRUE(rig.AddSetupFile("Demo.dfl"));
  ASSERT_TRUE(rig.StartSimulator({"--family", "PLQ", "--identity", kIdentity}));
  const testproc::Outcome outcome = rig.RunTool({"Demo", "128"});

  const std::string expected = TypicalTrace(std::string(kIdentity) + "\n");
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.out, expected);
  EXPECT_EQ(outcome.exit_status, 0);
  EXPECT_EQ(rig.Transcript(), (std::vector<std::string>{
                              "*IDN?", "SYSTem:ERRor:ALL?",
                              "MMEM:LOAD:STAT 1,'" + kLoggedPlqDirectory + "Demo.dfl'", "*STB?",
                              "*ESR?"}));
}

TEST(EndToEnd, EachFamilyReloadsItsSetup) {
  struct Case {
    const char* family;
    const char* setup;
    const char* file;
    std::vector<std::string> transcript;
  };
  const Case cases[] = {
      {"PLQ", "Demo", "Demo.dfl",
       {"*IDN?", "SYSTem:ERRor:ALL?", "MMEM:LOAD:STAT 1,'" + kLoggedPlqDirectory + "Demo.dfl'",
        "*STB?", "*ESR?"}},
      {"QN", "Demo", "Demo.qnd",
       {"*IDN?", "SYSTem:ERRor:ALL?", "MMEM:LOAD:STAT 1,'" + kLoggedQnDirectory + "Demo.qnd'",
        "*STB?", "*ESR?", "DISP:MENU:KEY:SEL 'TRM_Panel.bat'"}},
      {"PLT", "Demo.dfl", "Demo.dfl",
       {"*IDN?", "SYSTem:ERRor?", "MMEM:SEL:ALL",
        "MMEM:LOAD:STAT 1,'" + kLoggedPlqDirectory + "Demo.dfl'", "*STB?", "*ESR?"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.family);
    Rig rig;
    ASSERT_TRUE(rig.AddSetupFile(c.file));
    ASSERT_TRUE(rig.StartSimulator({"--family", c.family, "--portmapper-port", "0"}));
    const testproc::Outcome outcome = rig.RunTool({c.setup, "256", rig.FixedPortAddress()});
    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_EQ(rig.Transcript(), c.transcript);
  }
}

TEST(EndToEnd, OutcomesOfTheDialogue) {
  struct Case {
    const char* name;
    std::vector<std::string> simulator_options;
    const char* setup;
    int result;
    std::vector<std::string> transcript;
  };
  const Case cases[] = {
      {"missing setup file", {"--family", "PLQ"}, "Absent", 6,
       {"*IDN?", "SYSTem:ERRor:ALL?", "MMEM:LOAD:STAT 1,'" + kLoggedPlqDirectory + "Absent.dfl'",
        "*STB?", "*ESR?"}},
      {"unknown identity", {"--identity", "Someone,Scope 3000,1,1"}, "Demo", 8, {"*IDN?"}},
      {"queued errors drained", {"--family", "PLT", "--errors", "3"}, "Demo.dfl", 0,
       {"*IDN?", "SYSTem:ERRor?", "SYSTem:ERRor?", "SYSTem:ERRor?", "SYSTem:ERRor?",
        "MMEM:SEL:ALL", "MMEM:LOAD:STAT 1,'" + kLoggedPlqDirectory + "Demo.dfl'", "*STB?",
        "*ESR?"}},
      // The doubled quotes keep the name one file name: no further command
      // reaches the instrument, and the file is simply not there.
      {"quote in the setup name", {"--family", "PLQ"}, "x';*RST;'", 6,
       {"*IDN?", "SYSTem:ERRor:ALL?",
        "MMEM:LOAD:STAT 1,'" + kLoggedPlqDirectory + "x'';*RST;''.dfl'", "*STB?", "*ESR?"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    ASSERT_TRUE(rig.AddSetupFile("Demo.dfl"));
    std::vector<std::string> options = c.simulator_options;
    options.insert(options.end(), {"--portmapper-port", "0"});
    ASSERT_TRUE(rig.StartSimulator(options));
    const testproc::Outcome outcome = rig.RunTool({c.setup, "256", rig.FixedPortAddress()});
    EXPECT_EQ(outcome.exit_status, c.result);
    EXPECT_EQ(rig.Transcript(), c.transcript);
  }
}

TEST(EndToEnd, NothingListeningIsReportedAtOnce) {
  Rig rig;
  const testproc::Outcome outcome = rig.RunTool({"Demo", "384"});
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.exit_status, 3);
  EXPECT_TRUE(EndsWith(outcome.out, VerdictText(3)));
  // A refused connection needs no waiting at all; this bound only keeps a
  // regression to the open deadline from passing.
  EXPECT_LT(outcome.elapsed, 2000ms);
}

TEST(EndToEnd, HungInstrumentEndsTheRunWithAFailureInBoundedTime) {
  Rig rig;
  ASSERT_TRUE(rig.AddSetupFile("Demo.dfl"));
  ASSERT_TRUE(rig.StartSimulator({"--family", "PLQ", "--no-read-reply"}));
  const testproc::Outcome outcome = rig.RunTool({"Demo", "384"});
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.exit_status, 2);
  EXPECT_TRUE(EndsWith(outcome.out, VerdictText(2)));
  // One read waits the 500 ms timeout plus the library's margin.
  EXPECT_LT(outcome.elapsed, 5000ms);
  EXPECT_EQ(rig.Transcript(), std::vector<std::string>{"*IDN?"});
}

}  // namespace
}  // namespace e2e
