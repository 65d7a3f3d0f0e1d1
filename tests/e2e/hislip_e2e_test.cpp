// The whole reload over HiSLIP: the tool, our VISA library at a hislip
// address, the simulated instrument at its default HiSLIP port.
#include "e2e_fixture.h"

namespace e2e {
namespace {

constexpr char kIdentity[] = "Kelvane,PLQ-40,100042,2.1";
const std::string kAddress = "TCPIP::localhost::hislip0::INSTR";
// The log escapes a backslash as two.
const std::string kLoggedPlqDirectory = "C:\\\\K_V\\\\Instr\\\\user\\\\";
const std::string kLoggedQnDirectory = "C:\\\\Kelvane\\\\NWA\\\\RecallSets\\\\";

TEST(HislipEndToEnd, TypicalRun) {
  Rig rig;
  ASSERT_TRUE(rig.AddSetupFile("Demo.dfl"));
  ASSERT_TRUE(rig.StartSimulator({"--family", "PLQ", "--identity", kIdentity}));
  const std::vector<std::string> parameters = {"Demo", "128", kAddress};
  const testproc::Outcome outcome = rig.RunTool(parameters);

  // The typical trace, with the address among the parameters.
  const std::string typical = TypicalTrace(std::string(kIdentity) + "\n");
  const std::string expected =
      CommandLineTrace(parameters) + typical.substr(typical.find("\n**3**"));
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.out, expected);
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
    const testproc::Outcome outcome = rig.RunTool({c.setup, "384", kAddress});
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
