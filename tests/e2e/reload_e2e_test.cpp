// What only VXI-11 at the default address shows over the wire: nothing
// listening, and a hung instrument. The dialogue itself runs over every
// transport in reload_over_transports_test.cpp.
#include "e2e_fixture.h"

namespace e2e {
namespace {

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
