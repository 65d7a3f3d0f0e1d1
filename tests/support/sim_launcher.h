// morvelt-sim as a child process of a test, the one way every C++ test
// starts it: launched with the given options, waited for until it prints its
// `ready` line (within a deadline), ended with SIGTERM by its PID and reaped.
// The simulator prints nothing else on standard output, so the ready line
// must be its first.
#ifndef MORVELT_TESTS_SIM_LAUNCHER_H
#define MORVELT_TESTS_SIM_LAUNCHER_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "process.h"

namespace testproc {

// How long the simulator may take to start listening, sanitizers included.
constexpr std::chrono::milliseconds kSimStartDeadline{20000};
// How long it may take to end on SIGTERM, whatever it was doing.
constexpr std::chrono::milliseconds kSimStopDeadline{10000};

// "ready PORT", perhaps followed by further words (another transport's
// port, say): the port of the core channel, and the rest as printed.
struct SimReadyLine {
  uint16_t port = 0;
  std::vector<std::string> more;
};

// nullopt unless line is "ready", a blank and a port from 1 to 65535, with
// any further words separated by blanks.
std::optional<SimReadyLine> ParseSimReadyLine(const std::string& line);

// The port that follows `word` in the words after the core port, which come
// in pairs of a transport's word and its port ("hislip 4880 socket 5025");
// 0 when it names none or the words do not come in pairs.
uint16_t NamedPortOf(const SimReadyLine& ready, const std::string& word);
// The HiSLIP port ("hislip PORT"), or 0.
uint16_t HislipPortOf(const SimReadyLine& ready);
// The raw socket port ("socket PORT"), or 0.
uint16_t SocketPortOf(const SimReadyLine& ready);

class SimLauncher {
 public:
  // The simulator runs under this command line when one is given (valgrind
  // and its options, say).
  explicit SimLauncher(std::vector<std::string> run_under = {});
  SimLauncher(const SimLauncher&) = delete;
  SimLauncher& operator=(const SimLauncher&) = delete;

  // The built morvelt-sim.
  static const char* Executable();

  // Starts the simulator with these options and waits for its ready line;
  // process sets its environment, working directory and standard input.
  ::testing::AssertionResult Start(const std::vector<std::string>& options,
                                   std::chrono::milliseconds deadline = kSimStartDeadline,
                                   const Options& process = {});

  const SimReadyLine& ready_line() const { return ready_line_; }
  // The core channel's TCP port; 0 before a successful Start.
  uint16_t port() const { return ready_line_.port; }
  // TCPIP::HOST,PORT::INSTR: the core channel at its port, no portmapper.
  std::string FixedPortAddress(const std::string& host = "127.0.0.1") const;
  // The HiSLIP port; 0 before a successful Start.
  uint16_t hislip_port() const { return HislipPortOf(ready_line_); }
  // TCPIP::HOST::SUB_ADDRESS,PORT::INSTR: the HiSLIP server at its port.
  std::string HislipAddress(const std::string& sub_address = "hislip0",
                            const std::string& host = "127.0.0.1") const;
  // The raw socket port; 0 before a successful Start or without one.
  uint16_t socket_port() const { return SocketPortOf(ready_line_); }
  pid_t pid() const { return process_.pid(); }
  // For a test that signals or waits for the simulator itself.
  Process& process() { return process_; }

  // SIGTERM by PID, then waits for the exit and reaps the simulator (killed
  // at the deadline); what it printed after the ready line and how it ended.
  Outcome Stop(std::chrono::milliseconds deadline = kSimStopDeadline);
  // Stop, and the simulator must have ended by itself with status 0.
  ::testing::AssertionResult StopCleanly(std::chrono::milliseconds deadline = kSimStopDeadline);

 private:
  std::vector<std::string> run_under_;
  Process process_;
  SimReadyLine ready_line_;
};

}  // namespace testproc

#endif
