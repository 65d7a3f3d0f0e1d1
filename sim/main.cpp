// morvelt-sim: one simulated instrument behind a VXI-11 server on loopback.
#include <signal.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "sim/core_service.h"
#include "sim/message_log.h"
#include "sim/options.h"
#include "sim/instrument.h"
#include "sim/server.h"
#include "sim/setup_store.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

volatile std::sig_atomic_t stop_requested = 0;

extern "C" void request_stop(int) { stop_requested = 1; }

}  // namespace

int main(int argc, char** argv) {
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

  // Stop signals stay blocked except while the loop waits, so one that
  // arrives between two checks of the flag still ends the wait.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigset_t wait_mask;
  sigprocmask(SIG_BLOCK, &stop_signals, &wait_mask);
  sigdelset(&wait_mask, SIGTERM);
  sigdelset(&wait_mask, SIGINT);
  struct sigaction action {};
  action.sa_handler = request_stop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);

  sim::InstrumentConfig instrument_config;
  instrument_config.family = options.family;
  instrument_config.identity = options.identity;
  instrument_config.preloaded_errors = options.preloaded_errors;
  instrument_config.errors_forever = options.errors_forever;
  instrument_config.reply_pad_size = options.oversized_reply;
  instrument_config.store = store.get();
  sim::Instrument instrument(instrument_config);

  sim::CoreConfig core_config;
  core_config.max_recv_size = options.max_recv_size;
  core_config.read_delay_ms = options.delay_ms;
  core_config.no_read_reply = options.no_read_reply;
  core_config.drop_after = options.drop_after;
  sim::CoreService core(instrument, core_config, options.log_file ? &log : nullptr);

  sim::ServerConfig server_config;
  server_config.addresses = sim::listen_addresses(options.listen);
  server_config.core_port = options.port;
  server_config.portmapper_port = options.portmapper_port;
  server_config.silent_portmapper = options.silent_portmapper;
  sim::Server server(core, server_config);

  std::string error;
  if (!server.open(error)) {
    std::fprintf(stderr, "morvelt-sim: %s\n", error.c_str());
    return kExitFailure;
  }
  std::printf("ready %u\n", static_cast<unsigned>(server.core_port()));
  std::fflush(stdout);

  if (!server.run(stop_requested, wait_mask, error)) {
    std::fprintf(stderr, "morvelt-sim: %s\n", error.c_str());
    return kExitFailure;
  }
  return kExitOk;
}
