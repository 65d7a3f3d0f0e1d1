#include "sim/options.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace sim {

namespace {

constexpr uint32_t kMinMaxRecvSize = 16;
constexpr uint32_t kMaxMaxRecvSize = 16u << 20;
constexpr uint64_t kMaxPort = 65535;
constexpr uint64_t kMaxDelayMs = 24ull * 60 * 60 * 1000;
constexpr uint64_t kMaxPaddedReply = 16u << 20;
constexpr uint64_t kMaxPreloadedErrors = 1000000;
constexpr uint64_t kMaxDropAfter = UINT32_MAX;
// A HiSLIP message: the header and at least one byte of data.
constexpr uint64_t kMinHislipMessageSize = hislip::kHeaderSize + 1;
constexpr uint64_t kMaxHislipMessageSize = 16u << 20;
constexpr uint64_t kMaxSplitReply = 16u << 20;
// More digits than this cannot be a value any option takes, and could
// overflow the conversion.
constexpr size_t kMaxDigits = 19;
constexpr unsigned char kLoopbackNet = 127;

constexpr std::string_view kHelpShortForm = "-h";

// Column where the usage text starts explaining an option.
constexpr size_t kHelpColumn = 25;

constexpr const char* kUsageHead =
    "usage: morvelt-sim [options]\n"
    "Serves one simulated measurement instrument over VXI-11 and HiSLIP on\n"
    "loopback and prints \"ready PORT hislip HPORT\" once every socket listens\n"
    "(PORT: the VXI-11 core channel, HPORT: the HiSLIP port).\n"
    "Ends with status 0 on SIGTERM or SIGINT. A value may also follow an equals\n"
    "sign (--port=5025).\n"
    "\n";
constexpr const char* kFaultsHead = "\nFaults, for tests (any combination):\n";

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

// Reads a number for option `name` within [min, max] into `field`.
template <typename Field>
bool apply_number(const char* name, const std::string& value, uint64_t min, uint64_t max,
                  Field& field, std::string& error) {
  uint64_t number = 0;
  if (!parse_unsigned(value, min, max, number)) {
    error = std::string("--") + name + ": invalid value '" + value + "'";
    return false;
  }
  field = static_cast<Field>(number);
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

const std::vector<OptionSpec> kOptions = {
    {"listen", "ADDR",
     "listen on ADDR: 127.0.0.0/8, ::1 or localhost; may be\n"
     "repeated (default: 127.0.0.1 and ::1 when available)",
     OptionSpec::Group::kSetting,
     [](const std::string& value, SimOptions& options, std::string& error) {
       if (!is_loopback_name(value)) {
         error =
             "--listen: '" + value + "' is not a loopback address (127.0.0.0/8, ::1 or localhost)";
         return false;
       }
       options.listen.push_back(value);
       return true;
     }},
    {"port", "N", "core channel TCP port (default 0: any free port)", OptionSpec::Group::kSetting,
     [](const std::string& value, SimOptions& options, std::string& error) {
       return apply_number("port", value, 0, kMaxPort, options.port, error);
     }},
    {"portmapper-port", "N", "portmapper TCP and UDP port (default 111; 0: none)",
     OptionSpec::Group::kSetting,
     [](const std::string& value, SimOptions& options, std::string& error) {
       return apply_number("portmapper-port", value, 0, kMaxPort, options.portmapper_port, error);
     }},
    {"family", "PLQ|QN|PLT",
     "instrument family: identity and setup directory\n"
     "(default PLQ)",
     OptionSpec::Group::kSetting,
     [](const std::string& value, SimOptions& options, std::string& error) {
       const std::optional<Family> family = parse_family(value);
       if (!family) {
         error = "--family: expected PLQ, QN or PLT, got '" + value + "'";
         return false;
       }
       options.family = *family;
       return true;
     }},
    {"identity", "TEXT", "exact *IDN? reply (a newline is appended)", OptionSpec::Group::kSetting,
     [](const std::string& value, SimOptions& options, std::string&) {
       options.identity = value;
       return true;
     }},
    {"store", "DIR",
     "folder holding the setups MMEM:LOAD:STAT finds\n"
     "(default: none, every load fails)",
     OptionSpec::Group::kSetting,
     [](const std::string& value, SimOptions& options, std::string& error) {
       return apply_non_empty("store", value, options.store_dir, error);
     }},
    {"errors", "N", "start with N entries in the error queue", OptionSpec::Group::kSetting,
     [](const std::string& value, SimOptions& options, std::string& error) {
       return apply_number("errors", value, 0, kMaxPreloadedErrors, options.preloaded_errors,
                           error);
     }},
    {"log", "FILE",
     "write every complete message received to FILE, one\n"
     "a line; bytes outside 0x20-0x7E as \\xNN, \\ as \\\\",
     OptionSpec::Group::kSetting,
     [](const std::string& value, SimOptions& options, std::string& error) {
       return apply_non_empty("log", value, options.log_file, error);
     }},
    {"max-recv-size", "N",
     "maxRecvSize announced by create_link (default 4096,\n"
     "minimum 16)",
     OptionSpec::Group::kSetting,
     [](const std::string& value, SimOptions& options, std::string& error) {
       if (apply_number("max-recv-size", value, kMinMaxRecvSize, kMaxMaxRecvSize,
                        options.max_recv_size, error)) {
         return true;
       }
       error +=
           " (" + std::to_string(kMinMaxRecvSize) + " to " + std::to_string(kMaxMaxRecvSize) + ")";
       return false;
     }},
    {"hislip-port", "N", "HiSLIP TCP port (default 4880; 0: any free port)",
     OptionSpec::Group::kSetting,
     [](const std::string& value, SimOptions& options, std::string& error) {
       return apply_number("hislip-port", value, 0, kMaxPort, options.hislip_port, error);
     }},
    {"hislip-max-message-size", "N",
     "largest HiSLIP message a client may send, header\n"
     "included (default 1048576, minimum 17)",
     OptionSpec::Group::kSetting,
     [](const std::string& value, SimOptions& options, std::string& error) {
       if (apply_number("hislip-max-message-size", value, kMinHislipMessageSize,
                        kMaxHislipMessageSize, options.hislip_max_message_size, error)) {
         return true;
       }
       error += " (" + std::to_string(kMinHislipMessageSize) + " to " +
                std::to_string(kMaxHislipMessageSize) + ")";
       return false;
     }},
    {"lan-address", "ADDR",
     "also serve on ADDR, an IPv4 address of this host on a\n"
     "test LAN (a network namespace's, never loopback):\n"
     "the portmapper answers VXI-11 broadcasts there; may\n"
     "be repeated",
     OptionSpec::Group::kSetting,
     [](const std::string& value, SimOptions& options, std::string& error) {
       if (!is_lan_address(value)) {
         error = "--lan-address: '" + value + "' is not an IPv4 address of a LAN";
         return false;
       }
       options.lan_addresses.push_back(value);
       return true;
     }},
    {"mdns", "",
     "answer mDNS queries on the --lan-address interfaces\n"
     "for the services offered (_vxi-11._tcp, _hislip._tcp),\n"
     "the identity in their TXT records",
     OptionSpec::Group::kSetting,
     [](const std::string&, SimOptions& options, std::string&) {
       options.mdns = true;
       return true;
     }},
    {"help", "", "show this text", OptionSpec::Group::kSetting, nullptr},
    {"delay-ms", "N",
     "answer every device_read N ms after it arrives; past\n"
     "the call's io_timeout the read fails with error 15\n"
     "and the response stays queued. HiSLIP: every reply\n"
     "is sent N ms after the message that asked for it",
     OptionSpec::Group::kFault,
     [](const std::string& value, SimOptions& options, std::string& error) {
       return apply_number("delay-ms", value, 0, kMaxDelayMs, options.delay_ms, error);
     }},
    {"no-read-reply", "", "never answer device_read; HiSLIP: never send a reply",
     OptionSpec::Group::kFault,
     [](const std::string&, SimOptions& options, std::string&) {
       options.no_read_reply = true;
       return true;
     }},
    {"drop-after", "N",
     "log the Nth complete message (counted per protocol),\n"
     "then neither execute nor answer it and close its\n"
     "connection (HiSLIP: both channels)",
     OptionSpec::Group::kFault,
     [](const std::string& value, SimOptions& options, std::string& error) {
       return apply_number("drop-after", value, 1, kMaxDropAfter, options.drop_after, error);
     }},
    {"errors-forever", "", "the error queue never empties", OptionSpec::Group::kFault,
     [](const std::string&, SimOptions& options, std::string&) {
       options.errors_forever = true;
       return true;
     }},
    {"oversized-reply", "N",
     "pad every response with blanks to N bytes before its\n"
     "newline",
     OptionSpec::Group::kFault,
     [](const std::string& value, SimOptions& options, std::string& error) {
       return apply_number("oversized-reply", value, 1, kMaxPaddedReply, options.oversized_reply,
                           error);
     }},
    {"silent-portmapper", "", "the portmapper takes calls but never answers",
     OptionSpec::Group::kFault,
     [](const std::string&, SimOptions& options, std::string&) {
       options.silent_portmapper = true;
       return true;
     }},
    {"hislip-split-reply", "N",
     "send HiSLIP replies in Data messages of at most N\n"
     "bytes, the last as DataEnd",
     OptionSpec::Group::kFault,
     [](const std::string& value, SimOptions& options, std::string& error) {
       return apply_number("hislip-split-reply", value, 1, kMaxSplitReply,
                           options.hislip_split_reply, error);
     }},
    {"hislip-stale-reply", "",
     "send each HiSLIP reply after a stale one that carries\n"
     "the message id before the true one",
     OptionSpec::Group::kFault,
     [](const std::string&, SimOptions& options, std::string&) {
       options.hislip_stale_reply = true;
       return true;
     }},
    {"hislip-fatal-on-initialize", "", "answer every HiSLIP Initialize with FatalError",
     OptionSpec::Group::kFault,
     [](const std::string&, SimOptions& options, std::string&) {
       options.hislip_fatal_on_initialize = true;
       return true;
     }},
    {"hislip-overlapped", "",
     "prefer overlapped mode (at Initialize and at every\n"
     "device clear; a client asking for synchronized mode\n"
     "gets it)",
     OptionSpec::Group::kFault,
     [](const std::string&, SimOptions& options, std::string&) {
       options.hislip_overlapped = true;
       return true;
     }},
};

const OptionSpec* find_option(std::string_view argument, std::optional<std::string>& inline_value) {
  for (const OptionSpec& option : kOptions) {
    if (option.apply == nullptr && argument == kHelpShortForm) return &option;
  }
  if (argument.compare(0, 2, "--") != 0) return nullptr;
  std::string_view name = argument.substr(2);
  const size_t equals = name.find('=');
  if (equals != std::string_view::npos) {
    inline_value = std::string(name.substr(equals + 1));
    name = name.substr(0, equals);
  }
  for (const OptionSpec& option : kOptions) {
    if (name == option.name) return &option;
  }
  return nullptr;
}

void append_usage_line(const OptionSpec& option, std::string& text) {
  std::string left = "  --" + std::string(option.name);
  if (!option.value_name.empty()) left += " " + std::string(option.value_name);
  if (option.apply == nullptr) left += ", " + std::string(kHelpShortForm);
  text += left;
  if (left.size() + 1 > kHelpColumn) {
    text += "\n" + std::string(kHelpColumn, ' ');
  } else {
    text += std::string(kHelpColumn - left.size(), ' ');
  }
  std::string_view help = option.help;
  while (true) {
    const size_t newline = help.find('\n');
    text += help.substr(0, newline);
    text += '\n';
    if (newline == std::string_view::npos) break;
    help.remove_prefix(newline + 1);
    text += std::string(kHelpColumn, ' ');
  }
}

ParsedCommandLine refuse(std::string error) {
  ParsedCommandLine parsed;
  parsed.action = ParsedCommandLine::Action::kError;
  parsed.error = std::move(error);
  return parsed;
}

}  // namespace

const std::vector<OptionSpec>& option_table() { return kOptions; }

bool is_loopback_name(std::string_view address) {
  if (address == "localhost") return true;
  const std::string text(address);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    unsigned char first_byte = 0;
    std::memcpy(&first_byte, &v4.s_addr, 1);
    return first_byte == kLoopbackNet;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
  }
  return false;
}

