// Child processes for tests: started with a chosen environment, working
// directory and standard input, their standard output read line by line or
// whole, each wait bounded by a deadline. A Process ends its child (SIGTERM,
// then SIGKILL, by PID) when it goes out of scope.
#ifndef MORVELT_TESTS_PROCESS_H
#define MORVELT_TESTS_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testproc {

struct Options {
  // Variables to set, and variables to remove, over the test's own.
  std::map<std::string, std::string> environment;
  std::vector<std::string> unset;
  std::string working_directory;
  // Default: /dev/null, so nothing ever waits for a key.
  std::string stdin_path = "/dev/null";
  bool merge_stderr = false;
};

struct Outcome {
  bool finished = false;  // false: killed at the deadline
  int exit_status = -1;   // exit code, or 128 + signal
  std::string out;
  std::chrono::milliseconds elapsed{0};
};

class Process {
 public:
  Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  bool Start(const std::vector<std::string>& argv, const Options& options = {});
  // Next line of standard output without its newline; nullopt at end of
  // output or at the deadline.
  std::optional<std::string> ReadLine(std::chrono::milliseconds deadline);
  // Waits for the exit, collecting the rest of standard output; kills the
  // child at the deadline.
  Outcome Wait(std::chrono::milliseconds deadline);
  // SIGTERM, then Wait.
  Outcome Stop(std::chrono::milliseconds deadline);
  pid_t pid() const { return pid_; }

 private:
  bool FillBuffer(std::chrono::steady_clock::time_point until);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string buffer_;
  std::chrono::steady_clock::time_point started_;
  bool reaped_ = false;
  int exit_status_ = -1;
};

// Starts, waits, returns everything.
Outcome Run(const std::vector<std::string>& argv, const Options& options,
            std::chrono::milliseconds deadline);

// A fresh directory under the system temporary directory, removed with its
// contents when the object goes out of scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

bool CopyFile(const std::string& from, const std::string& to);
bool WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);

}  // namespace testproc

#endif
