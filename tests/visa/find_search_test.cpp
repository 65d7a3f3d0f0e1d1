// The search behind viFindRsrc without a network: the merge of what the
// sources found, which sources are asked, the bound of the whole search;
// what the mDNS search makes of answers (complete, partial, hostile,
// flooding) and what the VXI-11 broadcast takes for an answer; the serial
// ports a tree of device nodes and sysfs entries names.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "proto/dns.h"
#include "proto/oncrpc.h"
#include "proto/portmap.h"
#include "visa/find/lan_discovery.h"
#include "visa/find/resource_search.h"
#include "visa/find/serial_search.h"
#include "process.h"

namespace {

using namespace std::chrono_literals;
using visa::find::AttributeValue;
using visa::find::FoundResource;
using visa::find::SearchStatus;

FoundResource Named(const std::string& name) {
  FoundResource resource;
  resource.name = name;
  return resource;
}

visa::find::Source Finding(std::vector<FoundResource> resources, std::atomic<int>* calls = nullptr) {
  return [resources, calls](std::chrono::milliseconds) {
    if (calls != nullptr) ++*calls;
    return resources;
  };
}

TEST(ResourceSearch, MergesWhatTheSourcesFoundAndSortsTheNames) {
  FoundResource broadcast = visa::find::vxi11_resource({192, 0, 2, 10});
  FoundResource announced = Named("tcpip0::192.0.2.10::INST0::instr");
  announced.set(visa::find::kAttrManufacturerName, AttributeValue::Text("Morvelt"));
  visa::find::Sources sources;
  sources.usb = Finding({Named("USB0::0x1D50::0x6A01::MV0001::INSTR")});
  sources.vxi11_broadcast = Finding({broadcast, broadcast});
  sources.mdns = Finding({announced, Named("TCPIP0::192.0.2.10::hislip0::INSTR"),
                          Named("TCPIP0::192.0.2.11::5025::SOCKET")});
  std::vector<std::string> names;
  ASSERT_EQ(visa::find::find_resources("?*", {}, sources, names), SearchStatus::kFound);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "TCPIP0::192.0.2.10::hislip0::INSTR", "TCPIP0::192.0.2.10::inst0::INSTR",
                       "TCPIP0::192.0.2.11::5025::SOCKET", "USB0::0x1D50::0x6A01::MV0001::INSTR"}));
  // One resource for the name both found: it matches on what either knew.
  ASSERT_EQ(visa::find::find_resources(
                "?*{VI_ATTR_MANF_NAME == \"morvelt\" && VI_ATTR_TCPIP_DEVICE_NAME == \"inst0\"}",
                {}, sources, names),
            SearchStatus::kFound);
  EXPECT_EQ(names, (std::vector<std::string>{"TCPIP0::192.0.2.10::inst0::INSTR"}));
  EXPECT_EQ(visa::find::find_resources("GPIB?*", {}, sources, names), SearchStatus::kNotFound);
  EXPECT_TRUE(names.empty());
  EXPECT_EQ(visa::find::find_resources("?*{", {}, sources, names),
            SearchStatus::kInvalidExpression);
}

