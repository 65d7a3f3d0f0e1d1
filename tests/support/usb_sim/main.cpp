// morvelt-usb-sim: the simulated instrument as a USBTMC device on an emulated
// USB bus. It builds a umockdev test bed (the sysfs tree and /dev/bus/usb
// nodes of one or two devices) and answers the usbdevfs ioctls that an
// unmodified libusb sends from any process running under umockdev's preload
// library with UMOCKDEV_DIR set to the test bed. When the bed is ready it
// prints "ready DIR"; afterwards one "event ..." line per notable request.
// SIGTERM or SIGINT end it with status 0. A test fixture: not installed.
#include <umockdev.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "descriptors.h"
#include "sim/instrument.h"
#include "sim/message_log.h"
#include "sim/setup_store.h"
#include "sim/stop_signals.h"
#include "usb_sim_options.h"
#include "usbdevfs_bus.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const usbsim::UsbSimCommandLine parsed = usbsim::parse_usb_sim_command_line(args);
  if (parsed.action == usbsim::UsbSimCommandLine::Action::kHelp) {
    std::fputs(usbsim::usb_sim_usage_text().c_str(), stdout);
    return kExitOk;
  }
  if (parsed.action == usbsim::UsbSimCommandLine::Action::kError) {
    std::fprintf(stderr, "morvelt-usb-sim: %s\n%s", parsed.error.c_str(),
                 usbsim::usb_sim_usage_text().c_str());
    return kExitUsage;
  }
  const usbsim::UsbSimOptions& options = parsed.options;

  std::unique_ptr<sim::DirectoryStore> store;
  if (options.store_dir) {
    if (!sim::is_directory(*options.store_dir)) {
      std::fprintf(stderr, "morvelt-usb-sim: --store: '%s' is not a directory\n",
                   options.store_dir->c_str());
      return kExitUsage;
    }
    store = std::make_unique<sim::DirectoryStore>(*options.store_dir);
  }
  sim::FileMessageLog log;
  if (options.log_file && !log.open(*options.log_file)) {
    std::fprintf(stderr, "morvelt-usb-sim: cannot open log file '%s'\n", options.log_file->c_str());
    return kExitFailure;
  }

  // Before the test bed starts its threads, so that they leave the stop
  // signals to the descriptor too.
  std::string error;
  const int stop_fd = sim::open_stop_signals(error);
  if (stop_fd < 0) {
    std::fprintf(stderr, "morvelt-usb-sim: %s\n", error.c_str());
    return kExitFailure;
  }

  usbsim::BusConfig bus_config;
  bus_config.shape.vendor_id = options.vendor_id;
  bus_config.shape.product_id = options.product_id;
  bus_config.shape.tmc_not_first = options.tmc_not_first;
  bus_config.shape.interrupt_in = !options.faults.no_interrupt_in;
  bus_config.claimed_elsewhere = options.claimed_elsewhere;
  bus_config.unplug_after = options.unplug_after;
  usbsim::UsbdevfsBus bus(bus_config);

  std::vector<std::string> serials = {options.serial};
  if (options.second_serial) serials.push_back(*options.second_serial);
  for (size_t i = 0; i < serials.size(); ++i) {
    auto device = std::make_unique<usbsim::Device>();
    device->number = usbsim::kFirstDeviceNumber + static_cast<int>(i);
    device->node = usbsim::device_node(device->number);
    device->serial = serials[i];
    device->label = i == 0 ? "" : serials[i] + " ";
    device->descriptors = usbsim::device_descriptors(bus_config.shape);
    device->driver_bound = options.kernel_driver;
    sim::InstrumentConfig config;
    config.family = options.family;
    config.identity = options.identity;
    config.preloaded_errors = options.preloaded_errors;
    config.store = store.get();
    device->instrument = std::make_unique<sim::Instrument>(config);
    // Only the first device's messages are logged: a second one must
    // never receive any.
    device->tmc = std::make_unique<sim::UsbtmcDevice>(
        *device->instrument, options.faults, i == 0 && options.log_file ? &log : nullptr);
    bus.add(std::move(device));
  }

  UMockdevTestbed* testbed = umockdev_testbed_new();
  if (!bus.attach(testbed, error)) {
    std::fprintf(stderr, "morvelt-usb-sim: test bed: %s\n", error.c_str());
    g_object_unref(testbed);
    return kExitFailure;
  }
  gchar* root = umockdev_testbed_get_root_dir(testbed);
  std::printf("ready %s\n", root);
  std::fflush(stdout);
  g_free(root);

  sim::wait_for_stop(stop_fd);
  ::close(stop_fd);
  g_object_unref(testbed);
  return kExitOk;
}
