// Command line, listen addresses, log escaping and portmapper answers: the
// small pure parts of morvelt-sim.
#include "sim/options.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rpc_calls.h"
#include "sim/message_log.h"
#include "sim/portmapper.h"
#include "sim/server.h"

namespace sim {
namespace {

using Action = ParsedCommandLine::Action;

TEST(CommandLine, DefaultsWithoutOptions) {
  const ParsedCommandLine parsed = parse_command_line({});
  ASSERT_EQ(parsed.action, Action::kRun);
  EXPECT_TRUE(parsed.options.listen.empty());
  EXPECT_EQ(parsed.options.port, 0);
  EXPECT_EQ(parsed.options.portmapper_port, 111);
  EXPECT_EQ(parsed.options.family, Family::kPLQ);
  EXPECT_FALSE(parsed.options.identity || parsed.options.store_dir || parsed.options.log_file);
  EXPECT_EQ(parsed.options.max_recv_size, 4096u);
}

TEST(CommandLine, EveryOptionReachesItsField) {
  const ParsedCommandLine parsed = parse_command_line({"--listen",
                                                       "127.0.0.5",
                                                       "--listen=::1",
                                                       "--port",
                                                       "5025",
                                                       "--portmapper-port=0",
                                                       "--family",
                                                       "qn",
                                                       "--identity",
                                                       "A,B,C,D",
                                                       "--store",
                                                       "/tmp/s",
                                                       "--errors",
                                                       "3",
                                                       "--log",
                                                       "/tmp/l",
                                                       "--max-recv-size",
                                                       "16",
                                                       "--delay-ms",
                                                       "250",
                                                       "--no-read-reply",
                                                       "--drop-after",
                                                       "4",
                                                       "--errors-forever",
                                                       "--oversized-reply",
                                                       "300",
                                                       "--silent-portmapper"});
  ASSERT_EQ(parsed.action, Action::kRun) << parsed.error;
  const SimOptions& o = parsed.options;
  EXPECT_EQ(o.listen, (std::vector<std::string>{"127.0.0.5", "::1"}));
  EXPECT_EQ(o.port, 5025);
  EXPECT_EQ(o.portmapper_port, 0);
  EXPECT_EQ(o.family, Family::kQN);
  EXPECT_EQ(o.identity, "A,B,C,D");
  EXPECT_EQ(o.store_dir, "/tmp/s");
  EXPECT_EQ(o.preloaded_errors, 3u);
  EXPECT_EQ(o.log_file, "/tmp/l");
  EXPECT_EQ(o.max_recv_size, 16u);
  EXPECT_EQ(o.delay_ms, 250u);
  EXPECT_TRUE(o.no_read_reply && o.errors_forever && o.silent_portmapper);
  EXPECT_EQ(o.drop_after, 4u);
  EXPECT_EQ(o.oversized_reply, 300u);
}

TEST(CommandLine, HelpWins) {
  EXPECT_EQ(parse_command_line({"--port", "1", "--help"}).action, Action::kHelp);
  EXPECT_NE(usage_text().find("--silent-portmapper"), std::string::npos);
}

TEST(CommandLine, UsageListsEveryOptionTheParserKnows) {
  const std::string usage = usage_text();
  for (const OptionSpec& option : option_table()) {
    const std::string dashed = "--" + std::string(option.name);
    const std::string listed =
        "\n  " + dashed + (option.value_name.empty() ? "" : " " + std::string(option.value_name));
    EXPECT_NE(usage.find(listed), std::string::npos) << dashed;
    const ParsedCommandLine parsed = parse_command_line({dashed});
    if (option.value_name.empty()) {
      EXPECT_NE(parsed.action, Action::kError) << dashed;
    } else {
      EXPECT_EQ(parsed.error, dashed + " needs a value");
    }
  }
  EXPECT_NE(usage.find("\n  --help, -h "), std::string::npos);
  EXPECT_EQ(parse_command_line({"-h"}).action, Action::kHelp);
}

TEST(CommandLine, RefusesBadInput) {
  const std::vector<std::vector<std::string>> refused = {
      {"--listen", "10.0.0.1"},
      {"--listen", "0.0.0.0"},
      {"--listen", "::"},
      {"--listen", "::ffff:127.0.0.1"},
      {"--listen", "example.org"},
      {"--listen"},
      {"--port", "65536"},
      {"--port", "-1"},
      {"--port", "12a"},
      {"--port", ""},
      {"--family", "XYZ"},
      {"--max-recv-size", "15"},
      {"--drop-after", "0"},
      {"--oversized-reply", "0"},
      {"--errors", "many"},
      {"--store", ""},
      {"--no-read-reply=yes"},
      {"--bogus"},
      {"-p", "1"},
      {"extra"},
  };
  for (const auto& args : refused) {
    const ParsedCommandLine parsed = parse_command_line(args);
    EXPECT_EQ(parsed.action, Action::kError) << args[0];
    EXPECT_FALSE(parsed.error.empty());
  }
}

TEST(CommandLine, LanOptions) {
  const ParsedCommandLine parsed = parse_command_line(
      {"--lan-address", "192.0.2.10", "--lan-address=10.1.2.3", "--mdns"});
  ASSERT_EQ(parsed.action, Action::kRun) << parsed.error;
  EXPECT_EQ(parsed.options.lan_addresses, (std::vector<std::string>{"192.0.2.10", "10.1.2.3"}));
  EXPECT_TRUE(parsed.options.mdns);
  EXPECT_FALSE(parse_command_line({}).options.mdns);
  // Never loopback (that is --listen), any, broadcast, IPv6 or a name.
  for (const char* refused : {"127.0.0.1", "0.0.0.0", "255.255.255.255", "::1", "fe80::1",
                              "lan.example", "192.0.2", ""}) {
    const ParsedCommandLine bad = parse_command_line({"--lan-address", refused});
    EXPECT_EQ(bad.action, Action::kError) << refused;
  }
}

TEST(ListenAddresses, LoopbackNames) {
  for (const char* accepted : {"127.0.0.1", "127.255.0.9", "::1", "0:0:0:0:0:0:0:1", "localhost"}) {
    EXPECT_TRUE(is_loopback_name(accepted)) << accepted;
  }
  for (const char* refused : {"128.0.0.1", "1.0.0.127", "::2", "LOCALHOST.", "127.1", ""}) {
    EXPECT_FALSE(is_loopback_name(refused)) << refused;
  }
}

TEST(ListenAddresses, DefaultAndLocalhostMeanBothLoopbacks) {
  const auto defaults = listen_addresses({});
  ASSERT_EQ(defaults.size(), 2u);
  EXPECT_EQ(defaults[0].address, "127.0.0.1");
  EXPECT_FALSE(defaults[0].optional);
  EXPECT_EQ(defaults[1].address, "::1");
  EXPECT_TRUE(defaults[1].optional);

  const auto named = listen_addresses({"::1", "localhost", "127.0.0.1", "127.0.0.2"});
  ASSERT_EQ(named.size(), 3u);
  EXPECT_EQ(named[0].family, AF_INET6);
  EXPECT_FALSE(named[0].optional) << "asked for by name, so required";
  EXPECT_EQ(named[2].address, "127.0.0.2");
}

TEST(MessageLog, EscapesEverythingButPrintableAscii) {
  struct Case {
    std::string message;
    std::string line;
  };
  const Case cases[] = {
      {"*IDN?", "*IDN?"},
      {"*IDN?\n", "*IDN?\\x0a"},
      {"C:\\dir\\", "C:\\\\dir\\\\"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\r\t\x7f\x80\xff~ ", "\\x0d\\x09\\x7f\\x80\\xff~ "},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(escape_for_log(c.message), c.line);
}

TEST(Portmapper, AnswersGetPortForTheCoreChannelOnly) {
  constexpr uint16_t kCorePort = 40123;
  struct Case {
    const char* name;
    std::vector<uint8_t> call;
    uint32_t port;
  };
  const Case cases[] = {
      {"core over tcp",
       simtest::getport_call(1, vxi11::kCoreProgram, vxi11::kVersion, portmap::kProtocolTcp),
       kCorePort},
      {"core over udp",
       simtest::getport_call(2, vxi11::kCoreProgram, vxi11::kVersion, portmap::kProtocolUdp), 0},
      {"core version 2", simtest::getport_call(3, vxi11::kCoreProgram, 2, portmap::kProtocolTcp),
       0},
      {"abort channel",
       simtest::getport_call(4, vxi11::kAbortProgram, vxi11::kVersion, portmap::kProtocolTcp), 0},
      {"portmapper itself",
       simtest::getport_call(5, portmap::kProgram, portmap::kVersion, portmap::kProtocolTcp), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = portmap_reply(c.call, kCorePort);
    ASSERT_TRUE(reply);
    EXPECT_EQ(simtest::parse_port_reply(*reply), c.port);
  }
}

TEST(Portmapper, RefusesWhatAVersionTwoPortmapperDoesNotServe) {
  struct Case {
    const char* name;
    std::vector<uint8_t> call;
    uint32_t status;
  };
  const Case cases[] = {
      {"null", simtest::CallBuilder(1, portmap::kProcNull, portmap::kProgram, 2).bytes(),
       oncrpc::kSuccess},
      {"version 3",
       simtest::getport_call(2, vxi11::kCoreProgram, vxi11::kVersion, portmap::kProtocolTcp, 3),
       oncrpc::kProgMismatch},
      {"version 4",
       simtest::getport_call(3, vxi11::kCoreProgram, vxi11::kVersion, portmap::kProtocolTcp, 4),
       oncrpc::kProgMismatch},
      {"dump", simtest::CallBuilder(4, 4, portmap::kProgram, 2).bytes(), oncrpc::kProcUnavail},
      {"core program", simtest::CallBuilder(5, 0).bytes(), oncrpc::kProgUnavail},
      {"short getport",
       simtest::CallBuilder(6, portmap::kProcGetPort, portmap::kProgram, 2).word(1).bytes(),
       oncrpc::kGarbageArgs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto record = portmap_reply(c.call, 1);
    ASSERT_TRUE(record);
    const auto reply = simtest::parse_reply(*record);
    ASSERT_TRUE(reply);
    EXPECT_NE(reply->header.kind, oncrpc::ReplyKind::kDenied);
    EXPECT_EQ(reply->header.status, c.status);
    if (c.status == oncrpc::kProgMismatch) {
      EXPECT_EQ(reply->header.low_version, 2u);
      EXPECT_EQ(reply->header.high_version, 2u);
    }
  }
  EXPECT_FALSE(portmap_reply({1, 2, 3}, 1));
}

TEST(CommandLine, HislipOptions) {
  const ParsedCommandLine defaults = parse_command_line({});
  EXPECT_EQ(defaults.options.hislip_port, 4880);
  EXPECT_EQ(defaults.options.hislip_max_message_size, 1u << 20);
  EXPECT_EQ(defaults.options.hislip_split_reply, 0u);

  const ParsedCommandLine parsed = parse_command_line(
      {"--hislip-port", "0", "--hislip-max-message-size=17", "--hislip-split-reply", "3",
       "--hislip-stale-reply", "--hislip-fatal-on-initialize", "--hislip-overlapped"});
  ASSERT_EQ(parsed.action, Action::kRun) << parsed.error;
  EXPECT_EQ(parsed.options.hislip_port, 0);
  EXPECT_EQ(parsed.options.hislip_max_message_size, 17u);
  EXPECT_EQ(parsed.options.hislip_split_reply, 3u);
  EXPECT_TRUE(parsed.options.hislip_stale_reply);
  EXPECT_TRUE(parsed.options.hislip_fatal_on_initialize);
  EXPECT_TRUE(parsed.options.hislip_overlapped);

  // A message needs its header and a byte; a port fits 16 bits.
  for (std::vector<std::string> bad :
       {std::vector<std::string>{"--hislip-max-message-size", "16"},
        std::vector<std::string>{"--hislip-port", "65536"},
        std::vector<std::string>{"--hislip-split-reply", "0"},
        std::vector<std::string>{"--hislip-overlapped=1"}}) {
    SCOPED_TRACE(bad[0]);
    EXPECT_EQ(parse_command_line(bad).action, Action::kError);
  }
  EXPECT_NE(usage_text().find("--hislip-port"), std::string::npos);
}

}  // namespace
}  // namespace sim
