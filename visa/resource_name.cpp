#include "visa/resource_name.h"

#include <array>
#include <vector>

namespace visa {

namespace {

constexpr std::string_view kSeparator = "::";
constexpr std::string_view kOurInterface = "TCPIP";
constexpr std::string_view kInstrumentClass = "INSTR";
constexpr std::string_view kSocketClass = "SOCKET";
// A LAN device name starting so is a HiSLIP sub-address, never a VXI-11 one.
constexpr std::string_view kHislipPrefix = "hislip";
constexpr uint32_t kMaxBoard = 999999;
constexpr uint32_t kMaxPort = 65535;

// Interfaces a VISA resource name may start with. They are valid names that
// we cannot reach, which is "not found" rather than "malformed".
constexpr std::array<std::string_view, 7> kOtherInterfaces = {"GPIB", "GPIB-VXI", "VXI", "ASRL",
                                                              "PXI",  "USB",      "FIREWIRE"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool equals_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (upper(a[i]) != upper(b[i])) return false;
  }
  return true;
}

// Splits at "::" except inside brackets, where an IPv6 address has colons
// of its own. An unclosed bracket fails.
bool split_tokens(std::string_view text, std::vector<std::string_view>& tokens) {
  size_t start = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    if (text[pos] == '[') {
      const size_t close = text.find(']', pos);
      if (close == std::string_view::npos) return false;
      pos = close + 1;
    } else if (text.compare(pos, kSeparator.size(), kSeparator) == 0) {
      tokens.push_back(text.substr(start, pos - start));
      pos += kSeparator.size();
      start = pos;
    } else {
      ++pos;
    }
  }
  tokens.push_back(text.substr(start));
  return true;
}

// Parses a decimal number of at most max; no sign, no empty string.
bool parse_decimal(std::string_view digits, uint32_t max, uint32_t& value) {
  if (digits.empty() || digits.size() > 10) return false;
  uint64_t result = 0;
  for (char c : digits) {
    if (!is_digit(c)) return false;
    result = result * 10 + static_cast<uint64_t>(c - '0');
  }
  if (result > max) return false;
  value = static_cast<uint32_t>(result);
  return true;
}

bool is_ipv4_literal(std::string_view text) {
  int parts = 0;
  size_t start = 0;
  for (;;) {
    const size_t dot = text.find('.', start);
    const std::string_view part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    uint32_t value = 0;
    if (part.size() > 3 || !parse_decimal(part, 255, value)) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

bool is_numeric_looking(std::string_view text) {
  for (char c : text) {
    if (!is_digit(c) && c != '.') return false;
  }
  return true;
}

// The address syntax is checked by the resolver; here only the alphabet,
// so that nothing but an address reaches it. A zone may follow '%'.
bool is_ipv6_candidate(std::string_view text) {
  const size_t percent = text.find('%');
  const std::string_view address = text.substr(0, percent);
  if (address.find(':') == std::string_view::npos) return false;
  for (char c : address) {
    if (!is_hex(c) && c != ':' && c != '.') return false;
  }
  if (percent == std::string_view::npos) return true;
  const std::string_view zone = text.substr(percent + 1);
  if (zone.empty()) return false;
  for (char c : zone) {
    if (!is_alpha(c) && !is_digit(c) && c != '_' && c != '-' && c != '.') return false;
  }
  return true;
}

bool is_host_name(std::string_view text) {
  if (text.empty() || text.front() == '.' || text.front() == '-') return false;
  for (char c : text) {
    if (!is_alpha(c) && !is_digit(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

// A LAN device name such as inst0 or gpib0,5: printable, no blanks, none
// of the characters that delimit a resource name.
bool is_device_name(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c <= ' ' || c > '~' || c == ':' || c == '[' || c == ']') return false;
  }
  return true;
}

bool parse_host(std::string_view text, ResourceName& out) {
  std::string_view host = text;
  std::string_view port;
  bool has_port = false;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    host = text.substr(1, close - 1);
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ',') return false;
      port = rest.substr(1);
      has_port = true;
    }
    if (!is_ipv6_candidate(host)) return false;
    out.host_is_literal = true;
  } else {
    const size_t comma = text.find(',');
    if (comma != std::string_view::npos) {
      host = text.substr(0, comma);
      port = text.substr(comma + 1);
      has_port = true;
    }
    if (is_numeric_looking(host)) {
      if (!is_ipv4_literal(host)) return false;
      out.host_is_literal = true;
    } else if (!is_host_name(host)) {
      return false;
    }
  }
  if (has_port) {
    uint32_t value = 0;
    if (!parse_decimal(port, kMaxPort, value) || value == 0) return false;
    out.port = static_cast<uint16_t>(value);
  }
  out.host.assign(host.data(), host.size());
  return true;
}

}  // namespace

ParseResult parse_resource_name(std::string_view text, ResourceName& out) {
  out = ResourceName();
  std::vector<std::string_view> tokens;
  if (!split_tokens(text, tokens) || tokens.size() < 2) return ParseResult::kMalformed;

  const std::string_view interface_token = tokens.front();
  size_t board_start = 0;
  while (board_start < interface_token.size() &&
         (is_alpha(interface_token[board_start]) || interface_token[board_start] == '-')) {
    ++board_start;
  }
  const std::string_view interface_type = interface_token.substr(0, board_start);
  const std::string_view board = interface_token.substr(board_start);
  if (!board.empty() && !parse_decimal(board, kMaxBoard, out.board)) return ParseResult::kMalformed;
  if (!equals_nocase(interface_type, kOurInterface)) {
    for (std::string_view other : kOtherInterfaces) {
      if (equals_nocase(interface_type, other)) return ParseResult::kOtherResource;
    }
    return ParseResult::kMalformed;
  }

  // The resource class is optional and defaults to INSTR.
  tokens.erase(tokens.begin());
  if (equals_nocase(tokens.back(), kSocketClass)) return ParseResult::kOtherResource;
  if (equals_nocase(tokens.back(), kInstrumentClass)) tokens.pop_back();
  if (tokens.empty() || tokens.size() > 2) return ParseResult::kMalformed;

  if (!parse_host(tokens[0], out)) return ParseResult::kMalformed;
  if (tokens.size() == 2) {
    if (!is_device_name(tokens[1])) return ParseResult::kMalformed;
    out.device.assign(tokens[1].data(), tokens[1].size());
    if (tokens[1].size() >= kHislipPrefix.size() &&
        equals_nocase(tokens[1].substr(0, kHislipPrefix.size()), kHislipPrefix)) {
      out.protocol = Protocol::kHislip;
    }
  }
  return ParseResult::kOk;
}

}  // namespace visa
