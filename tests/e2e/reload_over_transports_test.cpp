// The whole reload over every transport of kTransports: the tool, our VISA
// library and the simulated instrument. The typical run byte for byte, and
// each family and each outcome of the dialogue with the exact transcript of
// what the instrument received.
#include <string>
#include <vector>

#include "transports.h"

namespace e2e {
namespace {

constexpr char kIdentity[] = "Kelvane,PLQ-40,100042,2.1";

std::vector<std::string> PlqTranscript(const std::string& setup_file) {
  return {"*IDN?", "SYSTem:ERRor:ALL?",
          "MMEM:LOAD:STAT 1,'" + kLoggedPlqDirectory + setup_file + "'", "*STB?", "*ESR?"};
}

class ReloadOver : public ::testing::TestWithParam<Transport> {};

TEST_P(ReloadOver, TypicalRun) {
  const std::unique_ptr<Instrument> instrument = GetParam().make();
  ASSERT_TRUE(instrument->AddSetupFile("Demo.dfl"));
  ASSERT_TRUE(instrument->Start({"--family", "PLQ", "--identity", kIdentity}));
  const testproc::Outcome outcome = instrument->RunTool(instrument->Parameters("Demo", "128"));

  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.out, instrument->TypicalTraceHere(std::string(kIdentity) + "\n"));
  EXPECT_EQ(outcome.exit_status, 0);
  const std::vector<std::string> transcript = PlqTranscript("Demo.dfl");
  EXPECT_EQ(instrument->Transcript(transcript.size()), transcript);
  EXPECT_TRUE(instrument->Stop());
}

TEST_P(ReloadOver, EachFamilyAndEachOutcome) {
  struct Case {
    const char* name;
    std::vector<std::string> simulator_options;
    const char* setup;
    int result;
    std::vector<std::string> transcript;
    bool needs_preloaded_errors;
  };
  const Case cases[] = {
      {"PLQ", {"--family", "PLQ"}, "Demo", 0, PlqTranscript("Demo.dfl"), false},
      {"QN",
       {"--family", "QN"},
       "Demo",
       0,
       {"*IDN?", "SYSTem:ERRor:ALL?", "MMEM:LOAD:STAT 1,'" + kLoggedQnDirectory + "Demo.qnd'",
        "*STB?", "*ESR?", "DISP:MENU:KEY:SEL 'TRM_Panel.bat'"},
       false},
      {"PLT",
       {"--family", "PLT"},
       "Demo.dfl",
       0,
       {"*IDN?", "SYSTem:ERRor?", "MMEM:SEL:ALL",
        "MMEM:LOAD:STAT 1,'" + kLoggedPlqDirectory + "Demo.dfl'", "*STB?", "*ESR?"},
       false},
      {"queued errors drained",
       {"--family", "PLT", "--errors", "3"},
       "Demo.dfl",
       0,
       {"*IDN?", "SYSTem:ERRor?", "SYSTem:ERRor?", "SYSTem:ERRor?", "SYSTem:ERRor?", "MMEM:SEL:ALL",
        "MMEM:LOAD:STAT 1,'" + kLoggedPlqDirectory + "Demo.dfl'", "*STB?", "*ESR?"},
       true},
      {"missing setup file", {"--family", "PLQ"}, "Absent", 6, PlqTranscript("Absent.dfl"), false},
      {"unknown identity", {"--identity", "Someone,Scope 3000,1,1"}, "Demo", 8, {"*IDN?"}, false},
      // The doubled quotes keep the name one file name: no further command
      // reaches the instrument, and the file is simply not there.
      {"quote in the setup name",
       {"--family", "PLQ"},
       "x';*RST;'",
       6,
       PlqTranscript("x'';*RST;''.dfl"),
       false},
  };
  for (const Case& c : cases) {
    if (c.needs_preloaded_errors && !GetParam().preloads_errors) continue;
    SCOPED_TRACE(c.name);
    const std::unique_ptr<Instrument> instrument = GetParam().make();
    ASSERT_TRUE(instrument->AddSetupFile("Demo.dfl"));
    ASSERT_TRUE(instrument->AddSetupFile("Demo.qnd"));
    ASSERT_TRUE(instrument->Start(c.simulator_options));
    const testproc::Outcome outcome = instrument->RunTool(instrument->Parameters(c.setup, "384"));
    ASSERT_TRUE(outcome.finished);
    EXPECT_EQ(outcome.exit_status, c.result);
    EXPECT_TRUE(EndsWith(outcome.out, VerdictText(c.result))) << outcome.out;
    EXPECT_EQ(instrument->Transcript(c.transcript.size()), c.transcript);
    EXPECT_TRUE(instrument->Stop());
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, ReloadOver, ::testing::ValuesIn(kTransports),
                         [](const ::testing::TestParamInfo<Transport>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace e2e
