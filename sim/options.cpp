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
// A HiSLIP message: the header and at least one byte of data.
constexpr uint64_t kMinHislipMessageSize = hislip::kHeaderSize + 1;
constexpr uint64_t kMaxHislipMessageSize = 16u << 20;
constexpr uint64_t kMaxSplitReply = 16u << 20;
constexpr unsigned char kLoopbackNet = 127;

constexpr const char* kUsage =
    "usage: morvelt-sim [options]\n"
    "Serves one simulated measurement instrument over VXI-11 and HiSLIP on\n"
    "loopback and prints \"ready PORT hislip HPORT\" once every socket listens\n"
    "(PORT: the VXI-11 core channel, HPORT: the HiSLIP port).\n"
    "Ends with status 0 on SIGTERM or SIGINT.\n"
    "\n"
    "  --listen ADDR          listen on ADDR: 127.0.0.0/8, ::1 or localhost; may be\n"
    "                         repeated (default: 127.0.0.1 and ::1 when available)\n"
    "  --port N               core channel TCP port (default 0: any free port)\n"
    "  --portmapper-port N    portmapper TCP and UDP port (default 111; 0: none)\n"
    "  --family PLQ|QN|PLT    instrument family: identity and setup directory\n"
    "                         (default PLQ)\n"
    "  --identity TEXT        exact *IDN? reply (a newline is appended)\n"
    "  --store DIR            folder holding the setups MMEM:LOAD:STAT finds\n"
    "                         (default: none, every load fails)\n"
    "  --errors N             start with N entries in the error queue\n"
    "  --log FILE             write every complete message received to FILE, one\n"
    "                         a line; bytes outside 0x20-0x7E as \\xNN, \\ as \\\\\n"
    "  --max-recv-size N      maxRecvSize announced by create_link (default 4096,\n"
    "                         minimum 16)\n"
    "  --hislip-port N        HiSLIP TCP port (default 4880; 0: any free port)\n"
    "  --hislip-max-message-size N\n"
    "                         largest HiSLIP message a client may send, header\n"
    "                         included (default 1048576, minimum 17)\n"
    "  --help                 show this text\n"
    "\n"
    "Faults, for tests (any combination):\n"
    "  --delay-ms N           answer every device_read N ms after it arrives; past\n"
    "                         the call's io_timeout the read fails with error 15\n"
    "                         and the response stays queued. HiSLIP: every reply\n"
    "                         is sent N ms after the message that asked for it\n"
    "  --no-read-reply        never answer device_read; HiSLIP: never send a reply\n"
    "  --drop-after N         log the Nth complete message (counted per protocol),\n"
    "                         then neither execute nor answer it and close its\n"
    "                         connection (HiSLIP: both channels)\n"
    "  --errors-forever       the error queue never empties\n"
    "  --oversized-reply N    pad every response with blanks to N bytes before its\n"
    "                         newline\n"
    "  --silent-portmapper    the portmapper takes calls but never answers\n"
    "  --hislip-split-reply N send HiSLIP replies in Data messages of at most N\n"
    "                         bytes, the last as DataEnd\n"
    "  --hislip-stale-reply   send each HiSLIP reply after a stale one that carries\n"
    "                         the message id before the true one\n"
    "  --hislip-fatal-on-initialize\n"
    "                         answer every HiSLIP Initialize with FatalError\n"
    "  --hislip-overlapped    prefer overlapped mode (at Initialize and at every\n"
    "                         device clear; a client asking for synchronized mode\n"
    "                         gets it)\n";

bool parse_unsigned(std::string_view text, uint64_t min, uint64_t max, uint64_t& value) {
  if (text.empty() || text.size() > 19) return false;
  uint64_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    result = result * 10 + static_cast<uint64_t>(c - '0');
  }
  if (result < min || result > max) return false;
  value = result;
  return true;
}

ParsedCommandLine refuse(std::string error) {
  ParsedCommandLine parsed;
  parsed.action = ParsedCommandLine::Action::kError;
  parsed.error = std::move(error);
  return parsed;
}

}  // namespace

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

std::string usage_text() { return kUsage; }

