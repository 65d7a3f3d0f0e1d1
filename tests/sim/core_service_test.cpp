// The core channel's decisions, record in, outcome out: links, the input
// buffer shared by all links, read reasons and when each read is answered.
#include "sim/core_service.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rpc_calls.h"

namespace sim {
namespace {

using simtest::CallBuilder;
using Kind = CallOutcome::Kind;

class RecordingLog : public MessageLog {
 public:
  void append(std::string_view message) override { lines.emplace_back(message); }
  std::vector<std::string> lines;
};

class Core {
 public:
  explicit Core(CoreConfig config = {})
      : instrument_(InstrumentConfig{}), core_(instrument_, config, &log_) {}

  CallOutcome call(const std::vector<uint8_t>& record, uint64_t connection = 1) {
    return core_.handle_call(connection, record);
  }
  // The reply sent at once; empty when the outcome is anything else.
  std::vector<uint8_t> reply(const std::vector<uint8_t>& record, uint64_t connection = 1) {
    CallOutcome outcome = call(record, connection);
    return outcome.kind == Kind::kReply ? outcome.reply : std::vector<uint8_t>{};
  }
  uint32_t link(uint64_t connection = 1) {
    const auto created =
        simtest::parse_link_reply(reply(simtest::create_link_call(xid()), connection));
    return created ? created->link : 0;
  }
  int32_t write(uint32_t link, std::string_view data, uint32_t flags = vxi11::kFlagEnd) {
    const auto written =
        simtest::parse_write_reply(reply(simtest::write_call(xid(), link, data, flags)));
    return written ? written->error : -1;
  }
  uint32_t xid() { return ++xid_; }

  Instrument& instrument() { return instrument_; }
  CoreService& service() { return core_; }
  RecordingLog& log() { return log_; }

 private:
  Instrument instrument_;
  RecordingLog log_;
  CoreService core_;
  uint32_t xid_ = 100;
};

TEST(CoreLinks, CreateLinkAnnouncesMaxRecvSizeAndDistinctIds) {
  CoreConfig config;
  config.max_recv_size = 512;
  Core core(config);
  const auto first = simtest::parse_link_reply(core.reply(simtest::create_link_call(1, "inst0")));
  const auto second =
      simtest::parse_link_reply(core.reply(simtest::create_link_call(2, "gpib0,7"), 2));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->error, vxi11::kErrNone);
  EXPECT_EQ(first->max_recv_size, 512u);
  EXPECT_EQ(first->abort_port, 0u);
  EXPECT_NE(first->link, second->link);
}

TEST(CoreLinks, EveryLinkCallChecksTheLink) {
  Core core;
  const uint32_t link = core.link();
  const uint32_t unknown = link + 100;
  struct Case {
    const char* name;
    std::vector<uint8_t> (*call)(uint32_t link);
    int32_t on_valid_link;
  };
  const Case cases[] = {
      {"trigger", [](uint32_t l) { return simtest::generic_call(1, vxi11::kProcDeviceTrigger, l); },
       vxi11::kErrNone},
      {"remote", [](uint32_t l) { return simtest::generic_call(1, vxi11::kProcDeviceRemote, l); },
       vxi11::kErrNone},
      {"local", [](uint32_t l) { return simtest::generic_call(1, vxi11::kProcDeviceLocal, l); },
       vxi11::kErrNone},
      {"clear", [](uint32_t l) { return simtest::generic_call(1, vxi11::kProcDeviceClear, l); },
       vxi11::kErrNone},
      {"lock",
       [](uint32_t l) {
         return CallBuilder(1, vxi11::kProcDeviceLock).word(l).word(0).word(0).bytes();
       },
       vxi11::kErrNone},
      {"unlock",
       [](uint32_t l) { return CallBuilder(1, vxi11::kProcDeviceUnlock).word(l).bytes(); },
       vxi11::kErrNone},
      {"enable_srq",
       [](uint32_t l) {
         return CallBuilder(1, vxi11::kProcDeviceEnableSrq)
             .word(l)
             .word(1)
             .opaque("handle")
             .bytes();
       },
       vxi11::kErrNone},
      {"docmd",
       [](uint32_t l) {
         return CallBuilder(1, vxi11::kProcDeviceDocmd)
             .word(l)
             .word(0)
             .word(1000)
             .word(0)
             .word(0x20000)
             .word(0)
             .word(0)
             .opaque("")
             .bytes();
       },
       vxi11::kErrOperationNotSupported},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(simtest::parse_error_reply(core.reply(c.call(link))), c.on_valid_link);
    EXPECT_EQ(simtest::parse_error_reply(core.reply(c.call(unknown))), vxi11::kErrInvalidLink);
  }
  const auto write =
      simtest::parse_write_reply(core.reply(simtest::write_call(2, unknown, "*IDN?")));
  ASSERT_TRUE(write);
  EXPECT_EQ(write->error, vxi11::kErrInvalidLink);
  EXPECT_EQ(write->size, 0u);
  const auto read = simtest::parse_read_reply(core.reply(simtest::read_call(3, unknown, 100)));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->error, vxi11::kErrInvalidLink);
  const auto stb = simtest::parse_stb_reply(
      core.reply(simtest::generic_call(4, vxi11::kProcDeviceReadStb, unknown)));
  ASSERT_TRUE(stb);
  EXPECT_EQ(stb->error, vxi11::kErrInvalidLink);
  EXPECT_TRUE(core.instrument().error_queue().empty()) << "nothing reached the instrument";
}

