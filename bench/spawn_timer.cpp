// Runs commands again and again as whole processes and prints, per command,
// the median wall time (milliseconds) and the largest peak resident set
// (KiB), so the measuring side adds as little as possible to what it
// measures. Several commands are run in turn, one run of each per round,
// so that a machine whose speed drifts while it is measured slows them all
// alike and their ratios stay fair. Each round has its own order, drawn at
// random, so that none always follows the same one: a run right after a
// reload shares the machine with the simulator still closing that session,
// and one after the process floor does not.
//
// Usage: spawn_timer RUNS COMMAND [ARGS...] [-- COMMAND [ARGS...]]...
//        (standard input and output: /dev/null; one line per command)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

extern char** environ;

namespace {

constexpr char kCommandSeparator[] = "--";
// Fixed, so that two measurements run the same orders.
constexpr unsigned kShuffleSeed = 2016;

struct Command {
  std::vector<char*> argv;  // null-terminated
  std::vector<double> milliseconds;
  long peak_kib = 0;
};

bool run_once(Command& command, const posix_spawn_file_actions_t& actions) {
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, command.argv[0], &actions, nullptr, command.argv.data(), environ) != 0) {
    std::perror("posix_spawn");
    return false;
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", command.argv[0]);
    return false;
  }
  command.milliseconds.push_back(std::chrono::duration<double, std::milli>(elapsed).count());
  command.peak_kib = std::max(command.peak_kib, usage.ru_maxrss);
  return true;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: spawn_timer RUNS COMMAND [ARGS...] [-- COMMAND [ARGS...]]...\n");
    return 2;
  }
  const int runs = std::atoi(argv[1]);
  if (runs < 1) {
    std::fprintf(stderr, "spawn_timer: RUNS must be at least 1\n");
    return 2;
  }
  std::vector<Command> commands(1);
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], kCommandSeparator) == 0) {
      commands.emplace_back();
    } else {
      commands.back().argv.push_back(argv[i]);
    }
  }
  for (Command& command : commands) {
    if (command.argv.empty()) {
      std::fprintf(stderr, "spawn_timer: an empty command\n");
      return 2;
    }
    command.argv.push_back(nullptr);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<size_t> order(commands.size());
  std::iota(order.begin(), order.end(), 0);
  std::mt19937 shuffler(kShuffleSeed);
  for (int round = 0; round < runs; ++round) {
    std::shuffle(order.begin(), order.end(), shuffler);
    for (size_t i : order) {
      if (!run_once(commands[i], actions)) return 1;
    }
  }
  for (Command& command : commands) {
    std::sort(command.milliseconds.begin(), command.milliseconds.end());
    std::printf("%.3f %ld\n", command.milliseconds[command.milliseconds.size() / 2],
                command.peak_kib);
  }
  return 0;
}
