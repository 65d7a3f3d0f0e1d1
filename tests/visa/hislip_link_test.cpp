// The HiSLIP link against a scripted server in this process: the messages
// it sends, how it reads replies, and how it copes with servers that answer
// with errors, garbage, stale replies, trickles or nothing at all.
#include "visa/links/hislip/hislip_link.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_rpc_server.h"
#include "link_io.h"
#include "recording_listener.h"
#include "scripted_hislip_server.h"
#include "scripted_stream.h"
#include "test_timing.h"
#include "visa/links/link.h"
#include "visa/links/resource_name.h"
#include "visa/links/vxi11/vxi11_link.h"
#include "visa/net/net.h"
#include "visa/rpc/rpc_client.h"

namespace {

using hislip::Message;
using visa_test::HislipChannelKind;
using Channel = visa_test::HislipServerChannel;
using visa_test::HislipServerBehaviour;
using visa_test::io_with_timeout;
using visa_test::kLanMargin;
using visa_test::kSlack;
using visa_test::Millis;
using visa_test::open;
using visa_test::read;
using visa_test::ScriptedHislipServer;
using visa_test::since;
using visa_test::write;

constexpr uint32_t kFirst = hislip::kFirstMessageId;
constexpr uint32_t kSecond = kFirst + hislip::kMessageIdStep;
constexpr uint32_t kShortTimeoutMs = 200;

std::string text(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Waits for a condition the server thread brings about.
bool eventually(const std::function<bool()>& condition) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// The client's messages of one type on one channel.
std::vector<Message> sent_on(const ScriptedHislipServer& server, HislipChannelKind channel,
                             uint8_t type) {
  std::vector<Message> out;
  for (const auto& entry : server.received()) {
    if (entry.channel == channel && entry.message.type == type) out.push_back(entry.message);
  }
  return out;
}

TEST(HislipLink, OpensBothChannelsAndKeepsToSynchronizedMode) {
  ScriptedHislipServer server;
  std::unique_ptr<visa::Link> link;
  ASSERT_EQ(open(server.resource(), link), VI_SUCCESS);

  const std::vector<Message> initialize = server.received(hislip::kInitialize);
  ASSERT_EQ(initialize.size(), 1u);
  EXPECT_EQ(initialize[0].parameter,
            hislip::pack_parameter(hislip::kProtocolVersion, visa::kHislipClientVendor));
  EXPECT_EQ(text(initialize[0].payload), "hislip0");
  const std::vector<Message> async_initialize =
      sent_on(server, HislipChannelKind::kAsync, hislip::kAsyncInitialize);
  ASSERT_EQ(async_initialize.size(), 1u);
  EXPECT_EQ(async_initialize[0].parameter, 1u) << "the session id the server gave";
  const std::vector<Message> maximum =
      sent_on(server, HislipChannelKind::kAsync, hislip::kAsyncMaximumMessageSize);
  ASSERT_EQ(maximum.size(), 1u);
  uint64_t announced = 0;
  ASSERT_TRUE(hislip::decode_maximum_message_size(maximum[0].payload, announced));
  EXPECT_EQ(announced, visa::kHislipMaxMessage);
  // Synchronized from the start: no device clear needed.
  EXPECT_TRUE(server.received(hislip::kAsyncDeviceClear).empty());

  ASSERT_EQ(write(*link, "*IDN?\n"), VI_SUCCESS);
  std::string reply;
  EXPECT_EQ(read(*link, reply), VI_SUCCESS);
  EXPECT_EQ(reply, "*IDN?\n");
  // The reply was taken whole: the next message says so.
  ASSERT_EQ(write(*link, "*STB?"), VI_SUCCESS);
  // Its echo is never read; the next message does not claim it was, and
  // the read after it gets the newest reply only.
  ASSERT_EQ(write(*link, "*ESR?"), VI_SUCCESS);
  EXPECT_EQ(read(*link, reply), VI_SUCCESS);
  EXPECT_EQ(reply, "*ESR?");

  const std::vector<Message> data = sent_on(server, HislipChannelKind::kSync, hislip::kDataEnd);
  ASSERT_EQ(data.size(), 3u);
  const uint32_t ids[] = {kFirst, kSecond, kSecond + hislip::kMessageIdStep};
  const uint8_t rmt[] = {0, hislip::kRmtDelivered, 0};
  const char* payloads[] = {"*IDN?\n", "*STB?", "*ESR?"};
  for (size_t i = 0; i < data.size(); ++i) {
    EXPECT_EQ(data[i].parameter, ids[i]) << i;
    EXPECT_EQ(data[i].control, rmt[i]) << i;
    EXPECT_EQ(text(data[i].payload), payloads[i]) << i;
  }
  EXPECT_TRUE(server.received(hislip::kData).empty());

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(link->close(), VI_SUCCESS);
  EXPECT_LT(since(start), kSlack);
  EXPECT_TRUE(eventually([&] { return server.closed_by_client() == 2; }));
  EXPECT_EQ(write(*link, "*IDN?\n"), VI_ERROR_CONN_LOST);
}

TEST(HislipLink, SubAddressAndPortComeFromTheResourceName) {
  struct Case {
    const char* text;
    uint16_t port;
    const char* sub_address;
  };
  const Case cases[] = {
      {"TCPIP::host::hislip0::INSTR", 0, "hislip0"},
      {"tcpip0::host::HISLIP1,4881::instr", 4881, "HISLIP1"},
      {"TCPIP::[::1]::hislipHCCU,65535", 65535, "hislipHCCU"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    visa::ResourceName name;
    ASSERT_EQ(visa::parse_resource_name(c.text, name), visa::ParseResult::kOk);
    EXPECT_EQ(name.protocol, visa::Protocol::kHislip);
    EXPECT_EQ(name.port, c.port);
    EXPECT_EQ(name.device, c.sub_address);
  }
  for (const char* malformed :
       {"TCPIP::host::hislip0,::INSTR", "TCPIP::host::hislip0,0::INSTR",
        "TCPIP::host::hislip0,65536::INSTR", "TCPIP::host,5000::hislip0,4881::INSTR"}) {
    SCOPED_TRACE(malformed);
    visa::ResourceName name;
    EXPECT_EQ(visa::parse_resource_name(malformed, name), visa::ParseResult::kMalformed);
  }

  // The sub-address goes to the server whole, as written.
  ScriptedHislipServer server;
  std::unique_ptr<visa::Link> link;
  ASSERT_EQ(open(server.resource("hislipHCCU"), link), VI_SUCCESS);
  const std::vector<Message> initialize = server.received(hislip::kInitialize);
  ASSERT_EQ(initialize.size(), 1u);
  EXPECT_EQ(text(initialize[0].payload), "hislipHCCU");
}

TEST(HislipLink, WritesKeepWithinTheServersLimitHeaderIncluded) {
  constexpr uint64_t kPayload = 5;
  HislipServerBehaviour behaviour;
  behaviour.max_message_size = hislip::kHeaderSize + kPayload;
  ScriptedHislipServer server(nullptr, behaviour);
  std::unique_ptr<visa::Link> link;
  ASSERT_EQ(open(server.resource(), link), VI_SUCCESS);
  EXPECT_EQ(static_cast<visa::HislipLink&>(*link).max_write_payload(), kPayload);

  // Nothing to send sends nothing.
  ASSERT_EQ(write(*link, ""), VI_SUCCESS);
  ASSERT_EQ(write(*link, "hello world!"), VI_SUCCESS);
  visa::IoSettings no_end;
  no_end.send_end = false;
  ASSERT_EQ(write(*link, "abc", no_end), VI_SUCCESS);

  std::vector<Message> sync;
  ASSERT_TRUE(eventually([&] {
    sync.clear();
    for (const auto& entry : server.received()) {
      if (entry.message.type == hislip::kData || entry.message.type == hislip::kDataEnd) {
        sync.push_back(entry.message);
      }
    }
    return sync.size() == 4;
  }));
  const uint8_t types[] = {hislip::kData, hislip::kData, hislip::kDataEnd, hislip::kData};
  const char* payloads[] = {"hello", " worl", "d!", "abc"};
  uint32_t id = kFirst;
  for (size_t i = 0; i < sync.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sync[i].type, types[i]);
    EXPECT_EQ(text(sync[i].payload), payloads[i]);
    EXPECT_EQ(sync[i].parameter, id);
    EXPECT_EQ(sync[i].control, 0);
    id = hislip::next_message_id(id);
  }
}

// Answers every DataEnd with a script of its own; the others as usual.
ScriptedHislipServer::Script on_data_end(std::function<void(const Message&, Channel&)> reply) {
  return [reply](const Message& message, Channel& peer) {
    if (message.type != hislip::kDataEnd) return false;
    reply(message, peer);
    return true;
  };
}

TEST(HislipLink, ReadsAReplyFromManyMessagesAndKeepsTheRestForTheNextRead) {
  ScriptedHislipServer server(on_data_end([](const Message& m, Channel& peer) {
    peer.send(hislip::kData, 0, m.parameter, "ab");
    // A server may not know which message a Data answers.
    peer.send(hislip::kData, 0, hislip::kUnknownMessageId, "c\nd");
    peer.send(hislip::kData, 0, m.parameter, "");
    peer.send(hislip::kDataEnd, 0, m.parameter, "ef\n");
  }));
  std::unique_ptr<visa::Link> link;
  ASSERT_EQ(open(server.resource(), link), VI_SUCCESS);
  visa::io::MessageIo rules(*link);

  ASSERT_EQ(write(rules, "Q?"), VI_SUCCESS);
  std::string first;
  std::string rest;
  EXPECT_EQ(read(rules, first, 2), VI_SUCCESS_MAX_CNT);
  EXPECT_EQ(read(rules, rest), VI_SUCCESS);
  EXPECT_EQ(first, "ab");
  EXPECT_EQ(rest, "c\ndef\n");

  visa::IoSettings term;
  term.term_char_enabled = true;
  ASSERT_EQ(write(rules, "Q?"), VI_SUCCESS);
  EXPECT_EQ(read(rules, first, 256, term), VI_SUCCESS_TERM_CHAR);
  EXPECT_EQ(first, "abc\n");
  // The last newline comes with the end of the reply: END wins.
  EXPECT_EQ(read(rules, rest, 256, term), VI_SUCCESS);
  EXPECT_EQ(rest, "def\n");

  // A new message makes the unread rest of a reply obsolete, though all of
  // it had arrived.
  ASSERT_EQ(write(rules, "Q?"), VI_SUCCESS);
  EXPECT_EQ(read(rules, first, 1), VI_SUCCESS_MAX_CNT);
  ASSERT_EQ(write(rules, "Q?"), VI_SUCCESS);
  EXPECT_EQ(read(rules, rest), VI_SUCCESS);
  EXPECT_EQ(rest, "abc\ndef\n");
}

TEST(HislipLink, RepliesToEarlierMessagesAreDropped) {
  ScriptedHislipServer server(on_data_end([](const Message& m, Channel& peer) {
    const uint32_t earlier = m.parameter - hislip::kMessageIdStep;
    peer.send(hislip::kDataEnd, 0, earlier, "stale whole\n");
    peer.send(hislip::kData, 0, earlier, "stale part");
    // Gathered under "unknown", then disowned by its DataEnd.
    peer.send(hislip::kData, 0, hislip::kUnknownMessageId, "stale start");
    peer.send(hislip::kDataEnd, 0, earlier, "stale end\n");
    peer.send(hislip::kData, 0, m.parameter + hislip::kMessageIdStep, "from the future");
    peer.send(hislip::kData, 0, m.parameter, "tr");
    peer.send(hislip::kDataEnd, 0, m.parameter, "ue\n");
  }));
  std::unique_ptr<visa::Link> link;
  ASSERT_EQ(open(server.resource(), link), VI_SUCCESS);
  for (int query = 0; query < 2; ++query) {
    ASSERT_EQ(write(*link, "Q?"), VI_SUCCESS);
    std::string reply;
    EXPECT_EQ(read(*link, reply), VI_SUCCESS);
    EXPECT_EQ(reply, "true\n");
  }
}

TEST(HislipLink, LateReplyToAQueryThatTimedOutIsNeverTheNextAnswer) {
  uint32_t withheld = 0;
  ScriptedHislipServer server(on_data_end([&withheld](const Message& m, Channel& peer) {
    if (withheld == 0) {
      withheld = m.parameter;
      return;
    }
    peer.send(hislip::kDataEnd, 0, withheld, "late\n");
    peer.send(hislip::kDataEnd, 0, m.parameter, "second\n");
  }));
  std::unique_ptr<visa::Link> link;
  ASSERT_EQ(open(server.resource(), link), VI_SUCCESS);
  const visa::IoSettings io = io_with_timeout(kShortTimeoutMs);
  ASSERT_EQ(write(*link, "first?", io), VI_SUCCESS);
  std::string reply;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(read(*link, reply, 256, io), VI_ERROR_TMO);
  EXPECT_LT(since(start), Millis(kShortTimeoutMs) + kLanMargin + kSlack);
  ASSERT_EQ(write(*link, "second?", io), VI_SUCCESS);
  EXPECT_EQ(read(*link, reply, 256, io), VI_SUCCESS);
  EXPECT_EQ(reply, "second\n");
}

// Which message the server answers badly, how, and what the link's
// operations return: every operation before it succeeds.
enum class Step { kOpen, kWrite, kRead, kStatusByte, kClear };

struct BadAnswer {
  const char* name;
  uint8_t trigger;  // the client's message type that gets the bad answer
  uint8_t answer;   // kError or kFatalError
  Step failing_step;
  ViStatus status;
  // The link still works for the next write and read.
  bool usable_after;
  // The server starts in overlapped mode: opening ends with a device clear.
  bool server_prefers_overlapped = false;
};

TEST(HislipLink, ErrorAndFatalErrorAtEachStep) {
  const BadAnswer cases[] = {
      {"Initialize/Error", hislip::kInitialize, hislip::kError, Step::kOpen, VI_ERROR_RSRC_NFOUND,
       false},
      {"Initialize/FatalError", hislip::kInitialize, hislip::kFatalError, Step::kOpen,
       VI_ERROR_RSRC_NFOUND, false},
      {"AsyncInitialize/Error", hislip::kAsyncInitialize, hislip::kError, Step::kOpen,
       VI_ERROR_RSRC_NFOUND, false},
      {"AsyncInitialize/FatalError", hislip::kAsyncInitialize, hislip::kFatalError, Step::kOpen,
       VI_ERROR_RSRC_NFOUND, false},
      {"MaximumMessageSize/Error", hislip::kAsyncMaximumMessageSize, hislip::kError, Step::kOpen,
       VI_ERROR_RSRC_NFOUND, false},
      {"MaximumMessageSize/FatalError", hislip::kAsyncMaximumMessageSize, hislip::kFatalError,
       Step::kOpen, VI_ERROR_RSRC_NFOUND, false},
      {"Lock/Error", hislip::kAsyncLock, hislip::kError, Step::kOpen, VI_ERROR_RSRC_NFOUND, false},
      {"Lock/FatalError", hislip::kAsyncLock, hislip::kFatalError, Step::kOpen,
       VI_ERROR_RSRC_NFOUND, false},
      {"DataEnd/Error", hislip::kDataEnd, hislip::kError, Step::kRead, VI_ERROR_IO, true},
      {"DataEnd/FatalError", hislip::kDataEnd, hislip::kFatalError, Step::kRead, VI_ERROR_CONN_LOST,
       false},
      {"StatusQuery/Error", hislip::kAsyncStatusQuery, hislip::kError, Step::kStatusByte,
       VI_ERROR_IO, true},
      {"StatusQuery/FatalError", hislip::kAsyncStatusQuery, hislip::kFatalError, Step::kStatusByte,
       VI_ERROR_CONN_LOST, false},
      {"opening's DeviceClear/Error", hislip::kAsyncDeviceClear, hislip::kError, Step::kOpen,
       VI_ERROR_RSRC_NFOUND, false, true},
      {"opening's DeviceClearComplete/Error", hislip::kDeviceClearComplete, hislip::kError,
       Step::kOpen, VI_ERROR_RSRC_NFOUND, false, true},
      {"opening's DeviceClear/FatalError", hislip::kAsyncDeviceClear, hislip::kFatalError,
       Step::kOpen, VI_ERROR_RSRC_NFOUND, false, true},
      {"DeviceClear/Error", hislip::kAsyncDeviceClear, hislip::kError, Step::kClear, VI_ERROR_IO,
       false},
      {"DeviceClear/FatalError", hislip::kAsyncDeviceClear, hislip::kFatalError, Step::kClear,
       VI_ERROR_CONN_LOST, false},
      {"DeviceClearComplete/Error", hislip::kDeviceClearComplete, hislip::kError, Step::kClear,
       VI_ERROR_IO, false},
      {"DeviceClearComplete/FatalError", hislip::kDeviceClearComplete, hislip::kFatalError,
       Step::kClear, VI_ERROR_CONN_LOST, false},
  };
  for (const BadAnswer& c : cases) {
    SCOPED_TRACE(c.name);
    bool answered_badly = false;
    HislipServerBehaviour behaviour;
    behaviour.prefer_overlapped = c.server_prefers_overlapped;
    ScriptedHislipServer server(
        [&](const Message& m, Channel& peer) {
          if (m.type != c.trigger || answered_badly) return false;
          answered_badly = true;
          peer.send(c.answer,
                    c.answer == hislip::kError ? hislip::kErrorUnidentified
                                               : hislip::kFatalUnidentified,
                    0, "scripted");
          // The connection stays open: the FatalError alone must end the link.
          return true;
        },
        behaviour);
    visa::LinkOptions options;
    options.lock_device = true;
    std::unique_ptr<visa::Link> link;
    const auto start = std::chrono::steady_clock::now();
    const ViStatus opened = open(server.resource(), link, options);
    if (c.failing_step == Step::kOpen) {
      EXPECT_EQ(opened, c.status);
      EXPECT_EQ(link, nullptr);
      EXPECT_LT(since(start), kSlack) << "a refusal fails at once";
      continue;
    }
    ASSERT_EQ(opened, VI_SUCCESS);
    const visa::IoSettings io = io_with_timeout(kShortTimeoutMs);
    ASSERT_EQ(write(*link, "Q?\n", io), VI_SUCCESS);
    std::string reply;
    ViStatus status = read(*link, reply, 256, io);
    if (c.failing_step != Step::kRead) {
      ASSERT_EQ(status, VI_SUCCESS);
      uint8_t status_byte = 0;
      status = link->read_status_byte(io, status_byte);
      if (c.failing_step != Step::kStatusByte) {
        ASSERT_EQ(status, VI_SUCCESS);
        status = link->clear(io);
      }
    }
    EXPECT_EQ(status, c.status);
    EXPECT_LT(since(start), Millis(kShortTimeoutMs) + kLanMargin + kSlack);
    if (c.usable_after) {
      EXPECT_EQ(write(*link, "again?\n", io), VI_SUCCESS);
      EXPECT_EQ(read(*link, reply, 256, io), VI_SUCCESS);
      EXPECT_EQ(reply, "again?\n");
    } else {
      EXPECT_EQ(write(*link, "again?\n", io), VI_ERROR_CONN_LOST);
    }
  }
}

TEST(HislipLink, MalformedRepliesEndTheLinkWithAFatalErrorOnBothChannels) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<uint8_t> bad_prologue = hislip::encode(hislip::kDataEnd, 0, kFirst, "x\n");
  bad_prologue[0] = 'h';
  const auto header_claiming = [](uint64_t length) {
    std::vector<uint8_t> header(hislip::kHeaderSize);
    hislip::put_header(hislip::Header{hislip::kDataEnd, 0, kFirst, length}, header.data());
    return header;
  };
  const Case cases[] = {
      {"bad prologue", bad_prologue},
      {"2^63 bytes", header_claiming(uint64_t{1} << 63)},
      {"2^64-1 bytes", header_claiming(~uint64_t{0})},
      {"one byte over the announced size", header_claiming(visa::kHislipMaxMessage + 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHislipServer server(
        on_data_end([&c](const Message&, Channel& peer) { peer.send_raw(c.bytes); }));
    std::unique_ptr<visa::Link> link;
    ASSERT_EQ(open(server.resource(), link), VI_SUCCESS);
    ASSERT_EQ(write(*link, "Q?\n"), VI_SUCCESS);
    std::string reply;
    EXPECT_EQ(read(*link, reply), VI_ERROR_IO);
    EXPECT_EQ(reply, "");
    EXPECT_TRUE(eventually([&] {
      return sent_on(server, HislipChannelKind::kSync, hislip::kFatalError).size() == 1 &&
             sent_on(server, HislipChannelKind::kAsync, hislip::kFatalError).size() == 1;
    }));
    for (const Message& fatal : server.received(hislip::kFatalError)) {
      EXPECT_EQ(fatal.control, hislip::kFatalBadHeader);
    }
    EXPECT_EQ(write(*link, "Q?\n"), VI_ERROR_CONN_LOST);
    EXPECT_EQ(read(*link, reply), VI_ERROR_CONN_LOST);
  }
}

TEST(HislipLink, PayloadPastTheEndOfWhatTheServerSends) {
  // The header promises 100 bytes, 10 come: then silence, or a hang-up.
  for (bool hang_up : {false, true}) {
    SCOPED_TRACE(hang_up ? "hang-up" : "silence");
    ScriptedHislipServer server(on_data_end([hang_up](const Message& m, Channel& peer) {
      std::vector<uint8_t> message =
          hislip::encode(hislip::kDataEnd, 0, m.parameter, std::string(100, 'x'));
      message.resize(hislip::kHeaderSize + 10);
      peer.send_raw(message);
      if (hang_up) peer.close();
    }));
    std::unique_ptr<visa::Link> link;
    ASSERT_EQ(open(server.resource(), link), VI_SUCCESS);
    const visa::IoSettings io = io_with_timeout(kShortTimeoutMs);
    ASSERT_EQ(write(*link, "Q?\n", io), VI_SUCCESS);
    std::string reply;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(read(*link, reply, 256, io), hang_up ? VI_ERROR_CONN_LOST : VI_ERROR_TMO);
    EXPECT_EQ(reply, "");
    EXPECT_LT(since(start), Millis(kShortTimeoutMs) + kLanMargin + kSlack);
  }
}

TEST(HislipLink, UnknownMessagesAreAnsweredWithErrorAndPassedOver) {
  ScriptedHislipServer server(on_data_end([](const Message& m, Channel& peer) {
    peer.send(50, 1, 2, "reserved type");
    peer.send(200, 0, 0, "vendor's own");
    peer.send(hislip::kAsyncLockResponse, 0, 0);  // an asynchronous one, on this channel
    peer.send(hislip::kDataEnd, 0, m.parameter, "answer\n");
  }));
  std::unique_ptr<visa::Link> link;
  ASSERT_EQ(open(server.resource(), link), VI_SUCCESS);
  ASSERT_EQ(write(*link, "Q?\n"), VI_SUCCESS);
  std::string reply;
  EXPECT_EQ(read(*link, reply), VI_SUCCESS);
  EXPECT_EQ(reply, "answer\n");
  std::vector<Message> errors;
  ASSERT_TRUE(eventually([&] {
    errors = sent_on(server, HislipChannelKind::kSync, hislip::kError);
    return errors.size() == 3;
  }));
  EXPECT_EQ(errors[0].control, hislip::kErrorUnrecognizedMessageType);
  EXPECT_EQ(errors[1].control, hislip::kErrorUnrecognizedVendorMessage);
  EXPECT_EQ(errors[2].control, hislip::kErrorUnrecognizedMessageType);
}

// Connections to a scripted server whose send buffer holds only a few
// messages, so that a server that stops reading blocks our sends soon.
visa::HislipLink::Connector small_send_buffer(const ScriptedHislipServer& server) {
  return [port = server.port()](const visa::Deadline& deadline,
                                std::unique_ptr<visa::net::ByteStream>& out) {
    std::vector<visa::net::Address> addresses;
    const visa::net::NetStatus resolved = visa::net::resolve("127.0.0.1", true, deadline, addresses);
    if (resolved != visa::net::NetStatus::kOk) return resolved;
    visa::net::set_port(addresses[0], port);
    visa::net::SocketHandle socket = visa::net::kNoSocket;
    const visa::net::NetStatus connected = visa::net::tcp_connect(addresses[0], deadline, socket);
    if (connected != visa::net::NetStatus::kOk) return connected;
    const int size = 4096;
    ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    out = std::make_unique<visa::net::TcpStream>(socket);
    return visa::net::NetStatus::kOk;
  };
}

TEST(HislipLink, FloodsCannotHoldACall) {
  // A server sends, without end, messages we owe an Error for, and reads
  // nothing more: the call's deadline bounds everything, the Errors
  // included, and a session whose Errors cannot go out is closed. One that
  // goes on reading our Errors holds the call no longer.
  constexpr uint32_t kReadTimeoutMs = 500;
  struct Case {
    const char* name;
    uint8_t trigger;  // the client's message the flood answers
    std::vector<uint8_t> message;
    bool server_reads = false;
  };
  const Case cases[] = {
      {"read: vendor-specific, server reading", hislip::kDataEnd,
       hislip::encode(200, 0, 0, "vendor"), true},
      {"open: undefined, server reading", hislip::kAsyncMaximumMessageSize,
       hislip::encode(50, 0, 0), true},
      {"read: vendor-specific", hislip::kDataEnd, hislip::encode(200, 0, 0, "vendor")},
      {"read: undefined", hislip::kDataEnd, hislip::encode(50, 0, 0)},
      {"read: asynchronous on the synchronous channel", hislip::kDataEnd,
       hislip::encode(hislip::kAsyncLockResponse, 0, 0)},
      {"open: vendor-specific", hislip::kAsyncMaximumMessageSize,
       hislip::encode(200, 0, 0, "vendor")},
      {"open: undefined", hislip::kAsyncMaximumMessageSize, hislip::encode(50, 0, 0)},
      {"open: synchronous on the asynchronous channel", hislip::kAsyncMaximumMessageSize,
       hislip::encode(hislip::kDataEnd, 0, kFirst, "x")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HislipServerBehaviour behaviour;
    behaviour.flood = visa_test::HislipFlood{c.trigger, c.message, c.server_reads};
    ScriptedHislipServer server(nullptr, behaviour);
    std::unique_ptr<visa::Link> link;
    auto start = std::chrono::steady_clock::now();
    ViStatus opened = VI_SUCCESS;
    if (c.server_reads) {
      opened = open(server.resource(), link);
    } else {
      std::unique_ptr<visa::HislipLink> hislip_link;
      opened = visa::HislipLink::open_over(small_send_buffer(server), "hislip0", visa::LinkOptions(),
                                           visa::Deadline::after(visa::kOpenDeadline), hislip_link);
      link = std::move(hislip_link);
    }
    if (c.trigger == hislip::kAsyncMaximumMessageSize) {
      EXPECT_EQ(opened, VI_ERROR_TMO);
      EXPECT_LT(since(start), visa::kOpenDeadline + kSlack);
      continue;
    }
    ASSERT_EQ(opened, VI_SUCCESS);
    const visa::IoSettings io = io_with_timeout(kReadTimeoutMs);
    ASSERT_EQ(write(*link, "Q?\n", io), VI_SUCCESS);
    std::string reply;
    start = std::chrono::steady_clock::now();
    const ViStatus status = read(*link, reply, 256, io);
    EXPECT_LT(since(start), Millis(kReadTimeoutMs) + kSlack);
    if (c.server_reads) {
      // Whether an Error of ours was still waiting for room at the deadline
      // is a matter of timing.
      EXPECT_TRUE(status == VI_ERROR_TMO || status == VI_ERROR_CONN_LOST) << status;
      continue;
    }
    EXPECT_EQ(status, VI_ERROR_CONN_LOST);
    EXPECT_EQ(write(*link, "Q?\n", io), VI_ERROR_CONN_LOST);
  }
}

// A connection that never runs dry: after its script it hands out the
// same message without end, as fast as it is asked, and counts the
// receives asked of it once the caller's deadline has passed.
class EndlessStream : public visa::net::ByteStream {
 public:
  EndlessStream(std::vector<uint8_t> script, std::vector<uint8_t> repeated, int& late_receives)
      : script_(std::move(script)), repeated_(std::move(repeated)), late_receives_(late_receives) {}

  visa::net::NetStatus send(const uint8_t*, size_t size, const visa::Deadline&,
                            size_t& sent) override {
    sent = size;
    return visa::net::NetStatus::kOk;
  }
  visa::net::NetStatus receive(uint8_t* buffer, size_t capacity, const visa::Deadline& deadline,
                               size_t& received) override {
    // A link that keeps asking after its deadline would never end here.
    constexpr int kGiveUp = 1000;
    if (deadline.expired() && ++late_receives_ > kGiveUp) return visa::net::NetStatus::kClosed;
    received = 0;
    while (received + repeated_.size() <= capacity) {
      const std::vector<uint8_t>& source = at_ < script_.size() ? script_ : repeated_;
      const size_t from = at_ < script_.size() ? at_ : 0;
      const size_t size = std::min(source.size() - from, capacity - received);
      std::copy(source.begin() + from, source.begin() + from + size, buffer + received);
      received += size;
      at_ = std::min(at_ + size, script_.size());
    }
    return visa::net::NetStatus::kOk;
  }

 private:
  std::vector<uint8_t> script_;
  size_t at_ = 0;
  std::vector<uint8_t> repeated_;
  int& late_receives_;
};

TEST(HislipLink, AfterItsDeadlineACallTakesWhatIsThereOnceOnly) {
  // Empty Data of the reply without end: each is part of the answer, none
  // ends it. However fast they come, the read ends at its deadline.
  for (uint32_t timeout_ms : {0u, kShortTimeoutMs}) {
    SCOPED_TRACE(timeout_ms);
    int late_sync = 0;
    int late_async = 0;
    int connections = 0;
    const visa::HislipLink::Connector connect =
        [&](const visa::Deadline&, std::unique_ptr<visa::net::ByteStream>& out) {
          if (connections++ == 0) {
            out = std::make_unique<EndlessStream>(
                hislip::encode(hislip::kInitializeResponse, 0,
                               hislip::pack_parameter(hislip::kProtocolVersion, 1)),
                hislip::encode(hislip::kData, 0, kFirst, ""), late_sync);
          } else {
            std::vector<uint8_t> script = hislip::encode(hislip::kAsyncInitializeResponse, 0, 0);
            const std::vector<uint8_t> maximum = hislip::encode_maximum_message_size(
                hislip::kAsyncMaximumMessageSizeResponse, visa::kHislipMaxMessage);
            script.insert(script.end(), maximum.begin(), maximum.end());
            out = std::make_unique<EndlessStream>(
                script, hislip::encode(hislip::kAsyncServiceRequest, 0, 0), late_async);
          }
          return visa::net::NetStatus::kOk;
        };
    std::unique_ptr<visa::HislipLink> link;
    ASSERT_EQ(visa::HislipLink::open_over(connect, "hislip0", visa::LinkOptions(),
                                          visa::Deadline::after(visa::kOpenDeadline), link),
              VI_SUCCESS);
    const visa::IoSettings io = io_with_timeout(timeout_ms);
    ASSERT_EQ(write(*link, "Q?\n", io), VI_SUCCESS);
    std::string reply;
    EXPECT_EQ(read(*link, reply, 256, io), VI_ERROR_TMO);
    EXPECT_EQ(late_sync, 1);
    uint8_t status_byte = 0;
    late_async = 0;
    EXPECT_EQ(link->read_status_byte(io, status_byte), VI_ERROR_TMO);
    EXPECT_LE(late_async, 1);
  }
}

TEST(HislipLink, ZeroTimeoutDoesWhatCanBeDoneAtOnce) {
  // The first query is answered, the second never.
  int queries = 0;
  ScriptedHislipServer server(on_data_end([&queries](const Message& m, Channel& peer) {
    if (++queries == 1) peer.send(hislip::kDataEnd, 0, m.parameter, "answer\n");
  }));
  std::unique_ptr<visa::Link> link;
  ASSERT_EQ(open(server.resource(), link), VI_SUCCESS);
  const visa::IoSettings at_once = io_with_timeout(0);
  ASSERT_EQ(write(*link, "Q?\n", at_once), VI_SUCCESS);
  // A read at once succeeds as soon as the reply is there.
  std::string reply;
  ViStatus status = VI_ERROR_TMO;
  EXPECT_TRUE(eventually([&] {
    status = read(*link, reply, 256, at_once);
    return status != VI_ERROR_TMO;
  }));
  EXPECT_EQ(status, VI_SUCCESS);
  EXPECT_EQ(reply, "answer\n");
  // With no reply there, it times out without waiting.
  ASSERT_EQ(write(*link, "Q?\n", at_once), VI_SUCCESS);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(read(*link, reply, 256, at_once), VI_ERROR_TMO);
  EXPECT_LT(since(start), kSlack);
}

TEST(HislipLink, UnconfirmedDataBeyondTheHoldIsNeverDelivered) {
  // Data that does not say which message it answers, more of it than the
  // link holds back, then a DataEnd showing it stale: none of it reaches
  // the caller, and the device is cleared so the next query starts clean.
  static constexpr size_t kPiece = 64 * 1024;
  static constexpr size_t kUnconfirmed = (1u << 20) + 76800;
  int queries = 0;
  ScriptedHislipServer server(on_data_end([&queries](const Message& m, Channel& peer) {
    if (++queries > 1) {
      peer.send(hislip::kDataEnd, 0, m.parameter, "fresh\n");
      return;
    }
    for (size_t sent = 0; sent < kUnconfirmed; sent += kPiece) {
      const size_t size = std::min(kPiece, kUnconfirmed - sent);
      if (!peer.send(hislip::kData, 0, hislip::kUnknownMessageId, std::string(size, 's'))) return;
    }
    peer.send(hislip::kDataEnd, 0, m.parameter - hislip::kMessageIdStep, "stale end\n");
  }));
  std::unique_ptr<visa::Link> link;
  ASSERT_EQ(open(server.resource(), link), VI_SUCCESS);
  ASSERT_EQ(write(*link, "Q?\n"), VI_SUCCESS);
  std::string reply;
  EXPECT_EQ(read(*link, reply, 2u << 20), VI_ERROR_IO);
  EXPECT_EQ(reply.size(), 0u);
  EXPECT_EQ(sent_on(server, HislipChannelKind::kAsync, hislip::kAsyncDeviceClear).size(), 1u);
  EXPECT_EQ(sent_on(server, HislipChannelKind::kSync, hislip::kDeviceClearComplete).size(), 1u);
  ASSERT_EQ(write(*link, "Q?\n"), VI_SUCCESS);
  EXPECT_EQ(read(*link, reply), VI_SUCCESS);
  EXPECT_EQ(reply, "fresh\n");
}

TEST(HislipLink, ServerThatTricklesBytes) {
  constexpr auto kGap = std::chrono::milliseconds(2);
  // A reply a byte at a time within the timeout arrives whole; one that
  // never ends is cut off by the timeout.
  for (bool endless : {false, true}) {
    SCOPED_TRACE(endless ? "endless" : "within the timeout");
    ScriptedHislipServer server(on_data_end([endless, kGap](const Message& m, Channel& peer) {
      const std::vector<uint8_t> message =
          hislip::encode(hislip::kDataEnd, 0, m.parameter, std::string(endless ? 3000 : 40, 'x'));
      for (uint8_t byte : message) {
        if (!peer.send_raw({byte})) return;
        std::this_thread::sleep_for(kGap);
      }
    }));
    std::unique_ptr<visa::Link> link;
    ASSERT_EQ(open(server.resource(), link), VI_SUCCESS);
    // The whole trickle takes about 120 ms; a busy machine stretches each
    // gap, so the reply that ends gets ample time.
    const visa::IoSettings io = io_with_timeout(kShortTimeoutMs * (endless ? 2 : 10));
    ASSERT_EQ(write(*link, "Q?\n", io), VI_SUCCESS);
    std::string reply;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(read(*link, reply, 256, io), endless ? VI_ERROR_TMO : VI_SUCCESS);
    EXPECT_LT(since(start), Millis(io.timeout_ms) + kLanMargin + kSlack);
    EXPECT_EQ(reply, endless ? "" : std::string(40, 'x'));
    // Ends the trickle: the server's sends fail from here on.
    link->close();
  }
}

// The link over scripted connections: the synchronous one answers
// Initialize, then plays `sync` as the test adds to it; the asynchronous
// one answers the link's opening.
std::unique_ptr<visa::HislipLink> open_scripted(std::deque<visa_test::ScriptedStream::Step>& sync,
                                                std::deque<visa_test::ScriptedStream::Step>& async) {
  sync.push_back({visa::net::NetStatus::kOk,
                  hislip::encode(hislip::kInitializeResponse, 0,
                                 hislip::pack_parameter(hislip::kProtocolVersion, 1))});
  async.push_back({visa::net::NetStatus::kOk, hislip::encode(hislip::kAsyncInitializeResponse, 0, 0)});
  async.push_back({visa::net::NetStatus::kOk,
                   hislip::encode_maximum_message_size(hislip::kAsyncMaximumMessageSizeResponse,
                                                       visa::kHislipMaxMessage)});
  int connections = 0;
  const visa::HislipLink::Connector connect =
      [&](const visa::Deadline&, std::unique_ptr<visa::net::ByteStream>& out) {
        out = std::make_unique<visa_test::ScriptedStream>(connections++ == 0 ? &sync : &async);
        return visa::net::NetStatus::kOk;
      };
  std::unique_ptr<visa::HislipLink> link;
  EXPECT_EQ(visa::HislipLink::open_over(connect, "hislip0", visa::LinkOptions(),
                                        visa::Deadline::after(visa::kOpenDeadline), link),
            VI_SUCCESS);
  return link;
}

void script_in_pieces(std::deque<visa_test::ScriptedStream::Step>& steps,
                      const std::vector<uint8_t>& bytes, size_t chunk) {
  for (size_t at = 0; at < bytes.size(); at += chunk) {
    const auto from = bytes.begin() + static_cast<std::ptrdiff_t>(at);
    steps.push_back({visa::net::NetStatus::kOk,
                     std::vector<uint8_t>(from, from + static_cast<std::ptrdiff_t>(
                                                           std::min(chunk, bytes.size() - at)))});
  }
}

std::string pattern(size_t size, char first) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>(first + i % 26);
  return out;
}

// One link receive after another until END: each within the room given.
// False when one fails or overfills.
bool receive_to_end(visa::Link& link, size_t room, std::string& reply, ViStatus& failure) {
  reply.clear();
  for (;;) {
    std::vector<uint8_t> buffer(room + 1, 0x5A);
    size_t received = 0;
    bool end = false;
    failure = link.receive(buffer.data(), room, io_with_timeout(1000),
                           visa::Deadline::after(std::chrono::seconds(1)), received, end);
    if (failure != VI_SUCCESS || received > room || buffer[room] != 0x5A) return false;
    reply.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(received));
    if (end) return true;
  }
}

// A reply's payloads go from the connection into the caller's buffer; a
// payload larger than the room left is handed out over the reads that
// follow, in order, wherever the connection splits the messages.
TEST(HislipLink, PayloadLargerThanTheRoomLeftComesOverTheNextReads) {
  const std::string first = pattern(5000, 'a');
  const std::string last = pattern(3000, 'A');
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{17}, size_t{4096}, size_t{4097}, size_t{9000}}) {
    for (size_t room : {size_t{1000}, size_t{4999}, size_t{5000}, size_t{5001}, size_t{100000}}) {
      SCOPED_TRACE(::testing::Message() << "receives of " << chunk << ", room " << room);
      std::deque<visa_test::ScriptedStream::Step> sync;
      std::deque<visa_test::ScriptedStream::Step> async;
      const auto link = open_scripted(sync, async);
      ASSERT_TRUE(link);
      ASSERT_EQ(write(*link, "Q?\n"), VI_SUCCESS);
      std::vector<uint8_t> reply = hislip::encode(hislip::kData, 0, kFirst, first);
      const auto end = hislip::encode(hislip::kDataEnd, 0, kFirst, last);
      reply.insert(reply.end(), end.begin(), end.end());
      script_in_pieces(sync, reply, chunk);
      std::string got;
      ViStatus failure = VI_SUCCESS;
      ASSERT_TRUE(receive_to_end(*link, room, got, failure)) << failure;
      EXPECT_EQ(got, first + last);
      // Nothing of what follows was taken with it.
      ASSERT_EQ(write(*link, "Q?\n"), VI_SUCCESS);
      sync.push_back({visa::net::NetStatus::kOk,
                      hislip::encode(hislip::kDataEnd, 0, kSecond, "next\n")});
      ASSERT_TRUE(receive_to_end(*link, room, got, failure)) << failure;
      EXPECT_EQ(got, "next\n");
    }
  }
}

