// The VXI-11 interrupt channel against a scripted instrument that calls
// back as the test says: what the link asks of the device (create_intr_chan
// with our address and port, device_enable_srq with our handle, then
// destroy_intr_chan before destroy_link), and what our server takes: only
// calls from the instrument's host carrying our handle, malformed calls
// passed over, floods of connections and calls bounded, devices that never
// call back or do so after the session closed, devices that refuse or
// ignore the channel.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hostile_vxi11_server.h"
#include "link_io.h"
#include "proto/vxi11.h"
#include "recording_listener.h"
#include "test_sockets.h"
#include "test_timing.h"
#include "visa/links/resource_name.h"
#include "visa/links/vxi11/interrupt_server.h"
#include "visa/links/vxi11/vxi11_link.h"

namespace {

using namespace std::chrono_literals;
using visa_test::Call;
using visa_test::HostileVxi11Server;
using visa_test::Peer;
using visa_test::RecordingListener;

constexpr char kInstrumentHost[] = "127.0.0.1";
// Another host on the loopback: every 127/8 address is this machine's.
constexpr char kOtherHost[] = "127.0.0.2";
constexpr uint32_t kLoopback = 0x7F000001;
constexpr auto kQuietSpell = 300ms;

// A device_intr_srq call as an instrument frames it.
std::vector<uint8_t> intr_srq_record(const std::string& handle, uint32_t xid = 1,
                                     uint32_t program = vxi11::kInterruptProgram,
                                     uint32_t version = vxi11::kVersion,
                                     uint32_t procedure = vxi11::kProcDeviceIntrSrq) {
  return oncrpc::frame_record(oncrpc::encode_call(xid, program, version, procedure,
                                                  vxi11::encode_device_intr_srq(handle)));
}

// A TCP connection to our interrupt server from a chosen source address.
class Caller {
 public:
  Caller(const std::string& from, uint16_t port) {
    sockaddr_storage source{};
    sockaddr_storage target{};
    socklen_t source_length = 0;
    socklen_t target_length = 0;
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || !testnet::MakeAddress(from, 0, source, source_length) ||
        !testnet::MakeAddress(kInstrumentHost, port, target, target_length) ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&source), source_length) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&target), target_length) != 0) {
      close();
    }
  }
  ~Caller() { close(); }
  Caller(const Caller&) = delete;
  Caller& operator=(const Caller&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send(const std::vector<uint8_t>& bytes) { return fd_ >= 0 && testnet::SendAll(fd_, bytes); }
  // Whether the server closed the connection, by `until`.
  bool closed_by_peer(std::chrono::milliseconds within = 2000ms) {
    if (fd_ < 0) return true;
    const auto until = testnet::Clock::now() + within;
    uint8_t byte = 0;
    while (testnet::WaitReadable(fd_, until)) {
      const ssize_t n = ::recv(fd_, &byte, 1, 0);
      if (n <= 0) return true;
    }
    return false;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// What the device was asked, and how it answers the interrupt channel's calls.
struct InterruptDevice {
  enum class CreateAnswer { kAccept, kRefuse, kSilent };
  CreateAnswer create_answer = CreateAnswer::kAccept;
  int32_t enable_error = vxi11::kErrNone;

  std::mutex mutex;
  vxi11::CreateIntrChanArgs channel;
  bool channel_created = false;
  std::string handle;
  std::vector<bool> enables;
  // The core channel procedures in the order they came.
  std::vector<uint32_t> procedures;
};

class Vxi11InterruptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    device_.set_hook([this](const Call& call, Peer& peer) { return answer(call, peer); });
  }

  bool answer(const Call& call, Peer& peer) {
    std::lock_guard<std::mutex> lock(interrupt_.mutex);
    interrupt_.procedures.push_back(call.header.procedure);
    switch (call.header.procedure) {
      case vxi11::kProcCreateIntrChan:
        if (interrupt_.create_answer == InterruptDevice::CreateAnswer::kSilent) return true;
        vxi11::decode_create_intr_chan_args(call.args.data(), call.args.size(),
                                            interrupt_.channel);
        interrupt_.channel_created =
            interrupt_.create_answer == InterruptDevice::CreateAnswer::kAccept;
        peer.reply(call.header.xid, visa_test::error_results(
                                        interrupt_.channel_created
                                            ? vxi11::kErrNone
                                            : vxi11::kErrOperationNotSupported));
        return true;
      case vxi11::kProcDeviceEnableSrq: {
        vxi11::DeviceEnableSrqArgs args;
        vxi11::decode_device_enable_srq_args(call.args.data(), call.args.size(), args);
        interrupt_.handle = args.handle;
        interrupt_.enables.push_back(args.enable);
        peer.reply(call.header.xid, visa_test::error_results(interrupt_.enable_error));
        return true;
      }
      case vxi11::kProcDestroyIntrChan:
        peer.reply(call.header.xid, visa_test::error_results(vxi11::kErrNone));
        return true;
      default:
        return false;
    }
  }

  std::unique_ptr<visa::Link> open() {
    visa::ResourceName name;
    EXPECT_EQ(visa::parse_resource_name(device_.resource(), name), visa::ParseResult::kOk);
    std::unique_ptr<visa::Link> link;
    EXPECT_EQ(visa::Vxi11Link::open(name, visa::LinkOptions(), link), VI_SUCCESS);
    return link;
  }
  // Opens and enables, the device accepting; the port and handle as given.
  std::unique_ptr<visa::Link> open_enabled(RecordingListener& listener) {
    std::unique_ptr<visa::Link> link = open();
    if (!link) return link;
    EXPECT_EQ(link->enable_service_requests(listener, io_), VI_SUCCESS);
    std::lock_guard<std::mutex> lock(interrupt_.mutex);
    port_ = interrupt_.channel.host_port;
    handle_ = interrupt_.handle;
    return link;
  }

  InterruptDevice interrupt_;
  HostileVxi11Server device_;
  visa::IoSettings io_;
  uint16_t port_ = 0;
  std::string handle_;
};

