// Runs a command again and again as a whole process and prints the median
// wall time (milliseconds) and the largest peak resident set (KiB), so the
// measuring side adds as little as possible to what it measures.
//
// Usage: spawn_timer RUNS COMMAND [ARGS...]   (standard input: /dev/null)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

extern char** environ;

int main(int argc, char* argv[]) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: spawn_timer RUNS COMMAND [ARGS...]\n");
    return 2;
  }
  const int runs = std::atoi(argv[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);

  std::vector<double> milliseconds;
  long peak_kib = 0;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[2], &actions, nullptr, argv + 2, environ) != 0) {
      std::perror("posix_spawn");
      return 1;
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "%s failed\n", argv[2]);
      return 1;
    }
    milliseconds.push_back(std::chrono::duration<double, std::milli>(elapsed).count());
    peak_kib = std::max(peak_kib, usage.ru_maxrss);
  }
  std::sort(milliseconds.begin(), milliseconds.end());
  std::printf("%.3f %ld\n", milliseconds[milliseconds.size() / 2], peak_kib);
  return 0;
}