// A payload cut short by the deadline hands out nothing (as a whole
// message would not); the read after it, once the rest has come, gets all
// of it in order, whether the cut fell in the header, in what the
// caller's buffer took or in what it had no room for.
TEST(HislipLink, PayloadCutShortByTheDeadlineIsWholeOnTheNextRead) {
  const std::string payload = pattern(3000, 'a');
  const std::vector<uint8_t> message = hislip::encode(hislip::kDataEnd, 0, kFirst, payload);
  for (size_t cut : {size_t{10}, size_t{100}, size_t{1000}}) {
    for (size_t room : {size_t{256}, size_t{5000}}) {
      SCOPED_TRACE(::testing::Message() << "cut after " << cut << ", room " << room);
      std::deque<visa_test::ScriptedStream::Step> sync;
      std::deque<visa_test::ScriptedStream::Step> async;
      const auto link = open_scripted(sync, async);
      ASSERT_TRUE(link);
      ASSERT_EQ(write(*link, "Q?\n"), VI_SUCCESS);
      const auto at = message.begin() + static_cast<std::ptrdiff_t>(cut);
      sync.push_back({visa::net::NetStatus::kOk, std::vector<uint8_t>(message.begin(), at)});
      sync.push_back({visa::net::NetStatus::kTimeout, {}});
      std::string got;
      ViStatus failure = VI_SUCCESS;
      EXPECT_FALSE(receive_to_end(*link, room, got, failure));
      EXPECT_EQ(failure, VI_ERROR_TMO);
      EXPECT_EQ(got, "");
      sync.push_back({visa::net::NetStatus::kOk, std::vector<uint8_t>(at, message.end())});
      ASSERT_TRUE(receive_to_end(*link, room, got, failure)) << failure;
      EXPECT_EQ(got, payload);
    }
  }
}