TEST_F(Vxi11InterruptTest, TheDeviceLearnsOurServerAndHandleAndForgetsThemInOrder) {
  RecordingListener listener;
  std::unique_ptr<visa::Link> link = open_enabled(listener);
  ASSERT_TRUE(link);
  {
    std::lock_guard<std::mutex> lock(interrupt_.mutex);
    // Our end of the core channel, a port of our own, the interrupt program.
    EXPECT_EQ(interrupt_.channel.host_address, kLoopback);
    EXPECT_EQ(interrupt_.channel.host_port,
              static_cast<visa::Vxi11Link&>(*link).interrupt_port());
    EXPECT_EQ(interrupt_.channel.program, vxi11::kInterruptProgram);
    EXPECT_EQ(interrupt_.channel.version, vxi11::kVersion);
    EXPECT_EQ(interrupt_.channel.family, vxi11::kAddrTcp);
    EXPECT_EQ(interrupt_.handle.size(), visa::kSrqHandleSize);
  }
  Caller instrument(kInstrumentHost, port_);
  ASSERT_TRUE(instrument.send(intr_srq_record(handle_)));
  ASSERT_TRUE(listener.wait_for_call(0, 2000ms));

  // Enabled again (another listener), disabled, enabled: one channel, the
  // same handle; device_enable_srq each time.
  RecordingListener second;
  EXPECT_EQ(link->enable_service_requests(second, io_), VI_SUCCESS);
  EXPECT_EQ(link->disable_service_requests(io_), VI_SUCCESS);
  ASSERT_TRUE(instrument.send(intr_srq_record(handle_, 2)));
  EXPECT_FALSE(second.wait_for_call(0, kQuietSpell)) << "disabled";
  EXPECT_EQ(link->enable_service_requests(second, io_), VI_SUCCESS);
  ASSERT_TRUE(instrument.send(intr_srq_record(handle_, 3)));
  EXPECT_TRUE(second.wait_for_call(0, 2000ms));
  EXPECT_EQ(link->close(), VI_SUCCESS);
  EXPECT_EQ(listener.calls(), 1u);

  std::lock_guard<std::mutex> lock(interrupt_.mutex);
  EXPECT_EQ(interrupt_.handle, handle_);
  EXPECT_EQ(interrupt_.enables, (std::vector<bool>{true, true, false, true}));
  const std::vector<uint32_t> expected = {
      vxi11::kProcCreateLink,       vxi11::kProcCreateIntrChan,   vxi11::kProcDeviceEnableSrq,
      vxi11::kProcDeviceEnableSrq,  vxi11::kProcDeviceEnableSrq,  vxi11::kProcDeviceEnableSrq,
      vxi11::kProcDestroyIntrChan,  vxi11::kProcDestroyLink};
  EXPECT_EQ(interrupt_.procedures, expected);
}