TEST(CoreLinks, DestroyedOrOrphanedLinksAreInvalid) {
  Core core;
  const uint32_t destroyed = core.link(1);
  const uint32_t orphaned = core.link(2);
  const uint32_t kept = core.link(3);
  EXPECT_EQ(simtest::parse_error_reply(core.reply(simtest::destroy_link_call(1, destroyed))),
            vxi11::kErrNone);
  EXPECT_EQ(simtest::parse_error_reply(core.reply(simtest::destroy_link_call(2, destroyed))),
            vxi11::kErrInvalidLink);
  core.service().connection_closed(2);
  EXPECT_EQ(core.write(destroyed, "*CLS"), vxi11::kErrInvalidLink);
  EXPECT_EQ(core.write(orphaned, "*CLS"), vxi11::kErrInvalidLink);
  EXPECT_EQ(core.write(kept, "*CLS"), vxi11::kErrNone);
  EXPECT_EQ(core.service().link_count(), 1u);
}

TEST(CoreRpc, CallsOutsideTheCoreProgramAreRefused) {
  Core core;
  struct Case {
    const char* name;
    std::vector<uint8_t> call;
    bool accepted;
    uint32_t status;
  };
  oncrpc::XdrWriter rpc_version_3;
  for (uint32_t word : {9u, uint32_t{oncrpc::kCall}, 3u, vxi11::kCoreProgram, vxi11::kVersion,
                        vxi11::kProcCreateLink, 0u, 0u, 0u, 0u}) {
    rpc_version_3.put_u32(word);
  }
  const Case cases[] = {
      {"null procedure", CallBuilder(1, 0).bytes(), true, oncrpc::kSuccess},
      {"abort program", CallBuilder(2, 1, vxi11::kAbortProgram).bytes(), true,
       oncrpc::kProgUnavail},
      {"version 2", CallBuilder(3, vxi11::kProcCreateLink, vxi11::kCoreProgram, 2).bytes(), true,
       oncrpc::kProgMismatch},
      {"unknown procedure", CallBuilder(4, 99).bytes(), true, oncrpc::kProcUnavail},
      {"docmd's neighbour 21", CallBuilder(5, 21).bytes(), true, oncrpc::kProcUnavail},
      {"truncated arguments", CallBuilder(6, vxi11::kProcCreateLink).word(1).bytes(), true,
       oncrpc::kGarbageArgs},
      {"bool out of range",
       CallBuilder(7, vxi11::kProcCreateLink).word(1).word(2).word(0).opaque("x").bytes(), true,
       oncrpc::kGarbageArgs},
      {"rpc version 3", rpc_version_3.bytes(), false, oncrpc::kRpcMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = simtest::parse_reply(core.reply(c.call));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header.accepted, c.accepted);
    EXPECT_EQ(reply->header.status, c.status);
    const bool names_versions =
        c.accepted ? c.status == oncrpc::kProgMismatch : c.status == oncrpc::kRpcMismatch;
    if (names_versions) {
      oncrpc::XdrReader range(reply->results);
      uint32_t low = 0;
      uint32_t high = 0;
      ASSERT_TRUE(range.get_u32(low) && range.get_u32(high));
      const uint32_t expected = c.accepted ? vxi11::kVersion : oncrpc::kRpcVersion;
      EXPECT_EQ(low, expected);
      EXPECT_EQ(high, expected);
    }
  }
}

