// The record of every complete message the instrument received, one line
// each, so tests can check byte for byte what a client sent.
#ifndef MORVELT_SIM_MESSAGE_LOG_H
#define MORVELT_SIM_MESSAGE_LOG_H

#include <cstdio>
#include <string>
#include <string_view>

namespace sim {

// Printable ASCII stays as it is, a backslash becomes "\\" and every other
// byte "\xNN" in lower-case hex, so a line never holds a newline.
std::string escape_for_log(std::string_view message);

class MessageLog {
 public:
  virtual ~MessageLog() = default;
  virtual void append(std::string_view message) = 0;
};

class FileMessageLog : public MessageLog {
 public:
  FileMessageLog() = default;
  FileMessageLog(const FileMessageLog&) = delete;
  FileMessageLog& operator=(const FileMessageLog&) = delete;
  ~FileMessageLog() override;

  // Creates or truncates the file.
  bool open(const std::string& path);
  // Flushes after every line: a test reads the file as soon as we exit.
  void append(std::string_view message) override;

 private:
  std::FILE* file_ = nullptr;
};

}  // namespace sim

#endif
