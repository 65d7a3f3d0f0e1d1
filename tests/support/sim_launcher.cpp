#include "sim_launcher.h"

#include <sstream>
#include <utility>

namespace testproc {

namespace {

constexpr char kReadyWord[] = "ready";
constexpr char kHislipWord[] = "hislip";
constexpr char kSocketWord[] = "socket";
constexpr unsigned long kHighestPort = 65535;
constexpr size_t kLongestPort = 5;

// The port a word names, 1 to 65535 in decimal digits alone; 0 for a word
// that names none, "0" among them.
uint16_t PortWord(const std::string& word) {
  if (word.empty() || word.size() > kLongestPort ||
      word.find_first_not_of("0123456789") != std::string::npos) {
    return 0;
  }
  const unsigned long number = std::stoul(word);
  return number > kHighestPort ? 0 : static_cast<uint16_t>(number);
}

}  // namespace

std::optional<SimReadyLine> ParseSimReadyLine(const std::string& line) {
  const std::string prefix = std::string(kReadyWord) + " ";
  if (line.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  std::istringstream words(line.substr(prefix.size()));
  std::string first;
  if (!(words >> first) || line.compare(prefix.size(), first.size(), first) != 0) {
    return std::nullopt;
  }
  SimReadyLine ready;
  ready.port = PortWord(first);
  if (ready.port == 0) return std::nullopt;
  for (std::string word; words >> word;) ready.more.push_back(word);
  return ready;
}

uint16_t NamedPortOf(const SimReadyLine& ready, const std::string& word) {
  if (ready.more.size() % 2 != 0) return 0;
  for (size_t i = 0; i < ready.more.size(); i += 2) {
    if (ready.more[i] == word) return PortWord(ready.more[i + 1]);
  }
  return 0;
}

uint16_t HislipPortOf(const SimReadyLine& ready) { return NamedPortOf(ready, kHislipWord); }

uint16_t SocketPortOf(const SimReadyLine& ready) { return NamedPortOf(ready, kSocketWord); }

SimLauncher::SimLauncher(std::vector<std::string> run_under) : run_under_(std::move(run_under)) {}

const char* SimLauncher::Executable() { return MORVELT_SIM; }

::testing::AssertionResult SimLauncher::Start(const std::vector<std::string>& options,
                                              std::chrono::milliseconds deadline,
                                              const Options& process) {
  if (process_.pid() > 0) return ::testing::AssertionFailure() << "simulator already started";
  std::vector<std::string> argv = run_under_;
  argv.push_back(Executable());
  argv.insert(argv.end(), options.begin(), options.end());
  if (!process_.Start(argv, process)) {
    return ::testing::AssertionFailure() << "cannot start " << Executable();
  }
  const std::optional<std::string> line = process_.ReadLine(deadline);
  const std::optional<SimReadyLine> ready = line ? ParseSimReadyLine(*line) : std::nullopt;
  if (ready) {
    ready_line_ = *ready;
    return ::testing::AssertionSuccess();
  }
  // Nothing of a simulator that never became ready outlives the test.
  const Outcome ended = process_.Stop(kSimStopDeadline);
  ::testing::AssertionResult failure = ::testing::AssertionFailure();
  if (line) {
    failure << "expected 'ready PORT' from the simulator, got '" << *line << "'";
  } else {
    failure << "the simulator never said it was ready within " << deadline.count() << " ms";
  }
  return failure << " (exit status " << ended.exit_status << ")";
}

std::string SimLauncher::FixedPortAddress(const std::string& host) const {
  return "TCPIP::" + host + "," + std::to_string(port()) + "::INSTR";
}

std::string SimLauncher::HislipAddress(const std::string& sub_address,
                                       const std::string& host) const {
  return "TCPIP::" + host + "::" + sub_address + "," + std::to_string(hislip_port()) + "::INSTR";
}

Outcome SimLauncher::Stop(std::chrono::milliseconds deadline) { return process_.Stop(deadline); }

::testing::AssertionResult SimLauncher::StopCleanly(std::chrono::milliseconds deadline) {
  if (process_.pid() <= 0) return ::testing::AssertionFailure() << "no simulator was started";
  const Outcome outcome = Stop(deadline);
  if (!outcome.finished) {
    return ::testing::AssertionFailure() << "simulator killed at the deadline";
  }
  if (outcome.exit_status != 0) {
    return ::testing::AssertionFailure() << "simulator exit status " << outcome.exit_status;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace testproc