TEST_F(Vxi11InterruptTest, OnlyTheInstrumentsHostWithOurHandleIsHeard) {
  RecordingListener listener;
  std::unique_ptr<visa::Link> link = open_enabled(listener);
  ASSERT_TRUE(link);
  struct Case {
    const char* name;
    const char* from;
    std::string handle;
    bool heard;
  };
  std::string longer = handle_ + "x";
  std::string altered = handle_;
  altered[0] = static_cast<char>(altered[0] ^ 1);
  const Case cases[] = {
      {"another host, our handle", kOtherHost, handle_, false},
      {"the instrument, another handle", kInstrumentHost, altered, false},
      {"the instrument, our handle and more", kInstrumentHost, longer, false},
      {"the instrument, no handle", kInstrumentHost, "", false},
      {"the instrument, our handle", kInstrumentHost, handle_, true},
  };
  size_t heard = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Caller caller(c.from, port_);
    ASSERT_TRUE(caller.connected());
    caller.send(intr_srq_record(c.handle));
    if (c.heard) {
      EXPECT_TRUE(listener.wait_for_call(heard++, 2000ms));
    } else {
      EXPECT_FALSE(listener.wait_for_call(heard, kQuietSpell));
    }
    // Another host is turned away unheard.
    if (std::string(c.from) == kOtherHost) {
      EXPECT_TRUE(caller.closed_by_peer());
    }
  }
  EXPECT_EQ(link->close(), VI_SUCCESS);
}

