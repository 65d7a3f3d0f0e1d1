// Command line of morvelt-sim.
#ifndef MORVELT_SIM_OPTIONS_H
#define MORVELT_SIM_OPTIONS_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/portmap.h"
#include "sim/scpi.h"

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
  // Faults.
  uint32_t delay_ms = 0;
  bool no_read_reply = false;
  uint64_t drop_after = 0;
  bool errors_forever = false;
  size_t oversized_reply = 0;
  bool silent_portmapper = false;
};

struct ParsedCommandLine {
  enum class Action { kRun, kHelp, kError };
  Action action = Action::kRun;
  SimOptions options;
  // Why the command line was refused, for kError.
  std::string error;
};

// `args` excludes the program name.
ParsedCommandLine parse_command_line(const std::vector<std::string>& args);
std::string usage_text();

// 127.0.0.0/8, ::1 or the name localhost.
bool is_loopback_name(std::string_view address);

}  // namespace sim

#endif
