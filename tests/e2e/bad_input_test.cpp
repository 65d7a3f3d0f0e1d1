// Hostile and malformed command lines against the built tool, with a
// simulated instrument listening at the default address: each gets its
// expected outcome, and the instrument's transcript shows that nothing went
// out that should not have.
#include <chrono>
#include <fstream>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_fixture.h"
#include "visa/links/vxi11/vxi11_link.h"

namespace e2e {
namespace {

using std::chrono::milliseconds;

// No row waits for the instrument. An unusable address must fail at once:
// a run that waited for the open deadline cannot end within it, and
// anything quicker leaves ample slack for start-up.
constexpr milliseconds kBound = visa::kOpenDeadline;

const std::string kLoggedRecallPrefix = "MMEM:LOAD:STAT 1,'C:\\\\K_V\\\\Instr\\\\user\\\\";
const std::string kNonAsciiSetup = "R\xC3\xA9glage";
const std::string kLoggedNonAsciiSetup = "R\\xc3\\xa9glage";

std::vector<std::string> Dialogue(const std::string& logged_setup) {
  return {"*IDN?", "SYSTem:ERRor:ALL?", kLoggedRecallPrefix + logged_setup + ".dfl'", "*STB?",
          "*ESR?"};
}

// TCP connections of this test's private network namespace, listening
// sockets left out. A connection the tool made stays in the table after it
// ends (one side waits in TIME_WAIT).
std::set<std::string> TcpConnections() {
  constexpr char kListenState[] = "0A";
  std::set<std::string> connections;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (state != kListenState) connections.insert(local + " " + remote);
    }
  }
  return connections;
}

struct BadInputCase {
  std::string name;
  std::vector<std::string> parameters;
  // Beyond --family PLQ, the default portmapper port and a store holding
  // Demo.dfl, Bob's.dfl and the non-ASCII name.
  std::vector<std::string> simulator_options;
  int exit_status;
  // Verbose runs end with this; empty: a silent run prints nothing.
  std::string verdict;
  std::vector<std::string> transcript;
  bool connects;
};

void PrintTo(const BadInputCase& c, std::ostream* out) { *out << c.name; }