TEST_F(Vxi11InterruptTest, MalformedCallsArePassedOverAndTheStreamGoesOn) {
  RecordingListener listener;
  std::unique_ptr<visa::Link> link = open_enabled(listener);
  ASSERT_TRUE(link);
  const auto word = [](oncrpc::XdrWriter& out, uint32_t value) { out.put_u32(value); };
  // Records that are no device_intr_srq call of ours, however close.
  std::vector<std::pair<const char*, std::vector<uint8_t>>> records = {
      {"a reply", oncrpc::frame_record(oncrpc::encode_success_reply(
                      1, vxi11::encode_device_intr_srq(handle_)))},
      {"the core program", intr_srq_record(handle_, 1, vxi11::kCoreProgram)},
      {"version 2", intr_srq_record(handle_, 1, vxi11::kInterruptProgram, 2)},
      {"the null procedure", intr_srq_record(handle_, 1, vxi11::kInterruptProgram,
                                             vxi11::kVersion, oncrpc::kProcNull)},
      {"an empty record", oncrpc::frame_record({})},
  };
  {
    oncrpc::XdrWriter header;
    oncrpc::put_call_header(header, 1, vxi11::kInterruptProgram, vxi11::kVersion,
                            vxi11::kProcDeviceIntrSrq);
    oncrpc::XdrWriter past_end = header;
    word(past_end, 1000);  // a handle of 1000 bytes, four of them there
    word(past_end, 0);
    records.push_back({"a handle past the end", oncrpc::frame_record(past_end.bytes())});
    oncrpc::XdrWriter truncated;
    word(truncated, 1);
    word(truncated, oncrpc::kCall);
    records.push_back({"a truncated header", oncrpc::frame_record(truncated.bytes())});
    oncrpc::XdrWriter rpc_three;
    word(rpc_three, 1);
    word(rpc_three, oncrpc::kCall);
    word(rpc_three, 3);
    // From the program on, as a good call has it.
    const std::vector<uint8_t> good = oncrpc::encode_call(
        1, vxi11::kInterruptProgram, vxi11::kVersion, vxi11::kProcDeviceIntrSrq,
        vxi11::encode_device_intr_srq(handle_));
    constexpr size_t kProgramAt = 12;
    rpc_three.bytes().insert(rpc_three.bytes().end(), good.begin() + kProgramAt, good.end());
    records.push_back({"RPC version 3", oncrpc::frame_record(rpc_three.bytes())});
  }
  Caller instrument(kInstrumentHost, port_);
  for (const auto& record : records) {
    SCOPED_TRACE(record.first);
    ASSERT_TRUE(instrument.send(record.second));
  }
  EXPECT_FALSE(listener.wait_for_call(0, kQuietSpell));
  // The stream is still followed: the next good call counts.
  ASSERT_TRUE(instrument.send(intr_srq_record(handle_, 2)));
  EXPECT_TRUE(listener.wait_for_call(0, 2000ms));

  // A record longer than any device sends ends the connection; the next
  // connection is heard.
  const std::vector<uint8_t> endless = {0x7F, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
  ASSERT_TRUE(instrument.send(endless));
  EXPECT_TRUE(instrument.closed_by_peer());
  Caller again(kInstrumentHost, port_);
  ASSERT_TRUE(again.send(intr_srq_record(handle_, 3)));
  EXPECT_TRUE(listener.wait_for_call(1, 2000ms));
  EXPECT_EQ(link->close(), VI_SUCCESS);
}

TEST_F(Vxi11InterruptTest, FloodsHoldNeitherTheSessionNorItsClose) {
  RecordingListener listener;
  std::unique_ptr<visa::Link> link = open_enabled(listener);
  ASSERT_TRUE(link);
  // More connections than are served: the rest are closed as they come.
  std::vector<std::unique_ptr<Caller>> callers;
  for (int i = 0; i < 20; ++i) {
    callers.push_back(std::make_unique<Caller>(kInstrumentHost, port_));
  }
  size_t refused = 0;
  for (auto& caller : callers) refused += caller->closed_by_peer(200ms) ? 1 : 0;
  EXPECT_EQ(refused, callers.size() - visa::InterruptServer::kMaxConnections);

  // The served ones stream calls without end, good ones and garbage.
  std::atomic<bool> flooding{true};
  std::atomic<size_t> sent{0};
  std::vector<std::thread> floods;
  std::vector<uint8_t> good;
  for (int i = 0; i < 64; ++i) {
    const std::vector<uint8_t> record = intr_srq_record(handle_, static_cast<uint32_t>(i));
    good.insert(good.end(), record.begin(), record.end());
  }
  const std::vector<uint8_t> junk = intr_srq_record("not ours");
  for (auto& caller : callers) {
    if (caller->closed_by_peer(0ms)) continue;
    const std::vector<uint8_t>* bytes = floods.size() % 2 == 0 ? &good : &junk;
    floods.emplace_back([&flooding, &sent, bytes, raw = caller.get()] {
      while (flooding && raw->send(*bytes)) ++sent;
    });
  }
  ASSERT_FALSE(floods.empty());
  // The session's own I/O goes on meanwhile, at its usual pace.
  for (int i = 0; i < 20; ++i) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(visa_test::query(*link, "*IDN?\n"), "*IDN?\n");
    EXPECT_LT(visa_test::since(started), 1000ms);
  }
  ASSERT_TRUE(listener.wait_for_call(0, 2000ms));
  // Closed while the flood goes on: within the close bound and the
  // server's stop check; nothing passed on after.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(link->close(), VI_SUCCESS);
  EXPECT_LT(visa_test::since(started),
            visa::kCloseDeadline + visa::InterruptServer::kStopCheck + visa_test::kSlack);
  const size_t calls = listener.calls();
  flooding = false;
  for (std::thread& flood : floods) flood.join();
  EXPECT_GT(sent.load(), 0u);
  EXPECT_FALSE(listener.wait_for_call(calls, kQuietSpell));
  link.reset();
}