TEST(HislipLink, ExclusiveLockIsAskedForWithTheOpenTimeout) {
  for (uint8_t response : {hislip::kLockSuccess, hislip::kLockFailure, hislip::kLockError}) {
    SCOPED_TRACE(static_cast<int>(response));
    HislipServerBehaviour behaviour;
    behaviour.lock_response = response;
    ScriptedHislipServer server(nullptr, behaviour);
    visa::LinkOptions options;
    options.lock_device = true;
    options.lock_timeout_ms = 1234;
    std::unique_ptr<visa::Link> link;
    // An error answer refuses the session, as every error during opening.
    const ViStatus expected = response == hislip::kLockSuccess   ? VI_SUCCESS
                              : response == hislip::kLockFailure ? VI_ERROR_RSRC_LOCKED
                                                                 : VI_ERROR_RSRC_NFOUND;
    EXPECT_EQ(open(server.resource(), link, options), expected);
    const std::vector<Message> locks =
        sent_on(server, HislipChannelKind::kAsync, hislip::kAsyncLock);
    ASSERT_EQ(locks.size(), 1u);
    EXPECT_EQ(locks[0].control, hislip::kLockRequest);
    EXPECT_EQ(locks[0].parameter, 1234u);
    EXPECT_TRUE(locks[0].payload.empty()) << "an empty lock string: exclusive";
  }
  // Without VI_EXCLUSIVE_LOCK nothing is locked.
  ScriptedHislipServer server;
  std::unique_ptr<visa::Link> link;
  ASSERT_EQ(open(server.resource(), link), VI_SUCCESS);
  EXPECT_TRUE(server.received(hislip::kAsyncLock).empty());
}

