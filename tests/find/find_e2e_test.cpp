// Finding instruments on a test LAN: simulated instruments on hosts of their
// own (lan-host), joined by a bridge, so that the VXI-11 broadcast and the
// mDNS queries really travel; the searches in-process, the tool's
// `--list --identify` (with the emulated USB device when morvelt-usb-sim is
// built), pyvisa through our library and pyvisa-py beside it; and hosts
// that misbehave: answering the broadcast twice, forging an mDNS answer
// whose names loop, flooding the search.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lan.h"
#include "process.h"
#include "sim_launcher.h"
#include "visa/find/lan_discovery.h"
#include "visa/find/lan_search.h"
#ifdef MORVELT_USB_SIM
#include "usb_rig.h"
#endif

namespace {

using namespace std::chrono_literals;
using visa::find::FoundResource;

constexpr auto kBound = 1000ms;
// What a search may take beyond its bound: sending, threads, a loaded
// machine, sanitizers.
constexpr auto kSlack = 1500ms;
constexpr auto kToolDeadline = 30s;
constexpr char kPlqAddress[] = "192.0.2.10";
constexpr char kQnAddress[] = "192.0.2.11";
constexpr char kPltAddress[] = "192.0.2.12";
constexpr char kPeerAddress[] = "192.0.2.20";
constexpr char kSocketPort[] = "5025";
constexpr char kPlqIdentity[] = "Kelvane,PLQ-40,100042,2.1";
constexpr char kQnIdentity[] = "Kelvane,QN-20,100519,1.8";
constexpr char kPltIdentity[] = "Kelvane,PLT-26,100317,3.4";

std::string Name(const std::string& address, const std::string& device) {
  return "TCPIP0::" + address + "::" + device + "::INSTR";
}

std::vector<std::string> Names(const std::vector<FoundResource>& resources) {
  std::vector<std::string> names;
  for (const FoundResource& resource : resources) names.push_back(resource.name);
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

const std::string* Text(const FoundResource& resource, ViAttr attribute) {
  const visa::find::AttributeValue* value = resource.attribute(attribute);
  return value == nullptr ? nullptr : &value->text;
}

class LanSearchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(testproc::MakeLan(), ""); }

  // A simulated instrument on a host of its own at `address`.
  ::testing::AssertionResult StartInstrument(const std::string& address, const std::string& family,
                                             bool mdns, const std::vector<std::string>& more = {}) {
    sims_.push_back(std::make_unique<testproc::SimLauncher>(
        std::vector<std::string>{MORVELT_LAN_HOST, address}));
    std::vector<std::string> options = {"--lan-address", address, "--family", family};
    if (mdns) options.push_back("--mdns");
    options.insert(options.end(), more.begin(), more.end());
    return sims_.back()->Start(options);
  }

  // A misbehaving host at kPeerAddress.
  ::testing::AssertionResult StartPeer(const std::string& mode) {
    if (!peer_.Start({MORVELT_LAN_HOST, kPeerAddress, MORVELT_LAN_PEER, mode})) {
      return ::testing::AssertionFailure() << "cannot start lan-peer";
    }
    const auto line = peer_.ReadLine(testproc::kSimStartDeadline);
    if (!line || *line != "ready") return ::testing::AssertionFailure() << "lan-peer not ready";
    return ::testing::AssertionSuccess();
  }

  void TearDown() override {
    for (auto& sim : sims_) EXPECT_TRUE(sim->StopCleanly());
    peer_.Stop(testproc::kSimStopDeadline);
  }

  testproc::Outcome RunTool(const std::vector<std::string>& arguments,
                            const testproc::Options& options = {}) {
    std::vector<std::string> argv = {MORVELT_TOOL};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return testproc::Run(argv, options, kToolDeadline);
  }

  std::vector<std::unique_ptr<testproc::SimLauncher>> sims_;
  testproc::Process peer_;
};

TEST_F(LanSearchTest, EachInstrumentIsFoundByTheBroadcastAndByMdns) {
  ASSERT_TRUE(StartInstrument(kPlqAddress, "PLQ", true));
  // The QN one also has a raw socket port, which it announces too.
  ASSERT_TRUE(StartInstrument(kQnAddress, "QN", true, {"--socket-port", kSocketPort}));
  ASSERT_TRUE(StartInstrument(kPltAddress, "PLT", false));

  EXPECT_EQ(Names(visa::find::search_vxi11_broadcast(kBound)),
            (std::vector<std::string>{Name(kPlqAddress, "inst0"), Name(kQnAddress, "inst0"),
                                      Name(kPltAddress, "inst0")}));

  const std::vector<FoundResource> announced = visa::find::search_mdns(kBound);
  EXPECT_EQ(Names(announced),
            (std::vector<std::string>{Name(kPlqAddress, "hislip0"), Name(kPlqAddress, "inst0"),
                                      "TCPIP0::" + std::string(kQnAddress) + "::" + kSocketPort +
                                          "::SOCKET",
                                      Name(kQnAddress, "hislip0"), Name(kQnAddress, "inst0")}));
  for (const FoundResource& resource : announced) {
    const std::string* manufacturer = Text(resource, visa::find::kAttrManufacturerName);
    const std::string* model = Text(resource, visa::find::kAttrModelName);
    ASSERT_TRUE(manufacturer && model) << resource.name;
    EXPECT_EQ(*manufacturer, "Kelvane");
    EXPECT_EQ(*model, resource.name.find(kPlqAddress) != std::string::npos ? "PLQ-40" : "QN-20");
  }
}

