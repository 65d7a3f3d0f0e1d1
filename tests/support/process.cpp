#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace testproc {

namespace {

using Clock = std::chrono::steady_clock;

int ExitStatusOf(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

}  // namespace

Process::~Process() {
  if (pid_ > 0 && !reaped_) Stop(std::chrono::milliseconds(2000));
  if (out_fd_ >= 0) close(out_fd_);
}

bool Process::Start(const std::vector<std::string>& argv, const Options& options) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return false;

  // Build everything the child needs before fork: only async-signal-safe
  // calls are allowed after it.
  std::map<std::string, std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const size_t equals = text.find('=');
    if (equals != std::string::npos) env[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [name, value] : options.environment) env[name] = value;
  for (const std::string& name : options.unset) env.erase(name);
  std::vector<std::string> env_strings;
  for (const auto& [name, value] : env) env_strings.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (std::string& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  started_ = Clock::now();
  pid_ = fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    const int in = open(options.stdin_path.c_str(), O_RDONLY);
    if (in < 0) _exit(126);
    dup2(in, STDIN_FILENO);
    dup2(pipe_fds[1], STDOUT_FILENO);
    if (options.merge_stderr) dup2(pipe_fds[1], STDERR_FILENO);
    if (!options.working_directory.empty() && chdir(options.working_directory.c_str()) != 0) {
      _exit(126);
    }
    // A fresh process group: a child's own children end with it.
    setpgid(0, 0);
    execve(argp[0], argp.data(), envp.data());
    _exit(127);
  }
  close(pipe_fds[1]);
  out_fd_ = pipe_fds[0];
  return true;
}

bool Process::FillBuffer(Clock::time_point until) {
  if (out_fd_ < 0) return false;
  const auto now = Clock::now();
  if (now >= until) return false;
  const auto wait_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
  pollfd entry{out_fd_, POLLIN, 0};
  const int ready = poll(&entry, 1, static_cast<int>(wait_ms));
  if (ready <= 0) return false;
  char chunk[4096];
  const ssize_t n = read(out_fd_, chunk, sizeof chunk);
  if (n <= 0) {
    close(out_fd_);
    out_fd_ = -1;
    return false;
  }
  buffer_.append(chunk, static_cast<size_t>(n));
  return true;
}

std::optional<std::string> Process::ReadLine(std::chrono::milliseconds deadline) {
  const auto until = Clock::now() + deadline;
  for (;;) {
    const size_t newline = buffer_.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      return line;
    }
    if (!FillBuffer(until)) return std::nullopt;
  }
}

Outcome Process::Wait(std::chrono::milliseconds deadline) {
  Outcome outcome;
  // Never started: there is nothing of ours to wait for or to signal.
  if (pid_ <= 0) return outcome;
  const auto until = Clock::now() + deadline;
  while (out_fd_ >= 0 && Clock::now() < until) FillBuffer(until);
  while (!reaped_) {
    int wait_status = 0;
    const pid_t done = waitpid(pid_, &wait_status, WNOHANG);
    if (done == pid_) {
      reaped_ = true;
      exit_status_ = ExitStatusOf(wait_status);
      outcome.finished = Clock::now() <= until;
      break;
    }
    if (Clock::now() >= until) {
      kill(-pid_, SIGKILL);
      kill(pid_, SIGKILL);
      waitpid(pid_, &wait_status, 0);
      reaped_ = true;
      exit_status_ = ExitStatusOf(wait_status);
      outcome.finished = false;
      break;
    }
    pollfd nothing{-1, 0, 0};
    poll(&nothing, 0, 5);
  }
  // Whatever the child wrote before it ended.
  while (out_fd_ >= 0 && FillBuffer(Clock::now() + std::chrono::milliseconds(100))) {
  }
  outcome.exit_status = exit_status_;
  outcome.out = buffer_;
  buffer_.clear();
  outcome.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_);
  return outcome;
}

Outcome Process::Stop(std::chrono::milliseconds deadline) {
  if (pid_ > 0 && !reaped_) kill(pid_, SIGTERM);
  return Wait(deadline);
}

Outcome Run(const std::vector<std::string>& argv, const Options& options,
            std::chrono::milliseconds deadline) {
  Process process;
  if (!process.Start(argv, options)) return {};
  return process.Wait(deadline);
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "morvelt-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

bool CopyFile(const std::string& from, const std::string& to) {
  std::error_code error;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, error);
  if (error) return false;
  std::filesystem::permissions(to, std::filesystem::status(from).permissions(), error);
  return !error;
}

bool WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
  return static_cast<bool>(out);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace testproc