TEST(CoreRpc, UndecodableRecordsEndTheConnection) {
  Core core;
  oncrpc::XdrWriter reply_instead_of_call;
  oncrpc::put_accepted_reply(reply_instead_of_call, 1, oncrpc::kSuccess);
  std::vector<uint8_t> huge_credentials = CallBuilder(2, 0).bytes();
  huge_credentials[7 * 4] = 0x7F;  // credential body length far past the record
  const std::vector<std::vector<uint8_t>> records = {
      {}, {0, 0, 0, 1}, reply_instead_of_call.bytes(), huge_credentials};
  for (const auto& record : records) {
    EXPECT_EQ(core.call(record).kind, Kind::kCloseConnection);
  }
}

TEST(CoreMessages, WritesWithoutEndGatherIntoOneMessageAcrossLinks) {
  Core core;
  const uint32_t first = core.link(1);
  const uint32_t second = core.link(2);
  const auto partial =
      simtest::parse_write_reply(core.reply(simtest::write_call(1, first, "*ID", 0)));
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->size, 3u);
  EXPECT_TRUE(core.log().lines.empty());
  EXPECT_EQ(core.write(second, "N?"), vxi11::kErrNone);
  EXPECT_EQ(core.log().lines, std::vector<std::string>{"*IDN?"});
  EXPECT_TRUE(core.instrument().has_response());
}

TEST(CoreMessages, DeviceClearDropsPartialInputAndPendingOutput) {
  Core core;
  const uint32_t link = core.link();
  core.write(link, "*IDN?");
  core.write(link, "BOG", 0);
  EXPECT_EQ(simtest::parse_error_reply(
                core.reply(simtest::generic_call(1, vxi11::kProcDeviceClear, link))),
            vxi11::kErrNone);
  EXPECT_FALSE(core.instrument().has_response());
  core.write(link, "*OPC?");
  EXPECT_EQ(core.log().lines, (std::vector<std::string>{"*IDN?", "*OPC?"}));
  EXPECT_TRUE(core.instrument().error_queue().empty());
}

TEST(CoreMessages, OverlongMessageIsDiscardedUpToItsEnd) {
  CoreConfig config;
  config.max_recv_size = CoreService::kMaxMessageSize;
  Core core(config);
  const uint32_t link = core.link();
  EXPECT_EQ(core.write(link, std::string(CoreService::kMaxMessageSize, 'A'), 0), vxi11::kErrNone);
  EXPECT_EQ(core.write(link, "B", 0), vxi11::kErrNone);
  EXPECT_EQ(core.write(link, "*IDN?"), vxi11::kErrNone);  // still the overlong message
  EXPECT_FALSE(core.instrument().has_response());
  EXPECT_EQ(core.instrument().error_queue().front().code, -223);
  core.write(link, "*OPC?");
  EXPECT_EQ(core.log().lines, std::vector<std::string>{"*OPC?"});
  EXPECT_TRUE(core.instrument().has_response());
}

TEST(CoreMessages, DropAfterSwallowsExactlyTheNthMessage) {
  CoreConfig config;
  config.drop_after = 2;
  Core core(config);
  const uint32_t link = core.link();
  EXPECT_EQ(core.write(link, "*CLS"), vxi11::kErrNone);
  EXPECT_EQ(core.call(simtest::write_call(1, link, "*IDN?", 0)).kind, Kind::kReply);
  EXPECT_EQ(core.call(simtest::write_call(2, link, "\n")).kind, Kind::kCloseConnection);
  EXPECT_FALSE(core.instrument().has_response()) << "the dropped message was executed";
  EXPECT_EQ(core.write(link, "*OPC?"), vxi11::kErrNone);
  EXPECT_TRUE(core.instrument().has_response());
  EXPECT_EQ(core.log().lines, (std::vector<std::string>{"*CLS", "*IDN?\n", "*OPC?"}));
}