TEST(ResourceSearch, AsksOnlySourcesWhoseNamesCanMatch) {
  std::atomic<int> usb_calls{0};
  std::atomic<int> lan_calls{0};
  visa::find::Sources sources;
  sources.usb = Finding({Named("USB0::1::2::3::INSTR")}, &usb_calls);
  sources.vxi11_broadcast = Finding({}, &lan_calls);
  sources.mdns = Finding({}, &lan_calls);
  std::vector<std::string> names;
  EXPECT_EQ(visa::find::find_resources("USB?*", {}, sources, names), SearchStatus::kFound);
  EXPECT_EQ(usb_calls, 1);
  EXPECT_EQ(lan_calls, 0);
  EXPECT_EQ(visa::find::find_resources("(TCPIP|ASRL)?*", {}, sources, names),
            SearchStatus::kNotFound);
  EXPECT_EQ(usb_calls, 1);
  EXPECT_EQ(lan_calls, 2);
  std::atomic<int> serial_calls{0};
  sources.serial = Finding({Named("ASRL1::INSTR")}, &serial_calls);
  EXPECT_EQ(visa::find::find_resources("ASRL?*", {}, sources, names), SearchStatus::kFound);
  EXPECT_EQ(names, (std::vector<std::string>{"ASRL1::INSTR"}));
  EXPECT_EQ(visa::find::find_resources("USB?*", {}, sources, names), SearchStatus::kFound);
  EXPECT_EQ(serial_calls, 1);
  EXPECT_EQ(lan_calls, 2);
  // A LAN bound of 0 leaves the LAN out.
  visa::find::SearchBounds no_lan;
  no_lan.lan = 0ms;
  EXPECT_EQ(visa::find::find_resources("?*", no_lan, sources, names), SearchStatus::kFound);
  EXPECT_EQ(lan_calls, 2);
  // An invalid expression asks no source at all.
  EXPECT_EQ(visa::find::find_resources("*", {}, sources, names), SearchStatus::kInvalidExpression);
  EXPECT_EQ(usb_calls, 3);
  EXPECT_EQ(serial_calls, 2);
}

// ttyS ports with a UART by number, USB adapters and CDC-ACM devices by
// path; nothing else, nor anything that is no character device.
TEST(SerialSearch, NamesThePortsThatAreThere) {
  testproc::TempDir root;
  const std::string dev = root / "dev";
  const std::string tty_class = root / "class";
  ASSERT_EQ(::mkdir(dev.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(tty_class.c_str(), 0755), 0);
  // The kernel's numbers for ttyS, ttyUSB and ttyACM; nothing opens them.
  const struct {
    const char* name;
    unsigned major_number;
    unsigned minor_number;
    const char* uart_type;  // null: no sysfs entry
  } nodes[] = {
      {"ttyS0", 4, 64, "4"},      // a 16550A
      {"ttyS1", 4, 65, "0"},      // no UART behind it
      {"ttyS2", 4, 66, nullptr},  // the serial core does not know it
      {"ttyUSB0", 188, 0, nullptr},
      {"ttyACM3", 166, 3, nullptr},
      {"ttyX1", 4, 67, "4"},
      {"ttySx", 4, 68, "4"},
  };
  for (const auto& node : nodes) {
    const std::string path = dev + "/" + node.name;
    if (::mknod(path.c_str(), S_IFCHR | 0600, makedev(node.major_number, node.minor_number)) != 0) {
      GTEST_SKIP() << "no device nodes can be made here (not root)";
    }
    if (node.uart_type != nullptr) {
      ASSERT_EQ(::mkdir((tty_class + "/" + node.name).c_str(), 0755), 0);
      ASSERT_TRUE(testproc::WriteFile(tty_class + "/" + node.name + "/type",
                                      std::string(node.uart_type) + "\n"));
    }
  }
  // A file by a port's name is no port.
  ASSERT_TRUE(testproc::WriteFile(dev + "/ttyUSB1", ""));

  std::vector<std::string> names;
  for (const FoundResource& resource : visa::find::search_serial_under(dev, tty_class)) {
    names.push_back(resource.name);
    const AttributeValue* type = resource.attribute(visa::find::kAttrInterfaceType);
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(type->number, visa::find::kInterfaceAsrl);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"ASRL" + dev + "/ttyACM3::INSTR",
                                             "ASRL" + dev + "/ttyUSB0::INSTR", "ASRL1::INSTR"}));
  EXPECT_TRUE(visa::find::search_serial_under(root / "absent", tty_class).empty());
}

TEST(ResourceSearch, SourcesRunTogetherWithinTheLargestBound) {
  const auto sleeper = [](std::chrono::milliseconds bound) {
    std::this_thread::sleep_for(bound);
    return std::vector<FoundResource>{};
  };
  visa::find::Sources sources;
  sources.usb = sleeper;
  sources.vxi11_broadcast = sleeper;
  sources.mdns = sleeper;
  visa::find::SearchBounds bounds;
  bounds.lan = 300ms;
  bounds.usb = 300ms;
  std::vector<std::string> names;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(visa::find::find_resources("?*", bounds, sources, names), SearchStatus::kNotFound);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 800ms) << "the sources were asked one after the other";
}