bool is_lan_address(std::string_view address) {
  const std::string text(address);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) != 1) return false;
  unsigned char first_byte = 0;
  std::memcpy(&first_byte, &v4.s_addr, 1);
  return first_byte != kLoopbackNet && v4.s_addr != htonl(INADDR_ANY) &&
         v4.s_addr != htonl(INADDR_BROADCAST);
}

std::string usage_text() {
  std::string text = kUsageHead;
  for (const OptionSpec& option : kOptions) {
    if (option.group == OptionSpec::Group::kSetting) append_usage_line(option, text);
  }
  text += kFaultsHead;
  for (const OptionSpec& option : kOptions) {
    if (option.group == OptionSpec::Group::kFault) append_usage_line(option, text);
  }
  return text;
}

ParsedCommandLine parse_command_line(const std::vector<std::string>& args) {
  ParsedCommandLine parsed;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    std::optional<std::string> inline_value;
    const OptionSpec* option = find_option(arg, inline_value);
    if (option == nullptr) {
      if (arg.compare(0, 2, "--") != 0) return refuse("unexpected argument '" + arg + "'");
      return refuse("unknown option '" + arg.substr(0, arg.find('=')) + "'");
    }
    const std::string dashed = "--" + std::string(option->name);
    if (option->value_name.empty()) {
      if (inline_value) return refuse(dashed + " takes no value");
      if (option->apply == nullptr) {
        parsed.action = ParsedCommandLine::Action::kHelp;
        return parsed;
      }
      std::string error;
      option->apply("", parsed.options, error);
      continue;
    }
    std::string value;
    if (inline_value) {
      value = *inline_value;
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return refuse(dashed + " needs a value");
    }
    std::string error;
    if (!option->apply(value, parsed.options, error)) return refuse(error);
  }
  return parsed;
}

}  // namespace sim
