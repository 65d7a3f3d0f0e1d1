// Command line of morvelt-usb-sim, made from the simulator's option table
// (sim/option_table.h): the instrument's own options as morvelt-sim has
// them, the device's ids and shape, and the USB faults.
#ifndef MORVELT_TESTS_USB_SIM_OPTIONS_H
#define MORVELT_TESTS_USB_SIM_OPTIONS_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/family.h"
#include "sim/option_table.h"
#include "sim/usbtmc_device.h"

namespace usbsim {

struct UsbSimOptions {
  sim::Family family = sim::Family::kPLQ;
  std::optional<std::string> identity;
  std::optional<std::string> store_dir;
  std::optional<std::string> log_file;
  size_t preloaded_errors = 0;
  uint16_t vendor_id = 0x1D50;
  uint16_t product_id = 0x6A01;
  std::string serial = "MV0001";
  // A second device with the same ids and this serial number.
  std::optional<std::string> second_serial;
  // A vendor-specific interface comes first, the USBTMC one second.
  bool tmc_not_first = false;
  // The kernel's usbtmc driver holds the interface until it is detached.
  bool kernel_driver = false;
  // Another program has claimed the interface.
  bool claimed_elsewhere = false;
  // Non-zero: the device is unplugged when this many messages have come in.
  unsigned long unplug_after = 0;
  sim::UsbtmcFaults faults;
};

using UsbSimCommandLine = sim::ParsedOptions<UsbSimOptions>;

const std::vector<sim::CommandLineOption<UsbSimOptions>>& usb_sim_option_table();
// `args` excludes the program name.
UsbSimCommandLine parse_usb_sim_command_line(const std::vector<std::string>& args);
std::string usb_sim_usage_text();

}  // namespace usbsim

#endif