TEST(ResourceSearch, LanBoundFromTheEnvironment) {
  struct Case {
    const char* value;
    std::chrono::milliseconds lan;
  };
  const Case cases[] = {{nullptr, 1000ms}, {"250", 250ms},   {"0", 0ms},
                        {"abc", 1000ms},   {"-5", 1000ms},   {"", 1000ms},
                        {"9999999", 60000ms}, {"12345678901234", 1000ms}};
  for (const Case& c : cases) {
    if (c.value == nullptr) {
      unsetenv(visa::find::kLanBoundVariable);
    } else {
      setenv(visa::find::kLanBoundVariable, c.value, 1);
    }
    EXPECT_EQ(visa::find::search_bounds_from_environment().lan, c.lan) << (c.value ? c.value : "unset");
  }
  unsetenv(visa::find::kLanBoundVariable);
}

// The serial search waits for nothing: the environment can only leave it
// out, never make it longer.
TEST(ResourceSearch, SerialBoundFromTheEnvironment) {
  const std::pair<const char*, std::chrono::milliseconds> cases[] = {
      {nullptr, visa::find::kSerialBound}, {"0", 0ms}, {"5000", visa::find::kSerialBound},
      {"x", visa::find::kSerialBound}};
  for (const auto& [value, serial] : cases) {
    if (value == nullptr) {
      unsetenv(visa::find::kSerialBoundVariable);
    } else {
      setenv(visa::find::kSerialBoundVariable, value, 1);
    }
    EXPECT_EQ(visa::find::search_bounds_from_environment().serial, serial)
        << (value ? value : "unset");
  }
  unsetenv(visa::find::kSerialBoundVariable);
}

// --- VXI-11 broadcast answers ------------------------------------------------

TEST(Vxi11Broadcast, TakesOnlyAnAnswerToItsOwnCallWithAPort) {
  const uint32_t xid = 0x5EED;
  oncrpc::Call call;
  const std::vector<uint8_t> sent = visa::find::vxi11_broadcast_call(xid);
  ASSERT_EQ(oncrpc::decode_call(sent.data(), sent.size(), call), oncrpc::DecodeStatus::kOk);
  portmap::Mapping mapping;
  ASSERT_EQ(portmap::decode_getport_args(call.args, call.args_size, mapping),
            oncrpc::DecodeStatus::kOk);
  EXPECT_EQ(call.header.program, portmap::kProgram);
  EXPECT_EQ(call.header.procedure, portmap::kProcGetPort);
  EXPECT_EQ(mapping.program, 0x0607AFu);
  EXPECT_EQ(mapping.protocol, portmap::kProtocolTcp);

  struct Answer {
    const char* what;
    std::vector<uint8_t> datagram;
    bool instrument;
  };
  const Answer answers[] = {
      {"the port", oncrpc::encode_success_reply(xid, portmap::encode_getport_result(1024)), true},
      {"not registered", oncrpc::encode_success_reply(xid, portmap::encode_getport_result(0)),
       false},
      {"another call's answer",
       oncrpc::encode_success_reply(xid + 1, portmap::encode_getport_result(1024)), false},
      {"program unavailable", oncrpc::encode_accepted_reply(xid, oncrpc::kProgUnavail), false},
      {"a call, not an answer", sent, false},
      {"garbage", {1, 2, 3}, false},
  };
  for (const Answer& answer : answers) {
    uint16_t port = 0;
    EXPECT_EQ(visa::find::vxi11_broadcast_port(answer.datagram.data(), answer.datagram.size(),
                                               xid, port),
              answer.instrument)
        << answer.what;
  }
}

// --- mDNS answers -------------------------------------------------------------

dns::Record Ptr(const std::string& service, const dns::Name& instance) {
  dns::Record record;
  record.name = dns::make_name(service + ".local");
  record.type = dns::kTypePtr;
  record.ttl = 10;
  record.target = instance;
  return record;
}

