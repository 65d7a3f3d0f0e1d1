// The whole reload over HiSLIP: the tool, our VISA library at a hislip
// address, the simulated instrument at its default HiSLIP port.
#include "e2e_fixture.h"

namespace e2e {
namespace {

constexpr char kIdentity[] = "Kelvane,PLQ-40,100042,2.1";

TEST(HislipEndToEnd, TypicalRun) {
  Rig rig;
  ASSERT_TRUE(rig.AddSetupFile("Demo.dfl"));
  ASSERT_TRUE(rig.StartSimulator({"--family", "PLQ", "--identity", kIdentity}));
  const testproc::Outcome outcome = rig.RunTool({"Demo", "128", kHislipAddress});

  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.out, TypicalTraceAt(std::string(kIdentity) + "\n", kHislipAddress));
  EXPECT_EQ(outcome.exit_status, 0);
  const std::vector<std::string> transcript = {
      "*IDN?", "SYSTem:ERRor:ALL?", "MMEM:LOAD:STAT 1,'" + kLoggedPlqDirectory + "Demo.dfl'",
      "*STB?", "*ESR?"};
  rig.AwaitTranscript(transcript.size(), kTranscriptDeadline);
  EXPECT_EQ(rig.Transcript(), transcript);
}

TEST(HislipEndToEnd, EachFamilyAndEachOutcome) {
  struct Case {
    const char* name;
    std::vector<std::string> simulator_options;
    const char* setup;
    int result;
    std::vector<std::string> transcript;
  };
  const Case cases[] = {
      {"PLQ", {"--family", "PLQ"}, "Demo", 0,
       {"*IDN?", "SYSTem:ERRor:ALL?", "MMEM:LOAD:STAT 1,'" + kLoggedPlqDirectory + "Demo.dfl'",
        "*STB?", "*ESR?"}},
      {"QN", {"--family", "QN"}, "Demo", 0,
       {"*IDN?", "SYSTem:ERRor:ALL?", "MMEM:LOAD:STAT 1,'" + kLoggedQnDirectory + "Demo.qnd'",
        "*STB?", "*ESR?", "DISP:MENU:KEY:SEL 'TRM_Panel.bat'"}},
      {"PLT", {"--family", "PLT", "--errors", "2"}, "Demo.dfl", 0,
       {"*IDN?", "SYSTem:ERRor?", "SYSTem:ERRor?", "SYSTem:ERRor?", "MMEM:SEL:ALL",
        "MMEM:LOAD:STAT 1,'" + kLoggedPlqDirectory + "Demo.dfl'", "*STB?", "*ESR?"}},
      {"missing setup file", {"--family", "PLQ"}, "Absent", 6,
       {"*IDN?", "SYSTem:ERRor:ALL?", "MMEM:LOAD:STAT 1,'" + kLoggedPlqDirectory + "Absent.dfl'",
        "*STB?", "*ESR?"}},
      {"unknown identity", {"--identity", "Someone,Scope 3000,1,1"}, "Demo", 8, {"*IDN?"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    ASSERT_TRUE(rig.AddSetupFile("Demo.dfl"));
    ASSERT_TRUE(rig.AddSetupFile("Demo.qnd"));
    ASSERT_TRUE(rig.StartSimulator(c.simulator_options));
    const testproc::Outcome outcome = rig.RunTool({c.setup, "384", kHislipAddress});
    ASSERT_TRUE(outcome.finished);
    EXPECT_EQ(outcome.exit_status, c.result);
    EXPECT_TRUE(EndsWith(outcome.out, VerdictText(c.result))) << outcome.out;
    rig.AwaitTranscript(c.transcript.size(), kTranscriptDeadline);
    EXPECT_EQ(rig.Transcript(), c.transcript);
    EXPECT_TRUE(rig.StopSimulator());
  }
}

}  // namespace
}  // namespace e2e
