// morvelt-usb-sim's command line: the device's ids as a resource name
// writes them, and the options it shares with morvelt-sim.
#include "usb_sim_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace usbsim {
namespace {

using Action = UsbSimCommandLine::Action;

TEST(UsbSimOptions, IdsAreHexadecimalWith0xOrDecimal) {
  struct Case {
    std::string value;
    uint16_t id;
  };
  const Case accepted[] = {{"0x1D51", 0x1D51}, {"0X1d51", 0x1D51}, {"7505", 7505},
                           {"0xFFFF", 0xFFFF}, {"0", 0}};
  for (const Case& c : accepted) {
    const UsbSimCommandLine parsed = parse_usb_sim_command_line({"--vid", c.value, "--pid", c.value});
    ASSERT_EQ(parsed.action, Action::kRun) << c.value << ": " << parsed.error;
    EXPECT_EQ(parsed.options.vendor_id, c.id) << c.value;
    EXPECT_EQ(parsed.options.product_id, c.id) << c.value;
  }
  for (const char* refused : {"0x10000", "65536", "0x", "1D51", "-1", "+1", " 12", "0x1G", ""}) {
    EXPECT_EQ(parse_usb_sim_command_line({"--vid", refused}).action, Action::kError) << refused;
  }
}

TEST(UsbSimOptions, SharesTheInstrumentsOptionsWithMorveltSim) {
  const UsbSimCommandLine parsed = parse_usb_sim_command_line(
      {"--family=QN", "--identity", "A,B,C,D", "--store", "/s", "--errors", "4", "--log", "/l",
       "--serial", "X1",
       "--second-device", "X2", "--tmc-not-first", "--kernel-driver", "--claimed-elsewhere",
       "--packet-limit", "7", "--reply-limit", "9", "--no-bulk-in-reply", "--wrong-tag-first",
       "--no-term-char", "--bad-tag-inverse", "--no-trigger-remote", "--unplug-after", "3"});
  ASSERT_EQ(parsed.action, Action::kRun) << parsed.error;
  const UsbSimOptions& o = parsed.options;
  EXPECT_EQ(o.family, sim::Family::kQN);
  EXPECT_EQ(o.identity, "A,B,C,D");
  EXPECT_EQ(o.store_dir, "/s");
  EXPECT_EQ(o.preloaded_errors, 4u);
  EXPECT_EQ(o.log_file, "/l");
  EXPECT_EQ(o.serial, "X1");
  EXPECT_EQ(o.second_serial, "X2");
  EXPECT_TRUE(o.tmc_not_first && o.kernel_driver && o.claimed_elsewhere);
  EXPECT_EQ(o.faults.packet_limit, 7u);
  EXPECT_EQ(o.faults.reply_limit, 9u);
  EXPECT_TRUE(o.faults.no_bulk_in_reply && o.faults.wrong_tag_first && o.faults.no_term_char &&
              o.faults.bad_tag_inverse && o.faults.no_trigger_remote);
  EXPECT_EQ(o.unplug_after, 3u);
  EXPECT_EQ(parse_usb_sim_command_line({"-h"}).action, Action::kHelp);
  for (const auto& option : usb_sim_option_table()) {
    EXPECT_NE(usb_sim_usage_text().find("--" + std::string(option.name)), std::string::npos)
        << option.name;
  }
  using Flood = sim::UsbtmcFaults::BulkInFlood;
  EXPECT_EQ(parse_usb_sim_command_line({}).options.faults.bulk_in_flood, Flood::kNone);
  EXPECT_EQ(parse_usb_sim_command_line({"--zero-length-packets"}).options.faults.bulk_in_flood,
            Flood::kZeroLengthPackets);
  EXPECT_EQ(parse_usb_sim_command_line({"--wrong-tag-always"}).options.faults.bulk_in_flood,
            Flood::kWrongTag);
  EXPECT_EQ(parse_usb_sim_command_line({"--packet-limit", "0"}).action, Action::kError);
  EXPECT_EQ(parse_usb_sim_command_line({"--echo"}).action, Action::kError);
}

}  // namespace
}  // namespace usbsim