TEST(HislipLink, ServerPreferringOverlappedModeIsAskedForSynchronizedMode) {
  HislipServerBehaviour behaviour;
  behaviour.prefer_overlapped = true;
  ScriptedHislipServer server(nullptr, behaviour);
  std::unique_ptr<visa::Link> link;
  ASSERT_EQ(open(server.resource(), link), VI_SUCCESS);
  EXPECT_FALSE(static_cast<visa::HislipLink&>(*link).overlapped());
  ASSERT_EQ(server.received(hislip::kAsyncDeviceClear).size(), 1u);
  const std::vector<Message> complete = server.received(hislip::kDeviceClearComplete);
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0].control & hislip::kOverlapped, 0) << "asks for synchronized mode";
  ASSERT_EQ(write(*link, "Q?\n"), VI_SUCCESS);
  std::string reply;
  EXPECT_EQ(read(*link, reply), VI_SUCCESS);
  EXPECT_EQ(reply, "Q?\n");
}

TEST(HislipLink, ServerInsistingOnOverlappedModeStillWorks) {
  // The scripted server numbers its replies itself, as overlapped mode has
  // it, and holds the first reply back: it goes out before the next reply,
  // or, when the client clears the device first, during the clear (a
  // server finishes what it was sending).
  bool first = true;
  bool late_pending = false;
  uint32_t server_id = hislip::kFirstMessageId;
  // Each reply in two messages: the server's ids run ahead of the client's.
  const auto send_reply = [&server_id](Channel& peer, const std::string& text) {
    peer.send(hislip::kData, 0, server_id, text.substr(0, 2));
    server_id = hislip::next_message_id(server_id);
    peer.send(hislip::kDataEnd, 0, server_id, text.substr(2));
    server_id = hislip::next_message_id(server_id);
  };
  ScriptedHislipServer::Script script = [&](const Message& m, Channel& peer) {
    if (m.type == hislip::kDeviceClearComplete && late_pending) {
      send_reply(peer, "late\n");
      late_pending = false;
      server_id = hislip::kFirstMessageId;
    }
    if (m.type != hislip::kDataEnd) return false;
    if (first) {
      first = false;
      late_pending = true;
      return true;
    }
    if (late_pending) send_reply(peer, "late\n");
    late_pending = false;
    send_reply(peer, "reply\n");
    return true;
  };
  HislipServerBehaviour behaviour;
  behaviour.prefer_overlapped = true;
  behaviour.insist_on_overlapped = true;
  ScriptedHislipServer server(script, behaviour);
  std::unique_ptr<visa::Link> link;
  ASSERT_EQ(open(server.resource(), link), VI_SUCCESS);
  EXPECT_TRUE(static_cast<visa::HislipLink&>(*link).overlapped());
  const visa::IoSettings io = io_with_timeout(kShortTimeoutMs);
  ASSERT_EQ(write(*link, "first?\n", io), VI_SUCCESS);
  std::string reply;
  EXPECT_EQ(read(*link, reply, 256, io), VI_ERROR_TMO);
  // Overlapped replies carry no id of ours: the one given up on would be
  // the next answer, unless the device is cleared before the next write.
  ASSERT_EQ(write(*link, "second?\n", io), VI_SUCCESS);
  EXPECT_EQ(server.received(hislip::kAsyncDeviceClear).size(), 2u);
  EXPECT_EQ(read(*link, reply, 256, io), VI_SUCCESS);
  EXPECT_EQ(reply, "reply\n");
  // A reply read whole needs no clear.
  ASSERT_EQ(write(*link, "third?\n", io), VI_SUCCESS);
  EXPECT_EQ(read(*link, reply, 256, io), VI_SUCCESS);
  EXPECT_EQ(reply, "reply\n");
  EXPECT_EQ(server.received(hislip::kAsyncDeviceClear).size(), 2u);
}

