#include "sim_process.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace visa_test {

namespace {

// How long the simulator may take to start listening, sanitizers included.
constexpr std::chrono::seconds kStartLimit{20};
constexpr const char* kReadyWord = "ready ";
constexpr const char* kHislipWord = " hislip ";

// Reads one line from fd, giving up at the deadline.
bool read_line(int fd, std::chrono::steady_clock::time_point deadline, std::string& line) {
  line.clear();
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
    char c = 0;
    if (::read(fd, &c, 1) != 1) return false;
    if (c == '\n') return true;
    line.push_back(c);
  }
}

}  // namespace

SimProcess::SimProcess(const std::vector<std::string>& options) {
  int out[2];
  if (::pipe(out) != 0) return;
  std::vector<std::string> args = {MORVELT_SIM_PATH};
  args.insert(args.end(), options.begin(), options.end());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    pid_ = -1;
    ::close(out[0]);
    return;
  }
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (read_line(out[0], deadline, line)) {
    if (line.rfind(kReadyWord, 0) == 0) {
      port_ = static_cast<uint16_t>(std::atoi(line.c_str() + 6));
      const size_t hislip = line.find(kHislipWord);
      if (hislip != std::string::npos) {
        hislip_port_ =
            static_cast<uint16_t>(std::atoi(line.c_str() + hislip + std::strlen(kHislipWord)));
      }
      break;
    }
  }
  // Kept open until the end, so that later output never meets a closed pipe.
  output_ = out[0];
}

SimProcess::~SimProcess() { stop(); }

std::string SimProcess::resource() const {
  return "TCPIP::127.0.0.1," + std::to_string(port_) + "::INSTR";
}

std::string SimProcess::hislip_resource(const std::string& sub_address) const {
  return "TCPIP::127.0.0.1::" + sub_address + "," + std::to_string(hislip_port_) + "::INSTR";
}

int SimProcess::stop() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
  const pid_t ended = ::waitpid(pid_, &status, 0);
  pid_ = -1;
  ::close(output_);
  output_ = -1;
  if (ended < 0 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace visa_test
