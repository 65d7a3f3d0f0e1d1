#include "visa/links/resource_name.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <vector>

#include "proto/ascii.h"

namespace visa {

namespace {

constexpr std::string_view kSeparator = "::";
constexpr std::string_view kUsbRawClass = "RAW";
constexpr std::string_view kInterfaceClass = "INTFC";
constexpr std::string_view kServantClass = "SERVANT";
constexpr std::string_view kBackplaneClass = "BACKPLANE";
constexpr std::string_view kMemoryAccessClass = "MEMACC";
// A LAN device name starting so is a HiSLIP sub-address, never a VXI-11 one.
constexpr std::string_view kHislipPrefix = "hislip";
constexpr std::string_view kHexPrefix = "0x";
constexpr uint32_t kMaxBoard = 999999;
constexpr uint32_t kMaxPort = 65535;
constexpr uint32_t kMaxUsbId = 0xFFFF;
constexpr uint32_t kMaxUsbInterface = 255;  // bInterfaceNumber is one byte
constexpr uint32_t kMaxGpibAddress = 30;
constexpr uint32_t kMaxVxiLogicalAddress = 255;
// The interface of the device-path form of a serial name, up to the path.
constexpr std::string_view kAsrlPathPrefix = "ASRL/";
// The numbered ports' devices.
#ifdef _WIN32
constexpr std::string_view kWindowsPortPrefix = "COM";
#else
constexpr std::string_view kLinuxPortPrefix = "/dev/ttyS";
#endif

// The interface types a VISA resource name may start with.
struct InterfaceName {
  std::string_view text;
  InterfaceType type;
};
constexpr std::array<InterfaceName, 8> kInterfaces = {{
    {"TCPIP", InterfaceType::kTcpip},
    {"USB", InterfaceType::kUsb},
    {"GPIB", InterfaceType::kGpib},
    {"GPIB-VXI", InterfaceType::kGpibVxi},
    {"VXI", InterfaceType::kVxi},
    {"ASRL", InterfaceType::kAsrl},
    {"PXI", InterfaceType::kPxi},
    {"FIREWIRE", InterfaceType::kFirewire},
}};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         ascii::equals_nocase(text.substr(0, prefix.size()), prefix);
}

// Splits at "::"; with brackets, not inside brackets, where an IPv6 address
// has colons of its own (an unclosed bracket fails).
bool split_tokens(std::string_view text, bool brackets, std::vector<std::string_view>& tokens) {
  size_t start = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    if (brackets && text[pos] == '[') {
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

// A hexadecimal number with its 0x prefix; at most max.
bool parse_hex(std::string_view text, uint32_t max, uint32_t& value) {
  if (!starts_with_nocase(text, kHexPrefix)) return false;
  const std::string_view digits = text.substr(kHexPrefix.size());
  if (digits.empty()) return false;
  uint64_t result = 0;
  for (char c : digits) {
    if (!is_hex(c)) return false;
    const char u = ascii::upper(c);
    result = result * 16 + static_cast<uint64_t>(is_digit(u) ? u - '0' : u - 'A' + 10);
    if (result > max) return false;
  }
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

// A USB serial number: any printable token without blanks. It may not end
// in a colon, which would run into the separator after it: the name would
// not be read back the same from its canonical form.
bool is_serial_number(std::string_view text) {
  if (text.empty() || text.back() == ':') return false;
  for (char c : text) {
    if (c <= ' ' || c > '~') return false;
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

// hislip<name>[,port]: the sub-address is kept whole, the port apart. As VISA
// has it, the name after "hislip" is letters and digits (hislip0,
// hislipHCCU).
bool parse_hislip_device(std::string_view text, ResourceName& out) {
  std::string_view sub_address = text;
  const size_t comma = text.find(',');
  if (comma != std::string_view::npos) {
    sub_address = text.substr(0, comma);
    uint32_t port = 0;
    if (!parse_decimal(text.substr(comma + 1), kMaxPort, port) || port == 0) return false;
    out.port = static_cast<uint16_t>(port);
  }
  const std::string_view name = sub_address.substr(kHislipPrefix.size());
  if (name.empty()) return false;
  for (char c : name) {
    if (!is_alpha(c) && !is_digit(c)) return false;
  }
  out.protocol = Protocol::kHislip;
  out.device.assign(sub_address.data(), sub_address.size());
  return true;
}

// The last token names the class when it is one of classes (in any case):
// it is taken off and its canonical spelling returned; else the default.
std::string take_class(std::vector<std::string_view>& tokens,
                       std::initializer_list<std::string_view> classes,
                       std::string_view default_class) {
  for (std::string_view name : classes) {
    if (!tokens.empty() && ascii::equals_nocase(tokens.back(), name)) {
      tokens.pop_back();
      return std::string(name);
    }
  }
  return std::string(default_class);
}

// TCPIP[board]::host::port::SOCKET, from the host on.
ParseResult parse_socket(const std::vector<std::string_view>& tokens, ResourceName& out) {
  if (tokens.size() != 2 || !parse_host(tokens[0], out) || out.port != 0) {
    return ParseResult::kMalformed;
  }
  uint32_t port = 0;
  if (!parse_decimal(tokens[1], kMaxPort, port) || port == 0) return ParseResult::kMalformed;
  out.port = static_cast<uint16_t>(port);
  out.device.clear();
  out.protocol = Protocol::kSocket;
  return ParseResult::kOk;
}

// TCPIP[board]::host[,port][::device][::INSTR] and
// TCPIP[board]::host::hislip<name>[,port][::INSTR], from the host on.
ParseResult parse_lan(std::vector<std::string_view> tokens, ResourceName& out) {
  // The resource class is optional and defaults to INSTR.
  out.resource_class = take_class(tokens, {kInstrClassName, kSocketClassName}, kInstrClassName);
  if (out.resource_class == kSocketClassName) return parse_socket(tokens, out);
  if (tokens.empty() || tokens.size() > 2) return ParseResult::kMalformed;

  if (!parse_host(tokens[0], out)) return ParseResult::kMalformed;
  if (tokens.size() == 1) return ParseResult::kOk;
  const std::string_view device = tokens[1];
  if (!is_device_name(device)) return ParseResult::kMalformed;
  if (starts_with_nocase(device, kHislipPrefix)) {
    // The port belongs to the sub-address, never to the host.
    if (out.port != 0 || !parse_hislip_device(device, out)) return ParseResult::kMalformed;
    return ParseResult::kOk;
  }
  out.device.assign(device.data(), device.size());
  return ParseResult::kOk;
}

bool parse_usb_id(std::string_view text, uint16_t& id) {
  uint32_t value = 0;
  if (!parse_hex(text, kMaxUsbId, value) && !parse_decimal(text, kMaxUsbId, value)) return false;
  id = static_cast<uint16_t>(value);
  return true;
}

// USB[board]::vid::pid::serial[::interface][::INSTR|RAW], from vid on.
ParseResult parse_usb(std::vector<std::string_view> tokens, ResourceName& out) {
  // The resource class is optional and defaults to INSTR.
  out.resource_class = take_class(tokens, {kInstrClassName, kUsbRawClass}, kInstrClassName);
  if (tokens.size() < 3 || tokens.size() > 4) return ParseResult::kMalformed;

  if (!parse_usb_id(tokens[0], out.vendor_id) || !parse_usb_id(tokens[1], out.product_id) ||
      !is_serial_number(tokens[2])) {
    return ParseResult::kMalformed;
  }
  out.serial.assign(tokens[2].data(), tokens[2].size());
  if (tokens.size() == 4) {
    uint32_t number = 0;
    if (!parse_decimal(tokens[3], kMaxUsbInterface, number)) return ParseResult::kMalformed;
    out.interface_number = static_cast<int>(number);
  }
  if (out.resource_class != kInstrClassName) return ParseResult::kOtherResource;
  out.protocol = Protocol::kUsbtmc;
  return ParseResult::kOk;
}

bool is_number_at_most(std::string_view text, uint32_t max) {
  uint32_t value = 0;
  return parse_decimal(text, max, value);
}

// A PXI device address part: a number, bus-device[.function], or one of
// CHASSISn, SLOTn, FUNCn.
bool is_pxi_part(std::string_view text) {
  for (std::string_view prefix : {"CHASSIS", "SLOT", "FUNC"}) {
    if (starts_with_nocase(text, prefix)) {
      return is_number_at_most(text.substr(prefix.size()), kMaxBoard);
    }
  }
  if (text.empty() || !is_digit(text.front())) return false;
  for (char c : text) {
    if (!is_digit(c) && c != '-' && c != '.') return false;
  }
  return true;
}

// ASRLn[::INSTR], from the class on: the n-th port of the system, counted
// from 1 as the ports' own names count on Windows (COM1), from 0 on Linux
// (ttyS0).
ParseResult parse_asrl(std::vector<std::string_view> tokens, ResourceName& out) {
  out.resource_class = take_class(tokens, {kInstrClassName}, kInstrClassName);
  if (!tokens.empty()) return ParseResult::kMalformed;
  // ASRL0 names no port.
  if (out.board == 0) return ParseResult::kOtherResource;
#ifdef _WIN32
  out.serial_device = std::string(kWindowsPortPrefix) + std::to_string(out.board);
#else
  out.serial_device = std::string(kLinuxPortPrefix) + std::to_string(out.board - 1);
#endif
  out.protocol = Protocol::kSerial;
  return ParseResult::kOk;
}

// ASRL/PATH[::INSTR]: text from the path on. The path is kept as written;
// it is a device path, so it has no "::" of its own.
ParseResult parse_asrl_path(std::string_view text, ResourceName& out) {
  out.interface_type = InterfaceType::kAsrl;
  const size_t separator = text.find(kSeparator);
  const std::string_view path = text.substr(0, separator);
  // A path ending in ':' would run into the separator after it in the
  // canonical name, which would then name another path.
  if (path.size() < 2 || path.back() == ':') return ParseResult::kMalformed;
  std::vector<std::string_view> tokens;
  if (separator != std::string_view::npos) {
    split_tokens(text.substr(separator + kSeparator.size()), false, tokens);
  }
  out.resource_class = take_class(tokens, {kInstrClassName}, kInstrClassName);
  if (!tokens.empty()) return ParseResult::kMalformed;
  out.serial_device = std::string(path);
  out.serial_by_path = true;
  out.protocol = Protocol::kSerial;
  return ParseResult::kOk;
}

// The interfaces we only tell apart: their address parts are checked for
// form and kept as written.
ParseResult parse_other(InterfaceType type, std::vector<std::string_view> tokens,
                        ResourceName& out) {
  bool well_formed = false;
  switch (type) {
    case InterfaceType::kGpib:
      // GPIB[board]::primary[::secondary][::INSTR], GPIB[board]::INTFC, GPIB[board]::SERVANT
      out.resource_class =
          take_class(tokens, {kInstrClassName, kInterfaceClass, kServantClass}, kInstrClassName);
      if (out.resource_class == kInstrClassName) {
        well_formed = (tokens.size() == 1 || tokens.size() == 2) &&
                      is_number_at_most(tokens[0], kMaxGpibAddress) &&
                      (tokens.size() == 1 || is_number_at_most(tokens[1], kMaxGpibAddress));
      } else {
        well_formed = tokens.empty();
      }
      break;
    case InterfaceType::kVxi:
    case InterfaceType::kGpibVxi:
      // [GPIB-]VXI[board]::la[::INSTR], ::MEMACC, [::la]::BACKPLANE, VXI[board]::SERVANT
      out.resource_class = take_class(
          tokens, {kInstrClassName, kMemoryAccessClass, kBackplaneClass, kServantClass},
          kInstrClassName);
      if (out.resource_class == kInstrClassName) {
        well_formed = tokens.size() == 1 && is_number_at_most(tokens[0], kMaxVxiLogicalAddress);
      } else if (out.resource_class == kBackplaneClass) {
        well_formed = tokens.empty() ||
                      (tokens.size() == 1 && is_number_at_most(tokens[0], kMaxVxiLogicalAddress));
      } else {
        well_formed = tokens.empty() &&
                      (type == InterfaceType::kVxi || out.resource_class != kServantClass);
      }
      break;
    case InterfaceType::kPxi:
      // PXI[bus]::device[::function][::INSTR] (and the bus-device and
      // chassis-slot forms), PXI[interface]::MEMACC, PXI[interface]::chassis::BACKPLANE
      out.resource_class = take_class(
          tokens, {kInstrClassName, kMemoryAccessClass, kBackplaneClass}, kInstrClassName);
      if (out.resource_class == kInstrClassName) {
        well_formed = !tokens.empty() && tokens.size() <= 3 &&
                      std::all_of(tokens.begin(), tokens.end(), is_pxi_part);
      } else if (out.resource_class == kBackplaneClass) {
        well_formed = tokens.size() == 1 && is_number_at_most(tokens[0], kMaxBoard);
      } else {
        well_formed = tokens.empty();
      }
      break;
    case InterfaceType::kFirewire:
      // FIREWIRE[board]::node unique id[::INSTR]
      out.resource_class = take_class(tokens, {kInstrClassName}, kInstrClassName);
      well_formed = tokens.size() == 1 && !tokens[0].empty() &&
                    std::all_of(tokens[0].begin(), tokens[0].end(), is_hex);
      break;
    case InterfaceType::kTcpip:
    case InterfaceType::kUsb:
    case InterfaceType::kAsrl:
      break;
  }
  if (!well_formed) return ParseResult::kMalformed;
  for (std::string_view token : tokens) out.address.emplace_back(token);
  return ParseResult::kOtherResource;
}

}  // namespace

ParseResult parse_resource_name(std::string_view text, ResourceName& out) {
  out = ResourceName();
  if (starts_with_nocase(text, kAsrlPathPrefix)) {
    // The path's own slash starts it.
    return parse_asrl_path(text.substr(kAsrlPathPrefix.size() - 1), out);
  }
  const size_t first_separator = text.find(kSeparator);
  if (first_separator == std::string_view::npos) return ParseResult::kMalformed;
  const std::string_view interface_token = text.substr(0, first_separator);
  const std::string_view rest = text.substr(first_separator + kSeparator.size());

  size_t board_start = 0;
  while (board_start < interface_token.size() &&
         (is_alpha(interface_token[board_start]) || interface_token[board_start] == '-')) {
    ++board_start;
  }
  const std::string_view interface_type = interface_token.substr(0, board_start);
  const std::string_view board = interface_token.substr(board_start);
  if (!board.empty() && !parse_decimal(board, kMaxBoard, out.board)) return ParseResult::kMalformed;

  const InterfaceName* known = nullptr;
  for (const InterfaceName& candidate : kInterfaces) {
    if (ascii::equals_nocase(interface_type, candidate.text)) known = &candidate;
  }
  if (known == nullptr) return ParseResult::kMalformed;
  out.interface_type = known->type;

  std::vector<std::string_view> tokens;
  switch (known->type) {
    case InterfaceType::kTcpip:
      if (!split_tokens(rest, true, tokens)) return ParseResult::kMalformed;
      return parse_lan(std::move(tokens), out);
    case InterfaceType::kUsb:
      split_tokens(rest, false, tokens);
      return parse_usb(std::move(tokens), out);
    case InterfaceType::kAsrl:
      split_tokens(rest, false, tokens);
      return parse_asrl(std::move(tokens), out);
    default:
      split_tokens(rest, false, tokens);
      return parse_other(known->type, std::move(tokens), out);
  }
}

}  // namespace visa