TEST(HislipLink, DeviceClearStartsTheMessageIdsAgain) {
  ScriptedHislipServer server;
  std::unique_ptr<visa::Link> link;
  ASSERT_EQ(open(server.resource(), link), VI_SUCCESS);
  ASSERT_EQ(write(*link, "A?\n"), VI_SUCCESS);
  ASSERT_EQ(write(*link, "B?\n"), VI_SUCCESS);
  EXPECT_EQ(link->clear(visa::IoSettings()), VI_SUCCESS);
  ASSERT_EQ(sent_on(server, HislipChannelKind::kAsync, hislip::kAsyncDeviceClear).size(), 1u);
  ASSERT_EQ(sent_on(server, HislipChannelKind::kSync, hislip::kDeviceClearComplete).size(), 1u);
  // The reply to B? was dropped by the clear.
  ASSERT_EQ(write(*link, "C?\n"), VI_SUCCESS);
  std::string reply;
  EXPECT_EQ(read(*link, reply), VI_SUCCESS);
  EXPECT_EQ(reply, "C?\n");
  const std::vector<Message> data = server.received(hislip::kDataEnd);
  ASSERT_EQ(data.size(), 3u);
  EXPECT_EQ(data[1].parameter, kSecond);
  EXPECT_EQ(data[2].parameter, kFirst);
}