dns::Record Srv(const dns::Name& instance, uint16_t port, const std::string& host) {
  dns::Record record;
  record.name = instance;
  record.type = dns::kTypeSrv;
  record.port = port;
  record.target = dns::make_name(host);
  return record;
}

dns::Record Txt(const dns::Name& instance, std::vector<std::string> strings) {
  dns::Record record;
  record.name = instance;
  record.type = dns::kTypeTxt;
  record.strings = std::move(strings);
  return record;
}

dns::Record A(const std::string& host, std::array<uint8_t, 4> address) {
  dns::Record record;
  record.name = dns::make_name(host);
  record.type = dns::kTypeA;
  record.ipv4 = address;
  return record;
}

std::vector<uint8_t> Response(std::vector<dns::Record> answers,
                              std::vector<dns::Record> additionals = {}) {
  dns::Message message;
  message.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
  message.answers = std::move(answers);
  message.additionals = std::move(additionals);
  return dns::encode_message(message);
}

void Take(visa::find::MdnsBrowse& browse, const std::vector<uint8_t>& datagram) {
  browse.take(datagram.data(), datagram.size());
}

std::vector<std::string> Names(const visa::find::MdnsBrowse& browse) {
  std::vector<std::string> names;
  for (const FoundResource& resource : browse.resources()) names.push_back(resource.name);
  std::sort(names.begin(), names.end());
  return names;
}

dns::Name Instance(const std::string& label, const std::string& service) {
  dns::Name name = dns::make_name(service + ".local");
  name.insert(name.begin(), label);
  return name;
}

TEST(MdnsBrowse, QueriesEveryLxiServiceType) {
  const visa::find::MdnsBrowse browse;
  const std::vector<uint8_t> query = browse.query();
  dns::Message message;
  ASSERT_EQ(dns::decode_message(query.data(), query.size(), message), dns::DecodeStatus::kOk);
  EXPECT_EQ(message.flags, 0);
  std::vector<std::string> asked;
  for (const dns::Question& question : message.questions) {
    EXPECT_EQ(question.type, dns::kTypePtr);
    asked.push_back(dns::to_text(question.name));
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"_vxi-11._tcp.local", "_hislip._tcp.local",
                                             "_scpi-raw._tcp.local", "_lxi._tcp.local"}));
}

TEST(MdnsBrowse, EachCompleteInstanceIsAResource) {
  visa::find::MdnsBrowse browse;
  const dns::Name vxi = Instance("PLQ 1 (lab.2)", "_vxi-11._tcp");
  const dns::Name hislip = Instance("PLQ 1", "_hislip._tcp");
  const dns::Name hislip_other = Instance("Other", "_hislip._tcp");
  const dns::Name raw = Instance("PLQ 1", "_scpi-raw._tcp");
  const dns::Name lxi = Instance("PLQ 1", "_lxi._tcp");
  Take(browse, Response({Ptr("_vxi-11._tcp", vxi)},
                       {Srv(vxi, 111, "box.local"), A("box.local", {192, 0, 2, 10})}));
  Take(browse, Response({Ptr("_hislip._tcp", hislip)},
                       {Srv(hislip, 4880, "BOX.local"), Txt(hislip, {"SubAddress=hislip3"})}));
  Take(browse, Response({Ptr("_hislip._tcp", hislip_other)},
                       {Srv(hislip_other, 5000, "other.local"), A("other.local", {192, 0, 2, 11}),
                        Txt(hislip_other, {"SubAddress=inst0"})}));
  Take(browse, Response({Ptr("_scpi-raw._tcp", raw)}, {Srv(raw, 5025, "box.local")}));
  Take(browse, Response({Ptr("_lxi._tcp", lxi)},
                       {Srv(lxi, 80, "box.local"),
                        Txt(lxi, {"txtvers=1", "Manufacturer=Morvelt", "Model=PLQ"})}));
  // Announced but never resolved: no address, no resource.
  Take(browse, Response({Ptr("_vxi-11._tcp", Instance("Ghost", "_vxi-11._tcp"))}));
  EXPECT_EQ(Names(browse), (std::vector<std::string>{
                               "TCPIP0::192.0.2.10::5025::SOCKET",
                               "TCPIP0::192.0.2.10::hislip3::INSTR",
                               "TCPIP0::192.0.2.10::inst0::INSTR",
                               // A TXT value that is no HiSLIP sub-address is not taken.
                               "TCPIP0::192.0.2.11::hislip0,5000::INSTR"}));
  for (const FoundResource& resource : browse.resources()) {
    const AttributeValue* model = resource.attribute(visa::find::kAttrModelName);
    if (resource.name.find("192.0.2.10") != std::string::npos) {
      ASSERT_NE(model, nullptr) << resource.name;
      EXPECT_EQ(model->text, "PLQ");
    } else {
      EXPECT_EQ(model, nullptr) << resource.name;
    }
  }

  // The query then asks for what is missing: the ghost's SRV and TXT.
  const std::vector<uint8_t> query = browse.query();
  dns::Message message;
  ASSERT_EQ(dns::decode_message(query.data(), query.size(), message), dns::DecodeStatus::kOk);
  bool asks_srv = false;
  for (const dns::Question& question : message.questions) {
    if (question.type == dns::kTypeSrv &&
        dns::same_name(question.name, Instance("Ghost", "_vxi-11._tcp"))) {
      asks_srv = true;
    }
  }
  EXPECT_TRUE(asks_srv);
}

