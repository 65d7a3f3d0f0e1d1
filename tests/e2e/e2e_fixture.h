// End-to-end runs: the built tool, finding our VISA library by itself,
// against a morvelt-sim process, each test in a private network namespace of
// its own so the simulator's portmapper can take port 111.
#ifndef MORVELT_TESTS_E2E_FIXTURE_H
#define MORVELT_TESTS_E2E_FIXTURE_H

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "sim_launcher.h"
#include "typical_trace.h"
#include "verdicts.h"

namespace e2e {

using namespace std::chrono_literals;

// Bound for a run that is expected to end normally; a hang shows as a
// killed run long before ctest's own timeout.
constexpr auto kRunDeadline = 30s;
// A simulator must end within this on SIGTERM, whatever it was doing.
constexpr auto kSimulatorStopDeadline = 5s;
// How long a message sent without acknowledgement may take to be logged.
constexpr auto kTranscriptDeadline = 2s;
constexpr auto kTranscriptPollInterval = std::chrono::milliseconds(5);

// The recall command's directories as the message log shows them: it
// escapes a backslash as two.
inline const std::string kLoggedPlqDirectory = "C:\\\\K_V\\\\Instr\\\\user\\\\";
inline const std::string kLoggedQnDirectory = "C:\\\\Kelvane\\\\NWA\\\\RecallSets\\\\";
// The simulator's HiSLIP server at its default port; it serves sub-address
// hislip0 alone.
inline const std::string kHislipAddress = "TCPIP::localhost::hislip0::INSTR";

// One simulated instrument with its setup store and message log, and the
// tool run against it. Ends the simulator when it goes out of scope.
class Rig {
 public:
  Rig() { store_ready_ = !dir_.path().empty() && system(("mkdir -p " + store()).c_str()) == 0; }

  std::string store() const { return dir_ / "store"; }
  std::string log_path() const { return dir_ / "messages.log"; }
  // Where `morvelt-sim --serial` links its pseudo-terminal.
  std::string serial_link() const { return dir_ / "serial"; }

  bool AddSetupFile(const std::string& name) {
    return store_ready_ && testproc::WriteFile(store() + "/" + name, "stored setup\n");
  }

  // Starts the simulator and waits for its ready line.
  ::testing::AssertionResult StartSimulator(const std::vector<std::string>& options) {
    std::vector<std::string> all = {"--store", store(), "--log", log_path()};
    all.insert(all.end(), options.begin(), options.end());
    return simulator_.Start(all);
  }

  // The core channel at its fixed port, without the portmapper.
  std::string FixedPortAddress() const { return simulator_.FixedPortAddress(); }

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

  // HiSLIP acknowledges no message: the tool may end before the simulator
  // has read its last one. Waits, up to the deadline, until at least
  // `count` messages are logged.
  void AwaitTranscript(size_t count, std::chrono::milliseconds deadline) const {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (Transcript().size() < count && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(kTranscriptPollInterval);
    }
  }

  testproc::SimLauncher& simulator() { return simulator_; }

  // SIGTERM to the simulator (only one that was started): it must exit by
  // itself, with status 0, within the deadline.
  ::testing::AssertionResult StopSimulator() {
    return simulator_.StopCleanly(kSimulatorStopDeadline);
  }

 private:
  testproc::TempDir dir_;
  bool store_ready_ = false;
  testproc::SimLauncher simulator_;
};

// No child of the test process is left, running or unreaped.
inline bool NoChildLeft() { return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

// The verbose trace up to and including section 2.
inline std::string CommandLineTrace(const std::vector<std::string>& parameters) {
  std::string trace = "Morvelt  v. 1.1, KVN 9KQP_LT, July 12th, 2016\n\n";
  trace += "**1** number of command line parameters:  " + std::to_string(parameters.size());
  trace += "\n\n**2** commands detected :\n";
  for (size_t i = 0; i < parameters.size(); ++i) {
    trace += std::to_string(i + 1) + ": " + parameters[i] + "\n";
  }
  return trace + "\n";
}

// The typical trace of a run given an address as its third parameter.
inline std::string TypicalTraceAt(const std::string& identity_reply, const std::string& address) {
  const std::string typical = TypicalTrace(identity_reply);
  return CommandLineTrace({"Demo", "128", address}) + typical.substr(typical.find("\n**3**"));
}

}  // namespace e2e

#endif