TEST(HislipLink, StatusByteNamesTheLastMessageAndPassesOverLateAnswers) {
  int queries = 0;
  ScriptedHislipServer server([&queries](const Message& m, Channel& peer) {
    if (m.type != hislip::kAsyncStatusQuery) return false;
    // The first goes unanswered until the second comes.
    if (++queries == 2) peer.send(hislip::kAsyncStatusResponse, 0x01, 0);
    if (queries >= 2) peer.send(hislip::kAsyncStatusResponse, 0x42, 0);
    return true;
  });
  std::unique_ptr<visa::Link> link;
  ASSERT_EQ(open(server.resource(), link), VI_SUCCESS);
  uint8_t status_byte = 0;
  const visa::IoSettings io = io_with_timeout(kShortTimeoutMs);
  EXPECT_EQ(link->read_status_byte(io, status_byte), VI_ERROR_TMO);
  ASSERT_EQ(write(*link, "Q?\n"), VI_SUCCESS);
  std::string reply;
  ASSERT_EQ(read(*link, reply), VI_SUCCESS);
  EXPECT_EQ(link->read_status_byte(io, status_byte), VI_SUCCESS);
  EXPECT_EQ(status_byte, 0x42);
  const std::vector<Message> sent = server.received(hislip::kAsyncStatusQuery);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].parameter, hislip::kMessageIdBeforeFirst);
  EXPECT_EQ(sent[0].control, 0);
  EXPECT_EQ(sent[1].parameter, kFirst);
  EXPECT_EQ(sent[1].control, hislip::kRmtDelivered);
}

