#include "sim/options.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "sim/socket_service.h"

namespace sim {

namespace {

constexpr uint32_t kMinMaxRecvSize = 16;
constexpr uint32_t kMaxMaxRecvSize = 16u << 20;
constexpr uint64_t kMaxPort = 65535;
constexpr uint64_t kMaxDelayMs = 24ull * 60 * 60 * 1000;
// The slowest and fastest line --serial-baud emulates.
constexpr uint64_t kMinSerialBaud = 50;
constexpr uint64_t kMaxSerialBaud = 4000000;
constexpr uint64_t kMaxPaddedReply = 16u << 20;
constexpr uint64_t kMaxDropAfter = UINT32_MAX;
// A HiSLIP message: the header and at least one byte of data.
constexpr uint64_t kMinHislipMessageSize = hislip::kHeaderSize + 1;
constexpr uint64_t kMaxHislipMessageSize = 16u << 20;
constexpr uint64_t kMaxSplitReply = 16u << 20;
constexpr unsigned char kLoopbackNet = 127;

constexpr const char* kUsageHead =
    "usage: morvelt-sim [options]\n"
    "Serves one simulated measurement instrument over VXI-11 and HiSLIP (and a\n"
    "raw socket when asked) on loopback and on any --lan-address, and prints\n"
    "\"ready PORT hislip HPORT\", followed by \" socket SPORT\" when a socket port\n"
    "is open, once every socket listens (PORT: the VXI-11 core channel, HPORT:\n"
    "the HiSLIP port, SPORT: the raw socket port).\n"
    "Ends with status 0 on SIGTERM or SIGINT. A value may also follow an equals\n"
    "sign (--port=5025).\n"
    "\n";
constexpr const char* kFaultsHead = "\nFaults, for tests (any combination):\n";

std::vector<OptionSpec> make_table() {
  std::vector<OptionSpec> table = {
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
  };
  for (const OptionSpec& option : instrument_options<SimOptions>()) table.push_back(option);
  const std::vector<OptionSpec> more = {
      log_option<SimOptions>(),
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
      {"echo", "",
       "be the echo instrument of pyvisa's instrument-assisted\n"
       "tests: RECEIVE, data, SEND answers the data;\n"
       "RCVSLOWSRQ, data, SENDSLOWSRQ answers it 500 ms later\n"
       "with a service request; other lines go to the SCPI\n"
       "instrument. Opens the socket port 5025 by default",
       OptionSpec::Group::kSetting,
       [](const std::string&, SimOptions& options, std::string&) {
         options.echo = true;
         return true;
       }},
      {"socket-port", "N",
       "raw TCP socket port, one line a message (default:\n"
       "5025 with --echo, none without; 0: any free port)",
       OptionSpec::Group::kSetting,
       [](const std::string& value, SimOptions& options, std::string& error) {
         uint16_t port = 0;
         if (!apply_number("socket-port", value, 0, kMaxPort, port, error)) return false;
         options.socket_port = port;
         return true;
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
     "for the services offered (_vxi-11._tcp, _hislip._tcp,\n"
     "and _scpi-raw._tcp when a socket port is open), the\n"
     "identity in their TXT records",
     OptionSpec::Group::kSetting,
     [](const std::string&, SimOptions& options, std::string&) {
       options.mdns = true;
       return true;
     }},
    {"serial", "PATH",
     "also serve on a pseudo-terminal, one line a message,\n"
     "and make PATH a symbolic link to its serial side",
     OptionSpec::Group::kSetting,
     [](const std::string& value, SimOptions& options, std::string& error) {
       if (value.empty()) {
         error = "--serial: the path is empty";
         return false;
       }
       options.serial_path = value;
       return true;
     }},
      help_option<SimOptions>(),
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
    {"serial-no-termchar", "", "serial: send every reply without its newline",
     OptionSpec::Group::kFault,
     [](const std::string&, SimOptions& options, std::string&) {
       options.serial_no_termchar = true;
       return true;
     }},
    {"serial-garble", "",
     "serial: send every reply byte but the newline with\n"
     "its top bit flipped",
     OptionSpec::Group::kFault,
     [](const std::string&, SimOptions& options, std::string&) {
       options.serial_garble = true;
       return true;
     }},
    {"serial-baud", "N",
     "serial: send replies no faster than a line at N baud\n"
     "carries them (10 bits a byte)",
     OptionSpec::Group::kFault,
     [](const std::string& value, SimOptions& options, std::string& error) {
       return apply_number("serial-baud", value, kMinSerialBaud, kMaxSerialBaud,
                           options.serial_baud, error);
     }},
  };
  table.insert(table.end(), more.begin(), more.end());
  return table;
}

const std::vector<OptionSpec>& table() {
  static const std::vector<OptionSpec> options = make_table();
  return options;
}

}  // namespace

const std::vector<OptionSpec>& option_table() { return table(); }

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

std::optional<uint16_t> socket_port_to_open(const SimOptions& options) {
  if (options.socket_port) return options.socket_port;
  if (options.echo) return kScpiRawPort;
  return std::nullopt;
}

std::string usage_text() { return usage_of(kUsageHead, table(), kFaultsHead); }

ParsedCommandLine parse_command_line(const std::vector<std::string>& args) {
  return parse_with(table(), args);
}

}  // namespace sim