TEST(MdnsBrowse, HostileAndUnrelatedDatagramsChangeNothing) {
  visa::find::MdnsBrowse browse;
  const dns::Name vxi = Instance("Box", "_vxi-11._tcp");
  const std::vector<uint8_t> good =
      Response({Ptr("_vxi-11._tcp", vxi)}, {Srv(vxi, 111, "box.local"), A("box.local", {192, 0, 2, 10})});
  // A compression loop in the A record's name, the rest as good.
  std::vector<uint8_t> loop = {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 'a', 0xC0, 12,
                               0, 1, 0, 1, 0, 0, 0, 10, 0, 4, 192, 0, 2, 66};
  dns::Message query_message;
  query_message.questions.push_back({dns::make_name("box.local"), dns::kTypeA, dns::kClassIn});
  query_message.answers.push_back(A("box.local", {192, 0, 2, 99}));
  const std::vector<uint8_t> query = dns::encode_message(query_message);
  browse.take(loop.data(), loop.size());
  browse.take(query.data(), query.size());  // not a response
  browse.take(good.data(), good.size() - 1);  // cut short
  EXPECT_TRUE(browse.resources().empty());
  browse.take(good.data(), good.size());
  browse.take(good.data(), good.size());
  EXPECT_EQ(Names(browse), (std::vector<std::string>{"TCPIP0::192.0.2.10::inst0::INSTR"}));
}

TEST(MdnsBrowse, AFloodIsCapped) {
  visa::find::MdnsBrowse browse;
  // Instances of one host, then hosts of their own.
  for (int i = 0; i < 2000; ++i) {
    const dns::Name instance = Instance("Flood " + std::to_string(i), "_scpi-raw._tcp");
    Take(browse, Response({Ptr("_scpi-raw._tcp", instance)},
                          {Srv(instance, static_cast<uint16_t>(i + 1), "flood.local"),
                           A("flood.local", {192, 0, 2, 66})}));
  }
  EXPECT_EQ(browse.resources().size(), visa::find::MdnsBrowse::kMaxInstances);
  visa::find::MdnsBrowse hosts;
  for (int i = 0; i < 2000; ++i) {
    const std::string host = "h" + std::to_string(i) + ".local";
    Take(hosts, Response({A(host, {10, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 1})}));
  }
  const dns::Name late = Instance("Late", "_scpi-raw._tcp");
  Take(hosts, Response({Ptr("_scpi-raw._tcp", late)}, {Srv(late, 5025, "h1999.local")}));
  EXPECT_TRUE(hosts.resources().empty()) << "the host table grew past its bound";
  // However many instances wait for answers, the query stays one datagram.
  EXPECT_LE(browse.query().size(), dns::kMaxMessageSize);
}

}  // namespace