std::vector<BadInputCase> BadInputRows() {
  // Makes the whole address 10,000 characters long.
  const std::string long_device(10000 - std::string("TCPIP::localhost::::INSTR").size(), 'd');
  const std::string long_setup(10000, 'A');
  const std::vector<std::string> absent = Dialogue("Absent");
  const std::vector<std::string> nothing;
  return {
      // Addresses. Everything after the first INSTR is ignored; an address
      // without one past its first character is refused before any VISA call.
      {"AddressWithoutInstr", {"Demo", "384", "TCPIP::localhost::"}, {}, 4, VerdictText(4),
       nothing, false},
      {"AddressWithInstrAtPositionZero", {"Demo", "384", "INSTR TCPIP::localhost::INSTR"}, {}, 4,
       VerdictText(4), nothing, false},
      {"AddressWithInstrTwice", {"Demo", "384", "TCPIP::localhost::INSTR::INSTR"}, {}, 0,
       VerdictText(0), Dialogue("Demo"), true},
      {"AddressWithCommandsAfterInstr", {"Demo", "384", "TCPIP::localhost::INSTR;*RST;*CLS"}, {},
       0, VerdictText(0), Dialogue("Demo"), true},
      // 10,000 characters reach the instrument as the device name of
      // create_link (the simulator must be told to take such a call), which
      // knows no such device: the open fails.
      {"AddressOfTenThousandCharacters",
       {"Demo", "384", "TCPIP::localhost::" + long_device + "::INSTR"},
       {"--max-recv-size", "16384"}, 3, VerdictText(3), nothing, true},
      {"AddressWithNonAsciiHost", {"Demo", "384", "TCPIP::h\xC3\xB4te::INSTR"}, {}, 3,
       VerdictText(3), nothing, false},
      // This namespace has no name server: the lookup fails at once.
      {"AddressWithUnresolvableHost", {"Demo", "384", "TCPIP::no-such-host.invalid::INSTR"}, {}, 3,
       VerdictText(3), nothing, false},

      // Setup names. A quote is doubled, so the name stays one file name and
      // the instrument finds the file under its real name.
      {"SetupNameEmpty", {"", "384"}, {}, 6, VerdictText(6), Dialogue(""), true},
      {"SetupNameWithQuote", {"Bob's", "384"}, {}, 0, VerdictText(0), Dialogue("Bob''s"), true},
      {"SetupNameClosingTheQuoteToAddCommands", {"x';*RST;'", "384"}, {}, 6, VerdictText(6),
       Dialogue("x'';*RST;''"), true},
      {"SetupNameWithSemicolon", {"a;*RST", "384"}, {}, 6, VerdictText(6), Dialogue("a;*RST"),
       true},
      // A control character refuses the run before any VISA call: no
      // connection at all.
      {"SetupNameWithNewline", {"Demo\n*RST", "384"}, {}, 9, VerdictText(9), nothing, false},
      {"SetupNameWithTab", {"De\tmo", "384"}, {}, 9, VerdictText(9), nothing, false},
      {"SetupNameWithDelete", {"Demo\x7F", "384"}, {}, 9, VerdictText(9), nothing, false},
      // Sent whole, in several write fragments; no such file.
      {"SetupNameOfTenThousandCharacters", {long_setup, "384"}, {}, 6, VerdictText(6),
       Dialogue(long_setup), true},
      {"SetupNameNonAscii", {kNonAsciiSetup, "384"}, {}, 0, VerdictText(0),
       Dialogue(kLoggedNonAsciiSetup), true},

      // Flags read as atoi does, saturating beyond 32 bits. The setup is
      // absent (result 6), so the exit status shows whether bit 256 was
      // taken, and the output whether bit 128 was.
      {"FlagsNonNumeric", {"Absent", "verbose"}, {}, 0, "", absent, true},
      {"FlagsWithTrailingText", {"Absent", "384abc"}, {}, 6, VerdictText(6), absent, true},
      {"FlagsHexadecimal", {"Absent", "0x180"}, {}, 0, "", absent, true},
      {"FlagsNegative", {"Absent", "-1"}, {}, 6, VerdictText(6), absent, true},
      // Wrapping would give 0 (silent) and 2147483647 (every bit) instead.
      {"FlagsBeyondThirtyTwoBits", {"Absent", "4294967296"}, {}, 6, VerdictText(6), absent, true},
      {"FlagsBelowThirtyTwoBits", {"Absent", "-2147483649"}, {}, 0, "", absent, true},
  };
}

class BadInput : public ::testing::TestWithParam<BadInputCase> {};

TEST_P(BadInput, GetsItsExpectedOutcomeAndSendsNothingElse) {
  const BadInputCase& c = GetParam();
  Rig rig;
  for (const std::string& file : {std::string("Demo.dfl"), std::string("Bob's.dfl"),
                                  kNonAsciiSetup + ".dfl"}) {
    ASSERT_TRUE(rig.AddSetupFile(file));
  }
  std::vector<std::string> options = {"--family", "PLQ"};
  options.insert(options.end(), c.simulator_options.begin(), c.simulator_options.end());
  ASSERT_TRUE(rig.StartSimulator(options));

  const std::set<std::string> before = TcpConnections();
  const testproc::Outcome run = rig.RunTool(c.parameters, kBound);
  ASSERT_TRUE(run.finished) << "the tool was still running at " << kBound.count() << " ms";
  EXPECT_EQ(run.exit_status, c.exit_status);
  RecordProperty("elapsed_ms", static_cast<int>(run.elapsed.count()));
  if (c.verdict.empty()) {
    EXPECT_EQ(run.out, "");
  } else if (c.transcript.empty()) {
    // Refused before the dialogue: the verdict follows the command line.
    EXPECT_EQ(run.out, CommandLineTrace(c.parameters) + c.verdict);
  } else {
    EXPECT_TRUE(EndsWith(run.out, c.verdict)) << run.out.substr(0, 2000);
  }
  bool connected = false;
  for (const std::string& connection : TcpConnections()) {
    if (before.count(connection) == 0) connected = true;
  }
  EXPECT_EQ(connected, c.connects);

  EXPECT_TRUE(rig.StopSimulator());
  EXPECT_EQ(rig.Transcript(), c.transcript);
  EXPECT_TRUE(NoChildLeft());
}

INSTANTIATE_TEST_SUITE_P(CommandLines, BadInput, ::testing::ValuesIn(BadInputRows()),
                         [](const ::testing::TestParamInfo<BadInputCase>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace e2e
