// The tool at an ASRL address when the serial line or the port misbehaves:
// the simulator's serial faults (replies without their newline, garbled,
// at a slow baud rate), an instrument that never answers, a port that is
// missing and a path that is no serial port. Each row: the result code and
// its verdict, what reached the instrument, and a time bound from the
// tool's timeout (flags 384: verbose, and the result as exit status).
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "channel.h"
#include "e2e_fixture.h"

namespace e2e {
namespace {

using std::chrono::milliseconds;

const milliseconds kInstrumentTimeout{kInstrumentTimeoutMs};
// Process start-up and sanitizer builds; the bound catches a hang.
constexpr milliseconds kSlack{3000};
// What an unusable port may cost: nothing is waited for.
constexpr milliseconds kAtOnce{1500};

const std::string kLoggedNewline = "\\x0a";
const std::vector<std::string> kIdentifyOnly = {"*IDN?" + kLoggedNewline};

std::vector<std::string> PlqDialogue() {
  std::vector<std::string> dialogue = {
      "*IDN?", "SYSTem:ERRor:ALL?",
      "MMEM:LOAD:STAT 1,'" + kLoggedPlqDirectory + "Demo.dfl'", "*STB?", "*ESR?"};
  for (std::string& message : dialogue) message += kLoggedNewline;
  return dialogue;
}

struct SerialFaultCase {
  std::string name;
  std::vector<std::string> simulator_options;
  int result;
  std::vector<std::string> transcript;
  milliseconds bound;
};

std::vector<SerialFaultCase> Rows() {
  return {
      {"ReplyWithoutNewline", {"--serial-no-termchar"}, 2, kIdentifyOnly,
       kInstrumentTimeout + kSlack},
      // Its identity is not one the tool knows.
      {"GarbledReply", {"--serial-garble"}, 8, kIdentifyOnly, kSlack},
      // 240 bytes a second: every reply within the timeout.
      {"SlowLine", {"--serial-baud", "2400"}, 0, PlqDialogue(), kSlack + kSlack},
      // 5 bytes a second: the identity takes longer than the timeout.
      {"LineTooSlow", {"--serial-baud", "50"}, 2, kIdentifyOnly, kMaxReplyTime + kSlack},
  };
}

class SerialFault : public ::testing::TestWithParam<SerialFaultCase> {};

TEST_P(SerialFault, EndsWithItsVerdictInTime) {
  const SerialFaultCase& c = GetParam();
  Rig rig;
  ASSERT_TRUE(rig.AddSetupFile("Demo.dfl"));
  std::vector<std::string> options = {"--family", "PLQ", "--serial", rig.serial_link()};
  options.insert(options.end(), c.simulator_options.begin(), c.simulator_options.end());
  ASSERT_TRUE(rig.StartSimulator(options));
  const testproc::Outcome run =
      rig.RunTool({"Demo", "384", "ASRL" + rig.serial_link() + "::INSTR"}, c.bound);
  ASSERT_TRUE(run.finished) << "still running at " << c.bound.count() << " ms";
  EXPECT_EQ(run.exit_status, c.result);
  EXPECT_TRUE(EndsWith(run.out, VerdictText(c.result))) << run.out;
  EXPECT_TRUE(rig.StopSimulator());
  EXPECT_EQ(rig.Transcript(), c.transcript);
  EXPECT_TRUE(NoChildLeft());
}

INSTANTIATE_TEST_SUITE_P(Serial, SerialFault, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<SerialFaultCase>& info) {
                           return info.param.name;
                         });

// A port that is there and silent: a pseudo-terminal nobody answers on.
TEST(SerialPort, SilentInstrumentFailsTheReadInTime) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string address = std::string("ASRL") + ::ptsname(master) + "::INSTR";
  Rig rig;
  const milliseconds bound = kInstrumentTimeout + kSlack;
  const testproc::Outcome run = rig.RunTool({"Demo", "384", address}, bound);
  ::close(master);
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.exit_status, 2);
  EXPECT_TRUE(EndsWith(run.out, VerdictText(2))) << run.out;
}

// No port at the path, or something that is no serial port there: the
// session cannot be opened, and nothing is waited for.
TEST(SerialPort, WhatIsNoPortFailsTheOpenAtOnce) {
  Rig rig;
  ASSERT_TRUE(rig.AddSetupFile("Demo.dfl"));
  for (const std::string& path :
       {rig.serial_link(), std::string("/dev/null"), rig.store() + "/Demo.dfl", rig.store()}) {
    SCOPED_TRACE(path);
    const std::vector<std::string> parameters = {"Demo", "384", "ASRL" + path + "::INSTR"};
    const testproc::Outcome run = rig.RunTool(parameters, kAtOnce + kSlack);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exit_status, 3);
    EXPECT_EQ(run.out, CommandLineTrace(parameters) + VerdictText(3));
    EXPECT_LT(run.elapsed, kAtOnce);
  }
}

}  // namespace
}  // namespace e2e
