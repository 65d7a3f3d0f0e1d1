#include "usb_sim_options.h"

#include <cctype>
#include <string>

namespace usbsim {

namespace {

using Option = sim::CommandLineOption<UsbSimOptions>;
using sim::OptionGroup;

constexpr uint64_t kMaxTransferLimit = 1u << 20;
constexpr uint64_t kMaxUnplugAfter = 1u << 20;
constexpr unsigned long kMaxUsbId = 0xFFFF;
// Digits of the largest id in decimal (65535).
constexpr size_t kLongestUsbId = 5;
constexpr int kHexBase = 16;
constexpr int kDecimalBase = 10;

constexpr const char* kUsageHead =
    "usage: morvelt-usb-sim [options]\n"
    "Serves one simulated measurement instrument as a USBTMC (USB488) device on\n"
    "an emulated USB bus (a umockdev test bed) and prints \"ready DIR\" (the test\n"
    "bed) once the bus is ready, then one \"event ...\" line per class request,\n"
    "claim or driver change. Programs reach the device under umockdev's preload\n"
    "library with UMOCKDEV_DIR=DIR. Ends with status 0 on SIGTERM or SIGINT.\n"
    "\n";
constexpr const char* kFaultsHead = "\nDevice shapes and faults, for tests (any combination):\n";

// A vendor or product id as a resource name writes it: hexadecimal with
// 0x, or decimal.
bool apply_usb_id(const char* name, const std::string& value, uint16_t& field,
                  std::string& error) {
  const bool hex = value.size() > 2 && value[0] == '0' && (value[1] == 'x' || value[1] == 'X');
  const std::string digits = hex ? value.substr(2) : value;
  bool valid = !digits.empty() && digits.size() <= kLongestUsbId;
  for (const char c : digits) {
    valid = valid && (hex ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                          : std::isdigit(static_cast<unsigned char>(c)) != 0);
  }
  const unsigned long number = valid ? std::stoul(digits, nullptr, hex ? kHexBase : kDecimalBase) : 0;
  if (!valid || number > kMaxUsbId) {
    error = std::string("--") + name + ": invalid value '" + value + "'";
    return false;
  }
  field = static_cast<uint16_t>(number);
  return true;
}

std::vector<Option> make_table() {
  std::vector<Option> table = sim::instrument_options<UsbSimOptions>();
  const std::vector<Option> more = {
      sim::log_option<UsbSimOptions>(),
      {"vid", "N", "vendor id, 0x hexadecimal or decimal (default 0x1D50)",
       OptionGroup::kSetting,
       [](const std::string& value, UsbSimOptions& options, std::string& error) {
         return apply_usb_id("vid", value, options.vendor_id, error);
       }},
      {"pid", "N", "product id, 0x hexadecimal or decimal (default 0x6A01)",
       OptionGroup::kSetting,
       [](const std::string& value, UsbSimOptions& options, std::string& error) {
         return apply_usb_id("pid", value, options.product_id, error);
       }},
      {"serial", "TEXT", "serial number (default MV0001)", OptionGroup::kSetting,
       [](const std::string& value, UsbSimOptions& options, std::string& error) {
         std::optional<std::string> serial;
         if (!sim::apply_non_empty("serial", value, serial, error)) return false;
         options.serial = *serial;
         return true;
       }},
      sim::help_option<UsbSimOptions>(),
      {"second-device", "SERIAL",
       "a second device of the same ids with this serial\n"
       "number; it must never receive a message",
       OptionGroup::kFault,
       [](const std::string& value, UsbSimOptions& options, std::string& error) {
         return sim::apply_non_empty("second-device", value, options.second_serial, error);
       }},
      {"tmc-not-first", "", "a vendor-specific interface first, the USBTMC one second",
       OptionGroup::kFault,
       [](const std::string&, UsbSimOptions& options, std::string&) {
         options.tmc_not_first = true;
         return true;
       }},
      {"kernel-driver", "", "the kernel's usbtmc driver holds the interface",
       OptionGroup::kFault,
       [](const std::string&, UsbSimOptions& options, std::string&) {
         options.kernel_driver = true;
         return true;
       }},
      {"claimed-elsewhere", "", "another program has claimed the interface",
       OptionGroup::kFault,
       [](const std::string&, UsbSimOptions& options, std::string&) {
         options.claimed_elsewhere = true;
         return true;
       }},
      {"packet-limit", "N",
       "at most N message bytes per Bulk-IN transaction, so\n"
       "a transfer arrives in many short packets",
       OptionGroup::kFault,
       [](const std::string& value, UsbSimOptions& options, std::string& error) {
         return sim::apply_number("packet-limit", value, 1, kMaxTransferLimit,
                                  options.faults.packet_limit, error);
       }},
      {"reply-limit", "N",
       "at most N message bytes per DEV_DEP_MSG_IN, so a\n"
       "reply takes several requests",
       OptionGroup::kFault,
       [](const std::string& value, UsbSimOptions& options, std::string& error) {
         return sim::apply_number("reply-limit", value, 1, kMaxTransferLimit,
                                  options.faults.reply_limit, error);
       }},
      {"no-bulk-in-reply", "", "take REQUEST_DEV_DEP_MSG_IN, never answer on Bulk-IN",
       OptionGroup::kFault,
       [](const std::string&, UsbSimOptions& options, std::string&) {
         options.faults.no_bulk_in_reply = true;
         return true;
       }},
      {"wrong-tag-first", "", "answer the first request first with another bTag",
       OptionGroup::kFault,
       [](const std::string&, UsbSimOptions& options, std::string&) {
         options.faults.wrong_tag_first = true;
         return true;
       }},
      {"zero-length-packets", "",
       "answer every Bulk-IN with a zero-length packet, the\n"
       "reply never",
       OptionGroup::kFault,
       [](const std::string&, UsbSimOptions& options, std::string&) {
         options.faults.bulk_in_flood = sim::UsbtmcFaults::BulkInFlood::kZeroLengthPackets;
         return true;
       }},
      {"wrong-tag-always", "",
       "answer every Bulk-IN with a whole transfer of a stale\n"
       "bTag, the reply never",
       OptionGroup::kFault,
       [](const std::string&, UsbSimOptions& options, std::string&) {
         options.faults.bulk_in_flood = sim::UsbtmcFaults::BulkInFlood::kWrongTag;
         return true;
       }},
      {"no-term-char", "", "the interface does not support TermChar", OptionGroup::kFault,
       [](const std::string&, UsbSimOptions& options, std::string&) {
         options.faults.no_term_char = true;
         return true;
       }},
      {"no-trigger-remote", "",
       "the interface takes neither TRIGGER nor REN_CONTROL,\n"
       "GO_TO_LOCAL, LOCAL_LOCKOUT",
       OptionGroup::kFault,
       [](const std::string&, UsbSimOptions& options, std::string&) {
         options.faults.no_trigger_remote = true;
         return true;
       }},
      {"bad-tag-inverse", "", "replies carry a wrong bTagInverse", OptionGroup::kFault,
       [](const std::string&, UsbSimOptions& options, std::string&) {
         options.faults.bad_tag_inverse = true;
         return true;
       }},
      {"no-interrupt-in", "",
       "the interface has no Interrupt-IN endpoint: no service\n"
       "requests, the status byte in READ_STATUS_BYTE's answer",
       OptionGroup::kFault,
       [](const std::string&, UsbSimOptions& options, std::string&) {
         options.faults.no_interrupt_in = true;
         return true;
       }},
      {"unplug-after", "N", "unplug the device when N messages have come in",
       OptionGroup::kFault,
       [](const std::string& value, UsbSimOptions& options, std::string& error) {
         return sim::apply_number("unplug-after", value, 1, kMaxUnplugAfter,
                                  options.unplug_after, error);
       }},
  };
  table.insert(table.end(), more.begin(), more.end());
  return table;
}

}  // namespace

const std::vector<Option>& usb_sim_option_table() {
  static const std::vector<Option> table = make_table();
  return table;
}

UsbSimCommandLine parse_usb_sim_command_line(const std::vector<std::string>& args) {
  return sim::parse_with(usb_sim_option_table(), args);
}

std::string usb_sim_usage_text() {
  return sim::usage_of(kUsageHead, usb_sim_option_table(), kFaultsHead);
}

}  // namespace usbsim
