// End-to-end runs: the built tool, finding our VISA library by itself,
// against a morvelt-sim process, each test in a private network namespace of
// its own so the simulator's portmapper can take port 111.
#ifndef MORVELT_TESTS_E2E_FIXTURE_H
#define MORVELT_TESTS_E2E_FIXTURE_H

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"
#include "typical_trace.h"

namespace e2e {

using namespace std::chrono_literals;

// Longest a simulator may take to say it is ready.
constexpr auto kSimulatorStartDeadline = 20s;
// Bound for a run that is expected to end normally; a hang shows as a
// killed run long before ctest's own timeout.
constexpr auto kRunDeadline = 30s;

// One simulated instrument with its setup store and message log, and the
// tool run against it. Ends the simulator when it goes out of scope.
class Rig {
 public:
  Rig() { store_ready_ = !dir_.path().empty() && system(("mkdir -p " + store()).c_str()) == 0; }

  std::string store() const { return dir_ / "store"; }
  std::string log_path() const { return dir_ / "messages.log"; }

  bool AddSetupFile(const std::string& name) {
    return store_ready_ && testproc::WriteFile(store() + "/" + name, "stored setup\n");
  }

  // Starts the simulator and waits for its ready line.
  ::testing::AssertionResult StartSimulator(const std::vector<std::string>& options) {
    std::vector<std::string> argv = {MORVELT_SIM, "--store", store(), "--log", log_path()};
    argv.insert(argv.end(), options.begin(), options.end());
    if (!simulator_.Start(argv)) return ::testing::AssertionFailure() << "cannot start simulator";
    const auto line = simulator_.ReadLine(kSimulatorStartDeadline);
    if (!line || line->rfind("ready ", 0) != 0) {
      return ::testing::AssertionFailure() << "simulator never became ready";
    }
    port_ = std::stoi(line->substr(6));
    return ::testing::AssertionSuccess();
  }

  // The core channel at its fixed port, without the portmapper.
  std::string FixedPortAddress() const {
    return "TCPIP::127.0.0.1," + std::to_string(port_) + "::INSTR";
  }

  testproc::Outcome RunTool(const std::vector<std::string>& parameters,
                            std::chrono::milliseconds deadline = kRunDeadline) {
    std::vector<std::string> argv = {MORVELT_TOOL};
    argv.insert(argv.end(), parameters.begin(), parameters.end());
    testproc::Options options;
    options.unset.push_back("LD_LIBRARY_PATH");
    return testproc::Run(argv, options, deadline);
  }

  // Every message the simulated instrument received, one per line.
  std::vector<std::string> Transcript() const {
    std::vector<std::string> lines;
    std::istringstream in(testproc::ReadFile(log_path()));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  testproc::Process& simulator() { return simulator_; }

 private:
  testproc::TempDir dir_;
  bool store_ready_ = false;
  testproc::Process simulator_;
  int port_ = 0;
};

inline bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace e2e

#endif