ParsedCommandLine parse_command_line(const std::vector<std::string>& args) {
  ParsedCommandLine parsed;
  SimOptions& options = parsed.options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      parsed.action = ParsedCommandLine::Action::kHelp;
      return parsed;
    }
    if (arg.compare(0, 2, "--") != 0) return refuse("unexpected argument '" + arg + "'");
    std::string name = arg.substr(2);
    std::optional<std::string> inline_value;
    const size_t equals = name.find('=');
    if (equals != std::string::npos) {
      inline_value = name.substr(equals + 1);
      name.resize(equals);
    }

    bool* flag = nullptr;
    if (name == "no-read-reply") flag = &options.no_read_reply;
    if (name == "errors-forever") flag = &options.errors_forever;
    if (name == "silent-portmapper") flag = &options.silent_portmapper;
    if (name == "hislip-stale-reply") flag = &options.hislip_stale_reply;
    if (name == "hislip-fatal-on-initialize") flag = &options.hislip_fatal_on_initialize;
    if (name == "hislip-overlapped") flag = &options.hislip_overlapped;
    if (flag != nullptr) {
      if (inline_value) return refuse("--" + name + " takes no value");
      *flag = true;
      continue;
    }

    static const char* const kValueOptions[] = {
        "listen", "port", "portmapper-port", "family",   "identity",   "store",
        "errors", "log",  "max-recv-size",   "delay-ms", "drop-after", "oversized-reply",
        "hislip-port", "hislip-max-message-size", "hislip-split-reply",
    };
    bool known = false;
    for (const char* option : kValueOptions) known = known || name == option;
    if (!known) return refuse("unknown option '--" + name + "'");

    std::string value;
    if (inline_value) {
      value = *inline_value;
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return refuse("--" + name + " needs a value");
    }
    const std::string bad_value = "--" + name + ": invalid value '" + value + "'";
    uint64_t number = 0;
    if (name == "listen") {
      if (!is_loopback_name(value)) {
        return refuse("--listen: '" + value +
                      "' is not a loopback address (127.0.0.0/8, ::1 or localhost)");
      }
      options.listen.push_back(value);
    } else if (name == "port" || name == "portmapper-port" || name == "hislip-port") {
      if (!parse_unsigned(value, 0, kMaxPort, number)) return refuse(bad_value);
      (name == "port"              ? options.port
       : name == "portmapper-port" ? options.portmapper_port
                                   : options.hislip_port) = static_cast<uint16_t>(number);
    } else if (name == "hislip-max-message-size") {
      if (!parse_unsigned(value, kMinHislipMessageSize, kMaxHislipMessageSize, number)) {
        return refuse(bad_value + " (" + std::to_string(kMinHislipMessageSize) + " to " +
                      std::to_string(kMaxHislipMessageSize) + ")");
      }
      options.hislip_max_message_size = number;
    } else if (name == "hislip-split-reply") {
      if (!parse_unsigned(value, 1, kMaxSplitReply, number)) return refuse(bad_value);
      options.hislip_split_reply = static_cast<size_t>(number);
    } else if (name == "family") {
      const std::optional<Family> family = parse_family(value);
      if (!family) return refuse("--family: expected PLQ, QN or PLT, got '" + value + "'");
      options.family = *family;
    } else if (name == "identity") {
      options.identity = value;
    } else if (name == "store") {
      if (value.empty()) return refuse(bad_value);
      options.store_dir = value;
    } else if (name == "errors") {
      if (!parse_unsigned(value, 0, kMaxPreloadedErrors, number)) return refuse(bad_value);
      options.preloaded_errors = static_cast<size_t>(number);
    } else if (name == "log") {
      if (value.empty()) return refuse(bad_value);
      options.log_file = value;
    } else if (name == "max-recv-size") {
      if (!parse_unsigned(value, kMinMaxRecvSize, kMaxMaxRecvSize, number)) {
        return refuse(bad_value + " (" + std::to_string(kMinMaxRecvSize) + " to " +
                      std::to_string(kMaxMaxRecvSize) + ")");
      }
      options.max_recv_size = static_cast<uint32_t>(number);
    } else if (name == "delay-ms") {
      if (!parse_unsigned(value, 0, kMaxDelayMs, number)) return refuse(bad_value);
      options.delay_ms = static_cast<uint32_t>(number);
    } else if (name == "drop-after") {
      if (!parse_unsigned(value, 1, UINT32_MAX, number)) return refuse(bad_value);
      options.drop_after = number;
    } else {  // oversized-reply
      if (!parse_unsigned(value, 1, kMaxPaddedReply, number)) return refuse(bad_value);
      options.oversized_reply = static_cast<size_t>(number);
    }
  }
  return parsed;
}

}  // namespace sim