TEST(HislipLink, NothingListeningFailsAtOnceASilentServerAtTheOpenDeadline) {
  const uint16_t closed_port = visa_test::closed_tcp_port();
  std::unique_ptr<visa::Link> link;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(open("TCPIP::127.0.0.1::hislip0," + std::to_string(closed_port) + "::INSTR", link),
            VI_ERROR_RSRC_NFOUND);
  EXPECT_LT(since(start), kSlack);

  ScriptedHislipServer silent([](const Message&, Channel&) { return true; });
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(open(silent.resource(), link), VI_ERROR_TMO);
  EXPECT_GE(since(start), visa::kOpenDeadline - Millis(50));
  EXPECT_LT(since(start), visa::kOpenDeadline + kSlack);
}

// Service requests while enabled: AsyncServiceRequest between operations is
// passed on at once by the link's watcher; one met by an operation on the
// channel is passed on once the operation is done, never on its thread;
// none raised while disabled is passed on later.
TEST(HislipLink, ServiceRequestsComeBetweenOperationsAndDuringThem) {
  std::atomic<bool> request_first{false};
  ScriptedHislipServer server([&request_first](const Message& m, Channel& peer) {
    if (m.type != hislip::kAsyncStatusQuery || !request_first) return false;
    peer.send(hislip::kAsyncServiceRequest, 0x50, 0);
    peer.send(hislip::kAsyncStatusResponse, 0x10, 0);
    return true;
  });
  const std::vector<uint8_t> request = hislip::encode(hislip::kAsyncServiceRequest, 0x50, 0);
  std::unique_ptr<visa::Link> link;
  ASSERT_EQ(open(server.resource(), link), VI_SUCCESS);
  const visa::IoSettings io;
  // Raised while none were enabled: left on the channel, never passed on.
  ASSERT_TRUE(server.send_async(request));
  ASSERT_TRUE(eventually([&] {
    uint8_t status_byte = 0;
    return link->read_status_byte(io, status_byte) == VI_SUCCESS;
  }));
  ASSERT_TRUE(server.send_async(request));
  ASSERT_EQ(write(*link, "*CLS\n"), VI_SUCCESS);
  visa_test::RecordingListener listener;
  ASSERT_EQ(link->enable_service_requests(listener, io), VI_SUCCESS);
  EXPECT_FALSE(listener.wait_for_call(0, std::chrono::milliseconds(300)));

  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(server.send_async(request));
  const auto call = listener.wait_for_call(0, std::chrono::seconds(2));
  ASSERT_TRUE(call);
  EXPECT_LE(*call - sent, visa_test::kPromptly);

  request_first = true;
  uint8_t status_byte = 0;
  ASSERT_EQ(link->read_status_byte(io, status_byte), VI_SUCCESS);
  EXPECT_EQ(status_byte, 0x10);
  EXPECT_TRUE(listener.wait_for_call(1, std::chrono::seconds(2)));
  EXPECT_FALSE(listener.called_on(std::this_thread::get_id()));
  EXPECT_EQ(link->close(), VI_SUCCESS);
}

