// The built tool at USB addresses: our library, loaded by the tool, talks
// through unmodified libusb to the simulated instrument on an emulated bus.
// The typical run and each family and outcome of the dialogue run over USB
// as over every transport, in tests/e2e/reload_over_transports_test.cpp.
#include <chrono>

#include "e2e_fixture.h"
#include "typical_trace.h"
#include "usb_rig.h"

namespace usbtest {
namespace {

constexpr char kIdentity[] = "Kelvane,PLQ-40,100042,2.1";
using e2e::kLoggedPlqDirectory;
const std::vector<std::string> kPlqTranscript = {
    "*IDN?", "SYSTem:ERRor:ALL?", "MMEM:LOAD:STAT 1,'" + kLoggedPlqDirectory + "Demo.dfl'",
    "*STB?", "*ESR?"};

// The tool sets a 500 ms timeout; a read that is never answered ends after
// it, the abort sequence and process start-up.
constexpr auto kToolTimeout = 500ms;
constexpr auto kHungReadBound = kToolTimeout + std::chrono::milliseconds(400) + 1500ms;
// Failing to find a device takes no timeout at all.
constexpr auto kNotFoundBound = 1500ms;

testproc::Outcome RunTool(UsbRig& rig, const std::vector<std::string>& parameters) {
  std::vector<std::string> argv = {MORVELT_TOOL};
  argv.insert(argv.end(), parameters.begin(), parameters.end());
  return rig.RunOnBus(argv);
}

TEST(UsbEndToEnd, AddressForms) {
  struct Case {
    const char* address;
    std::vector<std::string> options;
    int result;
  };
  const Case cases[] = {
      {"USB0::0x1D50::0x6A01::MV0001::INSTR", {}, 0},
      {"usb::0x1d50::0x6a01::mv0001::INSTR", {}, 0},
      {"USB3::7504::27137::MV0001::INSTR", {}, 0},
      {"USB0::0x1D50::0x6A01::MV0001::0::INSTR", {}, 0},
      // The USBTMC interface is the second one: found by itself, or named.
      {"USB0::0x1D50::0x6A01::MV0001::INSTR", {"--tmc-not-first"}, 0},
      {"USB0::0x1D50::0x6A01::MV0001::1::INSTR", {"--tmc-not-first"}, 0},
      // A named interface that is not a USBTMC one is refused, nothing sent.
      {"USB0::0x1D50::0x6A01::MV0001::0::INSTR", {"--tmc-not-first"}, 3},
      {"USB0::0x1D50::0x6A01::MV0001::5::INSTR", {}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    UsbRig rig;
    ASSERT_TRUE(rig.AddSetupFile("Demo.dfl"));
    ASSERT_TRUE(rig.Start(c.options));
    const testproc::Outcome outcome = RunTool(rig, {"Demo", "256", c.address});
    EXPECT_EQ(outcome.exit_status, c.result);
    const auto events = rig.StopAndTakeEvents();
    if (c.result == 0) {
      EXPECT_EQ(rig.Transcript(), kPlqTranscript);
    } else {
      EXPECT_TRUE(rig.Transcript().empty());
      EXPECT_FALSE(AnyStartsWith(events, "CLAIM"));
    }
  }
}

TEST(UsbEndToEnd, NoSuchDeviceFailsAtOnce) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
  };
  const Case cases[] = {
      {"wrong serial number", {"--serial", "MV0002"}},
      {"no device of these ids", {"--vid", "0x1234"}},
      {"interface claimed by another program", {"--claimed-elsewhere"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UsbRig rig;
    ASSERT_TRUE(rig.Start(c.options));
    const testproc::Outcome outcome = RunTool(rig, {"Demo", "384", kAddress});
    EXPECT_EQ(outcome.exit_status, 3);
    EXPECT_TRUE(EndsWith(outcome.out, VerdictText(3)));
    EXPECT_LT(outcome.elapsed, kNotFoundBound);
    EXPECT_TRUE(rig.Transcript().empty());
  }
}

TEST(UsbEndToEnd, DevicesThatBendTheRules) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
  };
  const Case cases[] = {
      {"replies in many short packets", {"--packet-limit", "5"}},
      {"replies over several requests", {"--reply-limit", "7"}},
      {"short packets and several requests", {"--packet-limit", "3", "--reply-limit", "10"}},
      {"a stale reply with another bTag first", {"--wrong-tag-first"}},
      {"no TermChar support", {"--no-term-char"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UsbRig rig;
    ASSERT_TRUE(rig.AddSetupFile("Demo.dfl"));
    std::vector<std::string> options = {"--identity", kIdentity};
    options.insert(options.end(), c.options.begin(), c.options.end());
    ASSERT_TRUE(rig.Start(options));
    const testproc::Outcome outcome = RunTool(rig, {"Demo", "128", kAddress});
    EXPECT_EQ(outcome.out, e2e::TypicalTraceAt(std::string(kIdentity) + "\n", kAddress));
    EXPECT_EQ(rig.Transcript(), kPlqTranscript);
  }
}

TEST(UsbEndToEnd, HungDeviceIsAbortedTheClassWay) {
  // Bulk-IN silent, or never silent but never the reply: either way the
  // first read ends within its bound and the transfer is aborted.
  for (const char* fault : {"--no-bulk-in-reply", "--zero-length-packets", "--wrong-tag-always"}) {
    SCOPED_TRACE(fault);
    UsbRig rig;
    ASSERT_TRUE(rig.Start({fault}));
    const testproc::Outcome outcome = RunTool(rig, {"Demo", "384", kAddress});
    ASSERT_TRUE(outcome.finished);
    EXPECT_EQ(outcome.exit_status, 2);
    EXPECT_TRUE(EndsWith(outcome.out, VerdictText(2)));
    EXPECT_LT(outcome.elapsed, kHungReadBound);
    EXPECT_EQ(rig.Transcript(), (std::vector<std::string>{"*IDN?"}));
    const auto events = rig.StopAndTakeEvents();
    // *IDN? went out with bTag 1, its REQUEST_DEV_DEP_MSG_IN with bTag 2.
    EXPECT_TRUE(Contains(events, "INITIATE_ABORT_BULK_IN 2"));
    EXPECT_TRUE(Contains(events, "CHECK_ABORT_BULK_IN_STATUS"));
  }
}

TEST(UsbEndToEnd, SecondDeviceOfTheSameIdsIsNeverClaimed) {
  // Events of the second device on the bus carry its serial number; the
  // log holds the first device's messages only.
  struct Case {
    const char* wanted;
    bool wanted_is_first;
  };
  for (const Case& c : {Case{"MV0001", true}, Case{"MV0002", false}}) {
    SCOPED_TRACE(c.wanted);
    UsbRig rig;
    ASSERT_TRUE(rig.AddSetupFile("Demo.dfl"));
    ASSERT_TRUE(rig.Start({"--serial", "MV0001", "--second-device", "MV0002"}));
    const testproc::Outcome outcome =
        RunTool(rig, {"Demo", "256", std::string("USB0::0x1D50::0x6A01::") + c.wanted + "::INSTR"});
    EXPECT_EQ(outcome.exit_status, 0);
    const auto events = rig.StopAndTakeEvents();
    if (c.wanted_is_first) {
      EXPECT_TRUE(Contains(events, "CLAIM 0"));
      EXPECT_FALSE(AnyStartsWith(events, "MV0002 "));
      EXPECT_EQ(rig.Transcript(), kPlqTranscript);
    } else {
      EXPECT_TRUE(Contains(events, "MV0002 CLAIM 0"));
      EXPECT_FALSE(Contains(events, "CLAIM 0"));
      EXPECT_TRUE(rig.Transcript().empty());
    }
  }
}

TEST(UsbEndToEnd, KernelDriverIsDetachedAndReattached) {
  UsbRig rig;
  ASSERT_TRUE(rig.AddSetupFile("Demo.dfl"));
  ASSERT_TRUE(rig.Start({"--kernel-driver"}));
  const testproc::Outcome outcome = RunTool(rig, {"Demo", "256", kAddress});
  EXPECT_EQ(outcome.exit_status, 0);
  const auto events = rig.StopAndTakeEvents();
  std::vector<std::string> binding;
  for (const std::string& event : events) {
    if (event.rfind("DRIVER_", 0) == 0 || event.rfind("CLAIM", 0) == 0 ||
        event.rfind("RELEASE", 0) == 0) {
      binding.push_back(event);
    }
  }
  EXPECT_EQ(binding, (std::vector<std::string>{"DRIVER_DETACHED 0", "CLAIM 0", "RELEASE 0",
                                               "DRIVER_ATTACHED 0"}));
}

TEST(UsbEndToEnd, UnpluggedDeviceEndsTheRun) {
  UsbRig rig;
  ASSERT_TRUE(rig.Start({"--unplug-after", "1"}));
  const testproc::Outcome outcome = RunTool(rig, {"Demo", "384", kAddress});
  EXPECT_EQ(outcome.exit_status, 2);
  EXPECT_LT(outcome.elapsed, kNotFoundBound);
}

// pyvisa-py with pyusb, an independent USBTMC client, under the same preload.
TEST(UsbEndToEnd, PyvisaPyAsksForTheIdentity) {
  UsbRig rig;
  ASSERT_TRUE(rig.Start({"--identity", kIdentity}));
  const testproc::Outcome outcome =
      rig.RunOnBus({"/usr/bin/python3", PYVISA_USB_PEER, kAddress});
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.exit_status, 0);
  EXPECT_EQ(outcome.out, std::string(kIdentity) + "\n");
  EXPECT_EQ(rig.Transcript(), (std::vector<std::string>{"*IDN?\\x0d\\x0a"}));
}

// morvelt --list on the bus. The expression names USB only and the LAN
// bound is 0, so no search goes out on the machine's own network.
testproc::Outcome ListOnBus(UsbRig& rig) {
  const std::vector<std::string> argv = {MORVELT_TOOL, "--list", "USB?*"};
  testproc::Options options;
  options.environment = BusEnvironment(rig.testbed());
  options.environment["MORVELT_VISA_LAN_SEARCH_MS"] = "0";
  options.unset.push_back("LD_LIBRARY_PATH");
  return testproc::Run(argv, options, 30s);
}

TEST(UsbEndToEnd, ListFindsEveryDeviceByItsFirstUsbtmcInterface) {
  struct Case {
    std::vector<std::string> options;
    std::string listed;
  };
  const Case cases[] = {
      {{}, "USB0::0x1D50::0x6A01::MV0001::INSTR\n"},
      // Its USBTMC interface is the device's second: still its first USBTMC
      // one, so the name needs no interface number.
      {{"--tmc-not-first"}, "USB0::0x1D50::0x6A01::MV0001::INSTR\n"},
      {{"--vid", "0x0957", "--pid", "0x1796", "--serial", "MY1", "--second-device", "MY2"},
       "USB0::0x0957::0x1796::MY1::INSTR\nUSB0::0x0957::0x1796::MY2::INSTR\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listed);
    UsbRig rig;
    ASSERT_TRUE(rig.Start(c.options));
    const testproc::Outcome outcome = ListOnBus(rig);
    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_EQ(outcome.out, c.listed);
    // Listing claims nothing and sends nothing.
    for (const std::string& event : rig.StopAndTakeEvents()) {
      EXPECT_EQ(event.find("CLAIM"), std::string::npos) << event;
    }
    EXPECT_TRUE(rig.Transcript().empty());
  }
}

}  // namespace
}  // namespace usbtest
