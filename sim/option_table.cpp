#include "sim/option_table.h"

namespace sim {

namespace {

// More digits than this cannot be a value any option takes, and could
// overflow the conversion.
constexpr size_t kMaxDigits = 19;
// Column where the usage text starts explaining an option.
constexpr size_t kHelpColumn = 25;

}  // namespace

bool parse_unsigned(std::string_view text, uint64_t min, uint64_t max, uint64_t& value) {
  if (text.empty() || text.size() > kMaxDigits) return false;
  uint64_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    result = result * 10 + static_cast<uint64_t>(c - '0');
  }
  if (result < min || result > max) return false;
  value = result;
  return true;
}

bool apply_non_empty(const char* name, const std::string& value, std::optional<std::string>& field,
                     std::string& error) {
  if (value.empty()) {
    error = std::string("--") + name + ": invalid value ''";
    return false;
  }
  field = value;
  return true;
}

namespace option_text {

bool split_long_option(std::string_view argument, std::string_view& name,
                       std::optional<std::string>& inline_value) {
  if (argument.compare(0, 2, "--") != 0) return false;
  name = argument.substr(2);
  const size_t equals = name.find('=');
  if (equals != std::string_view::npos) {
    inline_value = std::string(name.substr(equals + 1));
    name = name.substr(0, equals);
  }
  return true;
}

void append_usage_line(std::string_view name, std::string_view value_name, std::string_view help,
                       bool is_help, std::string& text) {
  std::string left = "  --" + std::string(name);
  if (!value_name.empty()) left += " " + std::string(value_name);
  if (is_help) left += ", " + std::string(kHelpShortForm);
  text += left;
  if (left.size() + 1 > kHelpColumn) {
    text += "\n" + std::string(kHelpColumn, ' ');
  } else {
    text += std::string(kHelpColumn - left.size(), ' ');
  }
  while (true) {
    const size_t newline = help.find('\n');
    text += help.substr(0, newline);
    text += '\n';
    if (newline == std::string_view::npos) break;
    help.remove_prefix(newline + 1);
    text += std::string(kHelpColumn, ' ');
  }
}

std::string unknown_argument(const std::string& argument) {
  if (argument.compare(0, 2, "--") != 0) return "unexpected argument '" + argument + "'";
  return "unknown option '" + argument.substr(0, argument.find('=')) + "'";
}

}  // namespace option_text

}  // namespace sim