// What comes on the asynchronous channel unasked while the watcher reads
// it: answered with Error as the protocol says, never holding an operation
// up beyond the watcher's slice; a broken header or a FatalError ends the
// session, which the next operation finds.
TEST(HislipLink, WatcherAnswersWhatComesUnaskedAndEndsWithTheChannel) {
  ScriptedHislipServer server;
  std::unique_ptr<visa::Link> link;
  ASSERT_EQ(open(server.resource(), link), VI_SUCCESS);
  const visa::IoSettings io = io_with_timeout(kShortTimeoutMs);
  visa_test::RecordingListener listener;
  ASSERT_EQ(link->enable_service_requests(listener, io), VI_SUCCESS);
  std::vector<uint8_t> unasked;
  constexpr int kUnasked = 2000;
  for (int i = 0; i < kUnasked; ++i) {
    const std::vector<uint8_t> vendor = hislip::encode(hislip::kFirstVendorSpecific, 0, i);
    unasked.insert(unasked.end(), vendor.begin(), vendor.end());
  }
  ASSERT_TRUE(server.send_async(unasked));
  // The watcher answers each; an operation on the channel waits for a
  // slice at most, then gets its turn.
  for (int i = 0; i < 5; ++i) {
    const auto started = std::chrono::steady_clock::now();
    uint8_t status_byte = 0;
    EXPECT_EQ(link->read_status_byte(io, status_byte), VI_SUCCESS);
    EXPECT_LT(since(started), Millis(kShortTimeoutMs) + kSlack);
  }
  EXPECT_TRUE(eventually([&] {
    return server.received(hislip::kError).size() == static_cast<size_t>(kUnasked);
  }));
  EXPECT_EQ(listener.calls(), 0u);

  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
  } endings[] = {
      {"broken header", {'X', 'X', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"FatalError", hislip::encode(hislip::kFatalError, hislip::kFatalUnidentified, 0)},
  };
  for (const auto& ending : endings) {
    SCOPED_TRACE(ending.name);
    std::unique_ptr<visa::Link> ended;
    ASSERT_EQ(open(server.resource(), ended), VI_SUCCESS);
    ASSERT_EQ(ended->enable_service_requests(listener, io), VI_SUCCESS);
    ASSERT_TRUE(server.send_async(ending.bytes));
    EXPECT_TRUE(eventually([&] { return write(*ended, "*CLS\n") == VI_ERROR_CONN_LOST; }));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(ended->close(), VI_SUCCESS);
    EXPECT_LT(since(started), kSlack);
  }
  EXPECT_EQ(link->close(), VI_SUCCESS);
}

}  // namespace