TEST_F(LanSearchTest, ListIdentifyPrintsEveryInstrumentWithItsIdentity) {
  ASSERT_TRUE(StartInstrument(kPlqAddress, "PLQ", true));
  ASSERT_TRUE(StartInstrument(kQnAddress, "QN", true));
  std::vector<std::string> expected = {
      Name(kPlqAddress, "hislip0") + "   " + kPlqIdentity,
      Name(kPlqAddress, "inst0") + "     " + kPlqIdentity,
      Name(kQnAddress, "hislip0") + "   " + kQnIdentity,
      Name(kQnAddress, "inst0") + "     " + kQnIdentity,
  };
  testproc::Options on_bus;
#ifdef MORVELT_USB_SIM
  usbtest::UsbRig rig;
  ASSERT_TRUE(rig.Start({"--family", "PLT"}));
  on_bus.environment = usbtest::BusEnvironment(rig.testbed());
  expected.push_back(std::string(usbtest::kAddress) + "  " + kPltIdentity);
#endif
  const testproc::Outcome outcome = RunTool({"--list", "--identify"}, on_bus);
  EXPECT_EQ(outcome.exit_status, 0);
  EXPECT_EQ(Lines(outcome.out), expected);

  // pyvisa through our library finds the same set; pyvisa-py, beside it,
  // lists what it can by itself (its USB devices), each of which ours has.
  std::set<std::string> ours;
  for (const std::string& line : Lines(RunTool({"--list"}, on_bus).out)) ours.insert(line);
  const testproc::Outcome pyvisa =
      testproc::Run({"/usr/bin/python3", PYVISA_LIST, MORVELT_VISA_LIBRARY}, on_bus, kToolDeadline);
  ASSERT_EQ(pyvisa.exit_status, 0) << pyvisa.out;
  const std::vector<std::string> pyvisa_names = Lines(pyvisa.out);
  EXPECT_EQ(std::set<std::string>(pyvisa_names.begin(), pyvisa_names.end()), ours);
#ifdef MORVELT_USB_SIM
  const testproc::Outcome pyvisa_py =
      testproc::Run({"/usr/bin/python3", PYVISA_LIST, "@py"}, on_bus, kToolDeadline);
  ASSERT_EQ(pyvisa_py.exit_status, 0) << pyvisa_py.out;
  // pyvisa-py writes the ids in decimal and always names the interface:
  // USB0::7504::27137::MV0001::0::INSTR.
  const std::vector<std::string> listed = Lines(pyvisa_py.out);
  EXPECT_NE(std::find(listed.begin(), listed.end(), "USB0::7504::27137::MV0001::0::INSTR"),
            listed.end())
      << pyvisa_py.out;
  EXPECT_EQ(ours.count(usbtest::kAddress), 1u);
#endif
}

TEST_F(LanSearchTest, AHostAnsweringTheBroadcastTwiceIsListedOnce) {
  ASSERT_TRUE(StartPeer("broadcast-twice"));
  EXPECT_EQ(Names(visa::find::search_vxi11_broadcast(kBound)),
            (std::vector<std::string>{Name(kPeerAddress, "inst0")}));
  const testproc::Outcome outcome = RunTool({"--list"});
  EXPECT_EQ(outcome.exit_status, 0);
  EXPECT_EQ(Lines(outcome.out), (std::vector<std::string>{Name(kPeerAddress, "inst0")}));
}

TEST_F(LanSearchTest, AForgedAnswerWhoseNamesLoopIsPassedOver) {
  ASSERT_TRUE(StartInstrument(kPlqAddress, "PLQ", true));
  ASSERT_TRUE(StartPeer("mdns-loop"));
  const auto started = std::chrono::steady_clock::now();
  const std::vector<FoundResource> found = visa::find::search_mdns(kBound);
  EXPECT_LT(std::chrono::steady_clock::now() - started, kBound + kSlack);
  // The peer's correct answer after the forged one counts; 192.0.2.66, the
  // looping record's address, appears nowhere.
  EXPECT_EQ(Names(found), (std::vector<std::string>{Name(kPlqAddress, "hislip0"),
                                                    Name(kPlqAddress, "inst0"),
                                                    "TCPIP0::192.0.2.20::5025::SOCKET"}));
}

TEST_F(LanSearchTest, AFloodOfAnswersEndsWithinTheBoundAndIsCapped) {
  ASSERT_TRUE(StartPeer("mdns-flood"));
  const auto started = std::chrono::steady_clock::now();
  const std::vector<FoundResource> found = visa::find::search_mdns(kBound);
  EXPECT_LT(std::chrono::steady_clock::now() - started, kBound + kSlack);
  EXPECT_GT(found.size(), 0u);
  EXPECT_LE(found.size(), visa::find::MdnsBrowse::kMaxInstances);
}

TEST_F(LanSearchTest, NothingAnsweringEndsWithinTheBound) {
  struct Case {
    const char* lan_bound_ms;
    std::chrono::milliseconds bound;
  };
  for (const Case& c : {Case{nullptr, kBound}, Case{"300", 300ms}}) {
    testproc::Options options;
    if (c.lan_bound_ms != nullptr) options.environment = {{"MORVELT_VISA_LAN_SEARCH_MS", c.lan_bound_ms}};
    const testproc::Outcome outcome = RunTool({"--list", "TCPIP?*"}, options);
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_GE(outcome.elapsed, c.bound);
    EXPECT_LT(outcome.elapsed, c.bound + kSlack);
  }
}

}  // namespace
