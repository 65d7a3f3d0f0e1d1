// Command line of morvelt-sim: one table of options (sim/option_table.h)
// drives both the parsing and the usage text.
#ifndef MORVELT_SIM_OPTIONS_H
#define MORVELT_SIM_OPTIONS_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/hislip.h"
#include "proto/portmap.h"
#include "sim/family.h"
#include "sim/option_table.h"

namespace sim {

struct SimOptions {
  // Empty: 127.0.0.1 and, when the host has it, ::1.
  std::vector<std::string> listen;
  uint16_t port = 0;
  uint16_t portmapper_port = portmap::kPort;
  Family family = Family::kPLQ;
  std::optional<std::string> identity;
  std::optional<std::string> store_dir;
  size_t preloaded_errors = 0;
  std::optional<std::string> log_file;
  uint32_t max_recv_size = 4096;
  uint16_t hislip_port = hislip::kPort;
  uint64_t hislip_max_message_size = 1u << 20;
  // The echo instrument of pyvisa's instrument-assisted tests in front of
  // the SCPI one (sim/echo_dialogue.h).
  bool echo = false;
  // The raw socket port as asked; socket_port_to_open() says which is used.
  std::optional<uint16_t> socket_port;
  // IPv4 addresses of this host on a test LAN (a network namespace's).
  std::vector<std::string> lan_addresses;
  bool mdns = false;
  // Where the pseudo-terminal's slave side is linked to, when it serves.
  std::optional<std::string> serial_path;
  // Faults.
  uint32_t delay_ms = 0;
  bool no_read_reply = false;
  uint64_t drop_after = 0;
  bool errors_forever = false;
  size_t oversized_reply = 0;
  bool silent_portmapper = false;
  size_t hislip_split_reply = 0;
  bool hislip_stale_reply = false;
  bool hislip_fatal_on_initialize = false;
  bool hislip_overlapped = false;
  // Serial faults: replies without their newline, replies garbled, replies
  // paced as a line at this many baud would carry them (0: at once).
  bool serial_no_termchar = false;
  bool serial_garble = false;
  uint32_t serial_baud = 0;
};

using OptionSpec = CommandLineOption<SimOptions>;
using ParsedCommandLine = ParsedOptions<SimOptions>;

// Every option morvelt-sim knows, in the order the usage lists them.
const std::vector<OptionSpec>& option_table();

// `args` excludes the program name.
ParsedCommandLine parse_command_line(const std::vector<std::string>& args);
std::string usage_text();

// The raw socket port to listen on: the one asked for; without one, the
// SCPI-RAW port 5025 in echo mode and none otherwise.
std::optional<uint16_t> socket_port_to_open(const SimOptions& options);

// 127.0.0.0/8, ::1 or the name localhost.
bool is_loopback_name(std::string_view address);
// An IPv4 address in dotted decimal that is not loopback, any or broadcast.
bool is_lan_address(std::string_view address);

}  // namespace sim

#endif
