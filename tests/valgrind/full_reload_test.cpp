// One full reload with both ends under valgrind's memcheck: the built tool,
// finding our VISA library by itself, against morvelt-sim at the default
// address (its portmapper on port 111 of a private network namespace). An
// invalid access, a use of uninitialised memory or a definite or indirect
// leak in either process fails the test.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "process.h"
#include "sim_launcher.h"
#include "verdicts.h"

namespace {

using namespace std::chrono_literals;

// What valgrind exits with when it found an error; the tool's own exit
// status is its result code here (flag 256), 0 for a good reload.
constexpr int kMemcheckErrorStatus = 99;
constexpr char kMemcheckErrorOption[] = "--error-exitcode=99";
// Generous: memcheck runs a program many times slower, and CI shares the
// machine.
constexpr auto kSimulatorStartDeadline = 60s;
constexpr auto kRunDeadline = 120s;

std::vector<std::string> UnderMemcheck(const std::string& log_file,
                                       const std::vector<std::string>& program) {
  std::vector<std::string> argv = {VALGRIND,
                                   "--tool=memcheck",
                                   "--leak-check=full",
                                   "--errors-for-leak-kinds=definite,indirect",
                                   "--show-leak-kinds=definite,indirect",
                                   kMemcheckErrorOption,
                                   "--log-file=" + log_file};
  argv.insert(argv.end(), program.begin(), program.end());
  return argv;
}

TEST(Valgrind, FullReload) {
  testproc::TempDir dir;
  const std::string store = dir / "store";
  ASSERT_EQ(mkdir(store.c_str(), 0700), 0);
  ASSERT_TRUE(testproc::WriteFile(store + "/Demo.dfl", "stored setup\n"));
  const std::string simulator_log = dir / "simulator.memcheck";
  const std::string tool_log = dir / "tool.memcheck";

  testproc::SimLauncher simulator(UnderMemcheck(simulator_log, {}));
  ASSERT_TRUE(simulator.Start({"--store", store, "--log", dir / "messages.log"},
                              kSimulatorStartDeadline))
      << testproc::ReadFile(simulator_log);

  testproc::Options options;
  options.unset.push_back("LD_LIBRARY_PATH");
  const testproc::Outcome tool =
      testproc::Run(UnderMemcheck(tool_log, {MORVELT_TOOL, "Demo", "384"}), options, kRunDeadline);
  ASSERT_TRUE(tool.finished);
  EXPECT_NE(tool.exit_status, kMemcheckErrorStatus) << testproc::ReadFile(tool_log);
  EXPECT_EQ(tool.exit_status, 0) << tool.out;
  EXPECT_NE(tool.out.find(VerdictText(0)), std::string::npos) << tool.out;
  EXPECT_NE(testproc::ReadFile(tool_log).find("ERROR SUMMARY: 0 errors"), std::string::npos)
      << testproc::ReadFile(tool_log);

  const testproc::Outcome stopped = simulator.Stop(kRunDeadline);
  ASSERT_TRUE(stopped.finished);
  EXPECT_EQ(stopped.exit_status, 0) << testproc::ReadFile(simulator_log);
  EXPECT_NE(testproc::ReadFile(simulator_log).find("ERROR SUMMARY: 0 errors"), std::string::npos)
      << testproc::ReadFile(simulator_log);
  // The whole dialogue reached the instrument.
  EXPECT_EQ(testproc::ReadFile(dir / "messages.log"),
            "*IDN?\nSYSTem:ERRor:ALL?\nMMEM:LOAD:STAT 1,'C:\\\\K_V\\\\Instr\\\\user\\\\Demo.dfl'\n"
            "*STB?\n*ESR?\n");
}

}  // namespace
