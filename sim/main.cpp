// morvelt-sim: one simulated instrument behind a VXI-11 and a HiSLIP server,
// and a raw socket when asked, on loopback and on test LAN addresses.
#include <arpa/inet.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/hislip_service.h"
#include "sim/instrument.h"
#include "sim/mdns_responder.h"
#include "sim/message_log.h"
#include "sim/options.h"
#include "sim/serial_connection.h"
#include "sim/serial_pty.h"
#include "sim/serial_service.h"
#include "sim/server.h"
#include "sim/setup_store.h"
#include "sim/socket_service.h"
#include "sim/stop_signals.h"
#include "sim/vxi11_service.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
// Blocks from this size up are mapped on their own, so a client's large
// buffers go back to the system when it leaves, rather than staying in a
// heap that only shrinks from its top (and whose threshold the C library
// would otherwise raise after the first large block freed).
constexpr int kOwnMappingThreshold = 128 * 1024;

}  // namespace

int main(int argc, char** argv) {
  mallopt(M_MMAP_THRESHOLD, kOwnMappingThreshold);
  const std::vector<std::string> args(argv + 1, argv + argc);
  const sim::ParsedCommandLine parsed = sim::parse_command_line(args);
  if (parsed.action == sim::ParsedCommandLine::Action::kHelp) {
    std::fputs(sim::usage_text().c_str(), stdout);
    return kExitOk;
  }
  if (parsed.action == sim::ParsedCommandLine::Action::kError) {
    std::fprintf(stderr, "morvelt-sim: %s\n%s", parsed.error.c_str(), sim::usage_text().c_str());
    return kExitUsage;
  }
  const sim::SimOptions& options = parsed.options;

  std::unique_ptr<sim::DirectoryStore> store;
  if (options.store_dir) {
    if (!sim::is_directory(*options.store_dir)) {
      std::fprintf(stderr, "morvelt-sim: --store: '%s' is not a directory\n%s",
                   options.store_dir->c_str(), sim::usage_text().c_str());
      return kExitUsage;
    }
    store = std::make_unique<sim::DirectoryStore>(*options.store_dir);
  }

  sim::FileMessageLog log;
  if (options.log_file && !log.open(*options.log_file)) {
    std::fprintf(stderr, "morvelt-sim: cannot open log file '%s'\n", options.log_file->c_str());
    return kExitFailure;
  }

  std::string error;
  const int stop_fd = sim::open_stop_signals(error);
  if (stop_fd < 0) {
    std::fprintf(stderr, "morvelt-sim: %s\n", error.c_str());
    return kExitFailure;
  }
  signal(SIGPIPE, SIG_IGN);

  sim::InstrumentConfig instrument_config;
  instrument_config.family = options.family;
  instrument_config.identity = options.identity;
  instrument_config.preloaded_errors = options.preloaded_errors;
  instrument_config.errors_forever = options.errors_forever;
  instrument_config.reply_pad_size = options.oversized_reply;
  instrument_config.store = store.get();
  instrument_config.echo = options.echo;
  sim::Instrument instrument(instrument_config);

  sim::Vxi11Config vxi11_config;
  vxi11_config.max_recv_size = options.max_recv_size;
  vxi11_config.read_delay_ms = options.delay_ms;
  vxi11_config.no_read_reply = options.no_read_reply;
  vxi11_config.drop_after = options.drop_after;
  sim::Vxi11Service vxi11(instrument, vxi11_config, options.log_file ? &log : nullptr);

  sim::HislipConfig hislip_config;
  hislip_config.max_message_size = options.hislip_max_message_size;
  hislip_config.reply_delay_ms = options.delay_ms;
  hislip_config.no_reply = options.no_read_reply;
  hislip_config.drop_after = options.drop_after;
  hislip_config.split_reply = options.hislip_split_reply;
  hislip_config.stale_reply = options.hislip_stale_reply;
  hislip_config.fatal_on_initialize = options.hislip_fatal_on_initialize;
  hislip_config.prefer_overlapped = options.hislip_overlapped;
  sim::HislipService hislip(instrument, hislip_config, options.log_file ? &log : nullptr);
  sim::SocketService socket(instrument, options.log_file ? &log : nullptr);
  sim::SerialFaults serial_faults;
  serial_faults.no_term_char = options.serial_no_termchar;
  serial_faults.garble = options.serial_garble;
  serial_faults.baud = options.serial_baud;
  sim::SerialService serial(socket, serial_faults);
  // Outlives the server, which closes its master side.
  sim::SerialPty pty;

  sim::ServerConfig server_config;
  server_config.addresses = sim::listen_addresses(options.listen);
  for (const std::string& lan : options.lan_addresses) {
    server_config.addresses.push_back(sim::ListenAddress{AF_INET, lan, false, true});
  }
  server_config.mdns = options.mdns;
  server_config.core_port = options.port;
  server_config.portmapper_port = options.portmapper_port;
  server_config.silent_portmapper = options.silent_portmapper;
  server_config.hislip_port = options.hislip_port;
  server_config.socket_port = sim::socket_port_to_open(options);
  // Made once the server knows its ports, and outlives the server, which
  // answers through it until it closes its sockets.
  std::optional<sim::MdnsResponder> mdns;
  sim::Server server(sim::Services{instrument, vxi11, hislip, socket}, server_config);

  if (!server.open(error)) {
    std::fprintf(stderr, "morvelt-sim: %s\n", error.c_str());
    return kExitFailure;
  }
  if (options.serial_path) {
    if (!pty.open(*options.serial_path, error)) {
      std::fprintf(stderr, "morvelt-sim: %s\n", error.c_str());
      return kExitFailure;
    }
    server.serve_device(pty.master_fd(), [&serial](uint64_t id, sim::ConnectionHost& host) {
      return std::make_unique<sim::SerialConnection>(id, host, serial);
    });
  }
  // The services announced, at the ports they got.
  sim::MdnsConfig mdns_config;
  mdns_config.identity = options.identity ? *options.identity : sim::default_identity(options.family);
  if (!options.lan_addresses.empty()) {
    inet_pton(AF_INET, options.lan_addresses.front().c_str(), mdns_config.address.data());
  }
  if (options.portmapper_port != 0) {
    mdns_config.services.push_back({"_vxi-11._tcp", options.portmapper_port, {}});
  }
  mdns_config.services.push_back(
      {"_hislip._tcp", server.hislip_port(), {"SubAddress=hislip0"}});
  if (server.socket_port() != 0) {
    mdns_config.services.push_back({"_scpi-raw._tcp", server.socket_port(), {}});
  }
  server.serve_mdns(mdns.emplace(mdns_config));

  // "ready PORT" first, so that a reader of the VXI-11 port alone need not
  // know the rest; then each further transport's word and port.
  std::printf("ready %u hislip %u", static_cast<unsigned>(server.core_port()),
              static_cast<unsigned>(server.hislip_port()));
  if (server.socket_port() != 0) std::printf(" socket %u", static_cast<unsigned>(server.socket_port()));
  std::printf("\n");
  std::fflush(stdout);

  const bool served = server.run(stop_fd, error);
  ::close(stop_fd);
  if (!served) {
    std::fprintf(stderr, "morvelt-sim: %s\n", error.c_str());
    return kExitFailure;
  }
  return kExitOk;
}