TEST(CoreRead, ReasonsFollowCountTerminatorAndEnd) {
  Core core;
  const uint32_t link = core.link();
  core.write(link, "*IDN?");  // Kelvane,PLQ-40,100042,2.1\n
  struct Step {
    uint32_t size;
    uint32_t flags;
    const char* data;
    int32_t reason;
  };
  const Step steps[] = {
      {4, 0, "Kelv", vxi11::kReasonRequestCount},
      {50, vxi11::kFlagTermCharSet, "ane,", vxi11::kReasonTermChar},
      {3, vxi11::kFlagTermCharSet, "PLQ", vxi11::kReasonRequestCount},
      {3, vxi11::kFlagTermCharSet, "-40", vxi11::kReasonRequestCount | vxi11::kReasonTermChar},
      {0, 0, "", vxi11::kReasonRequestCount},
      {14, 0, ",100042,2.1\n", vxi11::kReasonEnd},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.data);
    // term_char ',' for the first comma, then '0' so that "-40" stops on it.
    const uint8_t term_char = step.reason == vxi11::kReasonTermChar ? ',' : '0';
    const auto read = simtest::parse_read_reply(
        core.reply(simtest::read_call(core.xid(), link, step.size, 1000, step.flags, term_char)));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->error, vxi11::kErrNone);
    EXPECT_EQ(read->data, step.data);
    EXPECT_EQ(read->reason, step.reason);
  }
}

TEST(CoreRead, WhenEachReadIsAnswered) {
  struct Case {
    const char* name;
    uint32_t delay_ms;
    bool no_read_reply;
    bool queued;
    uint32_t io_timeout_ms;
    Kind kind;
    uint32_t answered_after_ms;
    int32_t error;
    bool response_left;
    std::vector<int> errors;
  };
  const Case cases[] = {
      {"queued", 0, false, true, 500, Kind::kReply, 0, vxi11::kErrNone, false, {}},
      {"nothing queued",
       0,
       false,
       false,
       300,
       Kind::kReplyLater,
       300,
       vxi11::kErrIoTimeout,
       false,
       {-420}},
      {"delay within timeout",
       200,
       false,
       true,
       1000,
       Kind::kReplyLater,
       200,
       vxi11::kErrNone,
       false,
       {}},
      {"delay past timeout",
       2000,
       false,
       true,
       500,
       Kind::kReplyLater,
       500,
       vxi11::kErrIoTimeout,
       true,
       {}},
      {"delay and nothing queued",
       200,
       false,
       false,
       700,
       Kind::kReplyLater,
       700,
       vxi11::kErrIoTimeout,
       false,
       {-420}},
      {"never answered", 0, true, true, 500, Kind::kNoReply, 0, 0, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CoreConfig config;
    config.read_delay_ms = c.delay_ms;
    config.no_read_reply = c.no_read_reply;
    Core core(config);
    const uint32_t link = core.link();
    if (c.queued) core.write(link, "*IDN?");
    CallOutcome outcome = core.call(simtest::read_call(9, link, 100, c.io_timeout_ms));
    ASSERT_EQ(outcome.kind, c.kind);
    std::vector<uint8_t> reply = outcome.reply;
    if (c.kind == Kind::kReplyLater) {
      EXPECT_EQ(outcome.delay_ms, c.answered_after_ms);
      reply = outcome.make_reply();
    }
    if (c.kind != Kind::kNoReply) {
      const auto read = simtest::parse_read_reply(reply);
      ASSERT_TRUE(read);
      EXPECT_EQ(read->error, c.error);
      EXPECT_EQ(read->data.empty(), c.error != vxi11::kErrNone);
    }
    EXPECT_EQ(core.instrument().has_response(), c.response_left);
    std::vector<int> codes;
    for (const ErrorEntry& entry : core.instrument().error_queue()) codes.push_back(entry.code);
    EXPECT_EQ(codes, c.errors);
  }
}

TEST(CoreRead, StatusByteComesFromTheInstrument) {
  Core core;
  const uint32_t link = core.link();
  core.write(link, "BOGUS");
  const auto stb = simtest::parse_stb_reply(
      core.reply(simtest::generic_call(1, vxi11::kProcDeviceReadStb, link)));
  ASSERT_TRUE(stb);
  EXPECT_EQ(stb->error, vxi11::kErrNone);
  EXPECT_EQ(stb->stb, 36u);
}

}  // namespace
}  // namespace sim