// The device's side of enabling: it refuses the channel, never answers,
// refuses the link's enable; or accepts and never calls back. Each ends in
// bounded time with the status it deserves, and closing is bounded too.
TEST_F(Vxi11InterruptTest, DevicesThatRefuseOrIgnoreTheChannel) {
  struct Case {
    const char* name;
    InterruptDevice::CreateAnswer create;
    int32_t enable_error;
    ViStatus expected;
  };
  const Case cases[] = {
      {"channel refused", InterruptDevice::CreateAnswer::kRefuse, vxi11::kErrNone,
       VI_ERROR_NSUP_OPER},
      {"channel never answered", InterruptDevice::CreateAnswer::kSilent, vxi11::kErrNone,
       VI_ERROR_TMO},
      {"enable refused", InterruptDevice::CreateAnswer::kAccept, vxi11::kErrInvalidLink,
       VI_ERROR_CONN_LOST},
      {"never calls back", InterruptDevice::CreateAnswer::kAccept, vxi11::kErrNone, VI_SUCCESS},
  };
  io_.timeout_ms = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(interrupt_.mutex);
      interrupt_.create_answer = c.create;
      interrupt_.enable_error = c.enable_error;
    }
    std::unique_ptr<visa::Link> link = open();
    ASSERT_TRUE(link);
    RecordingListener listener;
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(link->enable_service_requests(listener, io_), c.expected);
    EXPECT_LT(visa_test::since(started),
              visa_test::Millis(io_.timeout_ms) + visa_test::kLanMargin + visa_test::kSlack);
    EXPECT_FALSE(listener.wait_for_call(0, kQuietSpell));
    started = std::chrono::steady_clock::now();
    EXPECT_EQ(link->close(), VI_SUCCESS);
    EXPECT_LT(visa_test::since(started),
              visa::kCloseDeadline + visa::InterruptServer::kStopCheck + visa_test::kSlack);
  }
}

TEST_F(Vxi11InterruptTest, CallsAfterTheSessionClosedAreHarmless) {
  auto listener = std::make_unique<RecordingListener>();
  std::unique_ptr<visa::Link> link = open_enabled(*listener);
  ASSERT_TRUE(link);
  // The instrument's interrupt channel, made at create_intr_chan.
  Caller instrument(kInstrumentHost, port_);
  ASSERT_TRUE(instrument.send(intr_srq_record(handle_)));
  ASSERT_TRUE(listener->wait_for_call(0, 2000ms));
  EXPECT_EQ(link->close(), VI_SUCCESS);
  // The listener may go as soon as close returned.
  EXPECT_EQ(listener->calls(), 1u);
  listener.reset();
  // The old channel is gone, and nobody listens at the old port.
  EXPECT_TRUE(instrument.closed_by_peer());
  instrument.send(intr_srq_record(handle_, 2));
  Caller late(kInstrumentHost, port_);
  EXPECT_FALSE(late.connected() && late.send(intr_srq_record(handle_, 3)) &&
               !late.closed_by_peer());
  link.reset();
}

}  // namespace
