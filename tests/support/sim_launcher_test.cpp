// The launcher's reading of the ready line, and what it does with a
// simulator that never becomes ready.
#include "sim_launcher.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

bool NoChildLeft() { return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

TEST(SimReadyLine, ReadsThePortAndKeepsWhateverFollows) {
  struct Case {
    std::string line;
    uint16_t port;
    std::vector<std::string> more;
  };
  const Case accepted[] = {
      {"ready 40123", 40123, {}},
      {"ready 1", 1, {}},
      {"ready 65535", 65535, {}},
      // A second transport's port, in whatever words it comes.
      {"ready 40123 hislip 4880", 40123, {"hislip", "4880"}},
      {"ready 40123 4880", 40123, {"4880"}},
  };
  for (const Case& c : accepted) {
    const std::optional<testproc::SimReadyLine> ready = testproc::ParseSimReadyLine(c.line);
    ASSERT_TRUE(ready) << c.line;
    EXPECT_EQ(ready->port, c.port) << c.line;
    EXPECT_EQ(ready->more, c.more) << c.line;
  }
  for (const std::string refused :
       {"", "ready", "ready ", "ready  40123", "Ready 40123", "readying 40123", "ready 0",
        "ready 65536", "ready 0040123", "ready 401x", "ready -1", "ready +1", "40123",
        "cannot listen on 127.0.0.1"}) {
    EXPECT_FALSE(testproc::ParseSimReadyLine(refused)) << "'" << refused << "'";
  }
}

TEST(SimReadyLine, HislipPortIsTheWordAfterHislip) {
  const std::pair<std::string, uint16_t> cases[] = {
      {"ready 40123 hislip 4880", 4880}, {"ready 40123 hislip 65535", 65535},
      {"ready 40123", 0},                {"ready 40123 hislip", 0},
      {"ready 40123 4880", 0},           {"ready 40123 hislip 65536", 0},
      {"ready 40123 hislip 48x", 0},     {"ready 40123 hislip 4880 more", 0},
  };
  for (const auto& c : cases) {
    const std::optional<testproc::SimReadyLine> ready = testproc::ParseSimReadyLine(c.first);
    ASSERT_TRUE(ready) << c.first;
    EXPECT_EQ(testproc::HislipPortOf(*ready), c.second) << c.first;
  }
}

TEST(SimReadyLine, FurtherTransportsComeAsWordAndPortPairs) {
  struct Case {
    std::string line;
    uint16_t hislip;
    uint16_t socket;
  };
  const Case cases[] = {
      {"ready 40123 hislip 4880 socket 5025", 4880, 5025},
      {"ready 40123 socket 5025 hislip 4880", 4880, 5025},
      {"ready 40123 hislip 4880", 4880, 0},
      {"ready 40123 hislip 4880 socket", 0, 0},
      {"ready 40123 hislip 4880 socket 0", 4880, 0},
      {"ready 40123 hislip 4880 socket 5x25", 4880, 0},
  };
  for (const Case& c : cases) {
    const std::optional<testproc::SimReadyLine> ready = testproc::ParseSimReadyLine(c.line);
    ASSERT_TRUE(ready) << c.line;
    EXPECT_EQ(testproc::HislipPortOf(*ready), c.hislip) << c.line;
    EXPECT_EQ(testproc::SocketPortOf(*ready), c.socket) << c.line;
  }
}

// A stand-in for the simulator: a shell runs the given script, ahead of the
// simulator's path and options, which the script ignores.
testproc::SimLauncher StandIn(const std::string& script) {
  return testproc::SimLauncher({"/bin/sh", "-c", script, "stand-in"});
}

TEST(SimLauncher, AnotherFirstLineFailsTheStartAndEndsTheProcess) {
  testproc::SimLauncher launcher = StandIn("echo 'listening on 40123'; exec tail -f /dev/null");
  const ::testing::AssertionResult started = launcher.Start({});
  EXPECT_FALSE(started);
  EXPECT_NE(std::string(started.message()).find("listening on 40123"), std::string::npos)
      << started.message();
  EXPECT_EQ(launcher.port(), 0u);
  EXPECT_TRUE(NoChildLeft());
}

TEST(SimLauncher, SilenceFailsTheStartAtTheDeadlineAndEndsTheProcess) {
  testproc::SimLauncher launcher = StandIn("exec tail -f /dev/null");
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(launcher.Start({}, 300ms));
  // SIGTERM ends the stand-in at once; the bound only catches a start that
  // waits for more than its deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - before, testproc::kSimStartDeadline);
  EXPECT_TRUE(NoChildLeft());
}

TEST(SimLauncher, StopCleanlyWantsExitStatusZero) {
  testproc::SimLauncher clean = StandIn("echo 'ready 40123 hislip 4880'; exec tail -f /dev/null");
  ASSERT_TRUE(clean.Start({}));
  EXPECT_EQ(clean.port(), 40123u);
  EXPECT_EQ(clean.ready_line().more, (std::vector<std::string>{"hislip", "4880"}));
  EXPECT_EQ(clean.FixedPortAddress(), "TCPIP::127.0.0.1,40123::INSTR");
  // tail ends on SIGTERM by the signal, not with status 0.
  EXPECT_FALSE(clean.StopCleanly());

  testproc::SimLauncher trapping = StandIn(
      "tail -f /dev/null & trap 'kill $!; exit 0' TERM; echo 'ready 40123'; wait");
  ASSERT_TRUE(trapping.Start({}));
  EXPECT_TRUE(trapping.StopCleanly());
  EXPECT_TRUE(NoChildLeft());
}

}  // namespace
