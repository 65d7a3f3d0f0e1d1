#include "sim/message_log.h"

namespace sim {

namespace {

constexpr unsigned char kFirstPrintable = 0x20;
constexpr unsigned char kLastPrintable = 0x7E;

}  // namespace

std::string escape_for_log(std::string_view message) {
  static const char kHexDigits[] = "0123456789abcdef";
  std::string line;
  line.reserve(message.size());
  for (char c : message) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      line += "\\\\";
    } else if (byte >= kFirstPrintable && byte <= kLastPrintable) {
      line.push_back(c);
    } else {
      line += "\\x";
      line.push_back(kHexDigits[byte >> 4]);
      line.push_back(kHexDigits[byte & 0x0F]);
    }
  }
  return line;
}

FileMessageLog::~FileMessageLog() {
  if (file_ != nullptr) std::fclose(file_);
}

bool FileMessageLog::open(const std::string& path) {
  if (file_ != nullptr) std::fclose(file_);
  file_ = std::fopen(path.c_str(), "wb");
  return file_ != nullptr;
}

void FileMessageLog::append(std::string_view message) {
  if (file_ == nullptr) return;
  std::string line = escape_for_log(message);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), file_);
  std::fflush(file_);
}

}  // namespace sim
