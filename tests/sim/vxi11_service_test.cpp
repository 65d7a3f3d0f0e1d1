// The core channel's decisions, record in, outcome out: links and the
// connections they belong to, the device lock, the input buffer shared by
// all links, read reasons and when each read is answered.
#include "sim/vxi11_service.h"

#include <gtest/gtest.h>

#include <map>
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

class Vxi11 {
 public:
  explicit Vxi11(Vxi11Config config = {})
      : instrument_(InstrumentConfig{}), core_(instrument_, config, &log_) {}

  CallOutcome call(const std::vector<uint8_t>& record, uint64_t connection = 1) {
    return core_.handle_call(connection, record);
  }
  // The reply sent at once; empty when the outcome is anything else.
  std::vector<uint8_t> reply(const std::vector<uint8_t>& record, uint64_t connection = 1) {
    CallOutcome outcome = call(record, connection);
    return outcome.kind == Kind::kReply ? outcome.reply : std::vector<uint8_t>{};
  }
  // A new link on connection, 0 when refused.
  uint32_t link(uint64_t connection = 1, bool lock_device = false) {
    const auto created = simtest::parse_link_reply(
        reply(simtest::create_link_call(xid(), "inst0", lock_device), connection));
    if (!created || created->error != vxi11::kErrNone) return 0;
    owner_[created->link] = connection;
    return created->link;
  }
  // Writes go out on the connection that made the link.
  int32_t write(uint32_t link, std::string_view data, uint32_t flags = vxi11::kFlagEnd) {
    const auto written = simtest::parse_write_reply(
        reply(simtest::write_call(xid(), link, data, flags), owner(link)));
    return written ? written->error : -1;
  }
  // The Device_Error of a call answered at once, -1 for anything else.
  int32_t error(const std::vector<uint8_t>& record, uint64_t connection = 1) {
    return simtest::parse_error_reply(reply(record, connection)).value_or(-1);
  }
  uint64_t owner(uint32_t link) const {
    const auto found = owner_.find(link);
    return found == owner_.end() ? 1 : found->second;
  }
  uint32_t xid() { return ++xid_; }

  Instrument& instrument() { return instrument_; }
  Vxi11Service& service() { return core_; }
  RecordingLog& log() { return log_; }

 private:
  Instrument instrument_;
  RecordingLog log_;
  Vxi11Service core_;
  std::map<uint32_t, uint64_t> owner_;
  uint32_t xid_ = 100;
};

TEST(Vxi11Links, CreateLinkAnnouncesMaxRecvSizeAndDistinctIds) {
  Vxi11Config config;
  config.max_recv_size = 512;
  Vxi11 core(config);
  const auto first = simtest::parse_link_reply(core.reply(simtest::create_link_call(1, "inst0")));
  const auto second =
      simtest::parse_link_reply(core.reply(simtest::create_link_call(2, "INST0"), 2));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->error, vxi11::kErrNone);
  EXPECT_EQ(first->max_recv_size, 512u);
  EXPECT_EQ(first->abort_port, 0u);
  EXPECT_EQ(second->error, vxi11::kErrNone);
  EXPECT_NE(first->link, second->link);
}

TEST(Vxi11Links, OnlyTheInstrumentsOwnDeviceNameLinks) {
  const struct {
    const char* device;
    int32_t error;
  } cases[] = {
      {"inst0", vxi11::kErrNone},
      {"Inst0", vxi11::kErrNone},
      {"inst1", vxi11::kErrDeviceNotAccessible},
      {"inst00", vxi11::kErrDeviceNotAccessible},
      {"inst0 ", vxi11::kErrDeviceNotAccessible},
      {"gpib0,7", vxi11::kErrDeviceNotAccessible},
      {"hislip0", vxi11::kErrDeviceNotAccessible},
      {"", vxi11::kErrDeviceNotAccessible},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device);
    Vxi11 core;
    const auto created =
        simtest::parse_link_reply(core.reply(simtest::create_link_call(1, c.device)));
    ASSERT_TRUE(created);
    EXPECT_EQ(created->error, c.error);
    EXPECT_EQ(core.service().link_count(), c.error == vxi11::kErrNone ? 1u : 0u);
  }
}

// A link is known only on the connection that created it: on any other
// it is as unknown as a link never made.
TEST(Vxi11Links, EveryLinkCallChecksTheLinkAndItsConnection) {
  Vxi11 core;
  const uint32_t link = core.link();
  const uint32_t foreign = core.link(2);
  const uint32_t unknown = foreign + 100;
  struct Case {
    const char* name;
    std::vector<uint8_t> (*call)(uint32_t link);
    int32_t on_valid_link;
    // The error a reply of this call carries; nothing when the reply is not
    // of its kind.
    std::optional<int32_t> (*error_of)(const std::vector<uint8_t>& record) =
        simtest::parse_error_reply;
  };
  // A docmd reply carries data_out after its error; an instrument has none.
  const auto docmd_error = [](const std::vector<uint8_t>& record) -> std::optional<int32_t> {
    const auto docmd = simtest::parse_docmd_reply(record);
    if (!docmd || !docmd->data.empty()) return std::nullopt;
    return docmd->error;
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
      {"docmd", [](uint32_t l) { return simtest::docmd_call(1, l); },
       vxi11::kErrOperationNotSupported, docmd_error},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error_of(core.reply(c.call(link))), c.on_valid_link);
    EXPECT_EQ(c.error_of(core.reply(c.call(unknown))), vxi11::kErrInvalidLink);
    EXPECT_EQ(c.error_of(core.reply(c.call(foreign))), vxi11::kErrInvalidLink);
  }
  for (const uint32_t bad : {unknown, foreign}) {
    SCOPED_TRACE(bad == foreign ? "another connection's link" : "unknown link");
    const auto write =
        simtest::parse_write_reply(core.reply(simtest::write_call(2, bad, "*IDN?")));
    ASSERT_TRUE(write);
    EXPECT_EQ(write->error, vxi11::kErrInvalidLink);
    EXPECT_EQ(write->size, 0u);
    const auto read = simtest::parse_read_reply(core.reply(simtest::read_call(3, bad, 100)));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->error, vxi11::kErrInvalidLink);
    const auto stb = simtest::parse_stb_reply(
        core.reply(simtest::generic_call(4, vxi11::kProcDeviceReadStb, bad)));
    ASSERT_TRUE(stb);
    EXPECT_EQ(stb->error, vxi11::kErrInvalidLink);
    EXPECT_EQ(core.error(simtest::destroy_link_call(5, bad)), vxi11::kErrInvalidLink);
  }
  EXPECT_TRUE(core.instrument().error_queue().empty()) << "nothing reached the instrument";
  EXPECT_TRUE(core.log().lines.empty());
  // The foreign link survived the attempt to destroy it.
  EXPECT_EQ(core.write(foreign, "*CLS"), vxi11::kErrNone);
  EXPECT_EQ(core.service().link_count(), 2u);
}

TEST(Vxi11Links, DestroyedOrOrphanedLinksAreInvalid) {
  Vxi11 core;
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

TEST(Vxi11Links, LinksPerConnectionAreCapped) {
  Vxi11 core;
  const uint32_t first = core.link(1);
  ASSERT_NE(first, 0u);
  for (size_t i = 1; i < Vxi11Service::kMaxLinksPerConnection; ++i) ASSERT_NE(core.link(1), 0u);
  const auto refused = simtest::parse_link_reply(core.reply(simtest::create_link_call(1), 1));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->error, vxi11::kErrOutOfResources);
  EXPECT_EQ(core.service().link_count(), Vxi11Service::kMaxLinksPerConnection);
  // The cap is the connection's own: another still gets links, and the
  // first gets one again once it gave one back.
  EXPECT_NE(core.link(2), 0u);
  EXPECT_EQ(core.error(simtest::destroy_link_call(1, first), 1), vxi11::kErrNone);
  EXPECT_NE(core.link(1), 0u);
}

TEST(Vxi11Links, ClosedConnectionsLeaveNothingBehind) {
  Vxi11 core;
  constexpr uint64_t kConnections = 50;
  for (uint64_t connection = 1; connection <= kConnections; ++connection) {
    for (size_t i = 0; i < Vxi11Service::kMaxLinksPerConnection; ++i) core.link(connection);
  }
  const uint32_t holder = core.link(kConnections + 1, true);
  ASSERT_NE(holder, 0u);
  EXPECT_EQ(core.service().connection_count(), kConnections + 1);
  for (uint64_t connection = 1; connection <= kConnections + 1; ++connection) {
    core.service().connection_closed(connection);
  }
  EXPECT_EQ(core.service().link_count(), 0u);
  EXPECT_EQ(core.service().connection_count(), 0u);
  // The lock went with its link.
  const uint32_t next = core.link(kConnections + 2);
  EXPECT_EQ(core.error(simtest::lock_call(1, next), kConnections + 2), vxi11::kErrNone);
}

// One link holds the lock; what every other link may still do.
TEST(Vxi11Lock, TheHolderAloneUsesTheDevice) {
  Vxi11 core;
  const uint32_t holder = core.link(1);
  const uint32_t other = core.link(2);
  EXPECT_EQ(core.error(simtest::unlock_call(1, holder), 1), vxi11::kErrNoLockHeld);
  EXPECT_EQ(core.error(simtest::lock_call(1, holder), 1), vxi11::kErrNone);
  EXPECT_EQ(core.error(simtest::lock_call(2, holder), 1), vxi11::kErrDeviceLocked)
      << "locks do not nest";

  EXPECT_EQ(core.error(simtest::lock_call(3, other), 2), vxi11::kErrDeviceLocked);
  EXPECT_EQ(core.error(simtest::lock_call(4, other, 0, 500), 2), vxi11::kErrDeviceLocked)
      << "without waitlock a lock_timeout is no wish to wait";
  EXPECT_EQ(core.error(simtest::unlock_call(5, other), 2), vxi11::kErrNoLockHeld);
  EXPECT_EQ(core.write(other, "*RST"), vxi11::kErrDeviceLocked);
  const auto read = simtest::parse_read_reply(core.reply(simtest::read_call(6, other, 100), 2));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->error, vxi11::kErrDeviceLocked);
  for (uint32_t procedure : {vxi11::kProcDeviceClear, vxi11::kProcDeviceTrigger,
                             vxi11::kProcDeviceRemote, vxi11::kProcDeviceLocal}) {
    SCOPED_TRACE(procedure);
    EXPECT_EQ(core.error(simtest::generic_call(7, procedure, other), 2), vxi11::kErrDeviceLocked);
  }
  const auto stb = simtest::parse_stb_reply(
      core.reply(simtest::generic_call(8, vxi11::kProcDeviceReadStb, other), 2));
  ASSERT_TRUE(stb);
  EXPECT_EQ(stb->error, vxi11::kErrDeviceLocked);
  const auto docmd = simtest::parse_docmd_reply(core.reply(simtest::docmd_call(8, other), 2));
  ASSERT_TRUE(docmd);
  EXPECT_EQ(docmd->error, vxi11::kErrDeviceLocked);
  EXPECT_TRUE(core.log().lines.empty()) << "a locked-out write reached the instrument";

  EXPECT_EQ(core.write(holder, "*CLS"), vxi11::kErrNone);
  EXPECT_EQ(core.error(simtest::unlock_call(9, holder), 1), vxi11::kErrNone);
  EXPECT_EQ(core.error(simtest::unlock_call(10, holder), 1), vxi11::kErrNoLockHeld);
  EXPECT_EQ(core.write(other, "*CLS"), vxi11::kErrNone);
}

TEST(Vxi11Lock, CreateLinkTakesTheLockOrIsRefused) {
  Vxi11 core;
  const uint32_t holder = core.link(1, true);
  ASSERT_NE(holder, 0u);
  const uint32_t plain = core.link(2);
  ASSERT_NE(plain, 0u) << "a link that does not ask for the lock is made";
  EXPECT_EQ(core.write(plain, "*CLS"), vxi11::kErrDeviceLocked);
  const auto refused =
      simtest::parse_link_reply(core.reply(simtest::create_link_call(1, "inst0", true, 0), 3));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->error, vxi11::kErrDeviceLocked);
  EXPECT_EQ(core.service().link_count(), 2u);
  EXPECT_EQ(core.service().connection_count(), 2u);
}

// A request that may wait is held, then answered when the lock comes free
// (by unlock, destroy_link or a closed connection) or refused at its
// lock_timeout; a held call runs from the start when it resumes.
TEST(Vxi11Lock, WaitingRequestsResumeWhenTheLockFrees) {
  const struct {
    const char* name;
    std::vector<uint8_t> (*free_lock)(uint32_t holder);  // empty: close the connection
  } releases[] = {
      {"unlock", [](uint32_t holder) { return simtest::unlock_call(50, holder); }},
      {"destroy_link", [](uint32_t holder) { return simtest::destroy_link_call(50, holder); }},
      {"connection closed", [](uint32_t) { return std::vector<uint8_t>{}; }},
  };
  for (const auto& release : releases) {
    SCOPED_TRACE(release.name);
    Vxi11 core;
    const uint32_t holder = core.link(1, true);
    const uint32_t writer = core.link(2);
    CallOutcome link_wait =
        core.call(simtest::create_link_call(11, "inst0", true, 700), 3);
    CallOutcome write_wait = core.call(
        simtest::write_call(12, writer, "*OPC", vxi11::kFlagEnd | vxi11::kFlagWaitLock, 2000, 900),
        2);
    ASSERT_EQ(link_wait.kind, Kind::kAwaitLock);
    ASSERT_EQ(write_wait.kind, Kind::kAwaitLock);
    EXPECT_EQ(link_wait.delay_ms, 700u);
    EXPECT_EQ(write_wait.delay_ms, 900u);
    EXPECT_EQ(simtest::parse_link_reply(link_wait.reply)->error, vxi11::kErrDeviceLocked);
    EXPECT_EQ(simtest::parse_write_reply(write_wait.reply)->error, vxi11::kErrDeviceLocked);
    EXPECT_FALSE(link_wait.resume_when());
    EXPECT_FALSE(write_wait.resume_when());
    EXPECT_EQ(core.service().link_count(), 2u) << "no link while the lock is awaited";

    const std::vector<uint8_t> release_call = release.free_lock(holder);
    if (release_call.empty()) {
      core.service().connection_closed(1);
    } else {
      EXPECT_EQ(core.error(release_call, 1), vxi11::kErrNone);
    }
    ASSERT_TRUE(link_wait.resume_when());
    const CallOutcome linked = link_wait.resume();
    ASSERT_EQ(linked.kind, Kind::kReply);
    const auto created = simtest::parse_link_reply(linked.reply);
    ASSERT_TRUE(created);
    EXPECT_EQ(created->error, vxi11::kErrNone);
    // The new link holds the lock now: the write waits on.
    EXPECT_FALSE(write_wait.resume_when());
    EXPECT_EQ(core.error(simtest::unlock_call(13, created->link), 3), vxi11::kErrNone);
    ASSERT_TRUE(write_wait.resume_when());
    const CallOutcome written = write_wait.resume();
    ASSERT_EQ(written.kind, Kind::kReply);
    EXPECT_EQ(simtest::parse_write_reply(written.reply)->error, vxi11::kErrNone);
    EXPECT_EQ(core.log().lines, std::vector<std::string>{"*OPC"});
  }
}

TEST(Vxi11Lock, DeviceLockWaitsOnlyWithWaitlock) {
  Vxi11 core;
  const uint32_t holder = core.link(1, true);
  const uint32_t other = core.link(2);
  EXPECT_EQ(core.call(simtest::lock_call(1, other, 0, 500), 2).kind, Kind::kReply);
  EXPECT_EQ(core.call(simtest::lock_call(2, other, vxi11::kFlagWaitLock, 0), 2).kind,
            Kind::kReply);
  CallOutcome wait = core.call(simtest::lock_call(3, other, vxi11::kFlagWaitLock, 500), 2);
  ASSERT_EQ(wait.kind, Kind::kAwaitLock);
  EXPECT_EQ(simtest::parse_error_reply(wait.reply), vxi11::kErrDeviceLocked);
  EXPECT_EQ(core.error(simtest::unlock_call(4, holder), 1), vxi11::kErrNone);
  ASSERT_TRUE(wait.resume_when());
  const CallOutcome locked = wait.resume();
  ASSERT_EQ(locked.kind, Kind::kReply);
  EXPECT_EQ(simtest::parse_error_reply(locked.reply), vxi11::kErrNone);
  EXPECT_EQ(core.write(holder, "*CLS"), vxi11::kErrDeviceLocked);
}

TEST(Vxi11Rpc, CallsOutsideTheCoreProgramAreRefused) {
  Vxi11 core;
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
    EXPECT_EQ(reply->header.kind != oncrpc::ReplyKind::kDenied, c.accepted);
    EXPECT_EQ(reply->header.status, c.status);
    const bool names_versions =
        c.accepted ? c.status == oncrpc::kProgMismatch : c.status == oncrpc::kRpcMismatch;
    if (names_versions) {
      const uint32_t expected = c.accepted ? vxi11::kVersion : oncrpc::kRpcVersion;
      EXPECT_EQ(reply->header.low_version, expected);
      EXPECT_EQ(reply->header.high_version, expected);
    }
  }
}

TEST(Vxi11Rpc, UndecodableRecordsEndTheConnection) {
  Vxi11 core;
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

TEST(Vxi11Messages, WritesWithoutEndGatherIntoOneMessageAcrossLinks) {
  Vxi11 core;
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

TEST(Vxi11Messages, DeviceClearDropsPartialInputAndPendingOutput) {
  Vxi11 core;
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

TEST(Vxi11Messages, OverlongMessageIsDiscardedUpToItsEnd) {
  Vxi11Config config;
  config.max_recv_size = MessageInput::kMaxMessageSize;
  Vxi11 core(config);
  const uint32_t link = core.link();
  EXPECT_EQ(core.write(link, std::string(MessageInput::kMaxMessageSize, 'A'), 0), vxi11::kErrNone);
  EXPECT_EQ(core.write(link, "B", 0), vxi11::kErrNone);
  EXPECT_EQ(core.write(link, "*IDN?"), vxi11::kErrNone);  // still the overlong message
  EXPECT_FALSE(core.instrument().has_response());
  EXPECT_EQ(core.instrument().error_queue().front().code, -223);
  core.write(link, "*OPC?");
  EXPECT_EQ(core.log().lines, std::vector<std::string>{"*OPC?"});
  EXPECT_TRUE(core.instrument().has_response());
}

TEST(Vxi11Messages, DropAfterSwallowsExactlyTheNthMessage) {
  Vxi11Config config;
  config.drop_after = 2;
  Vxi11 core(config);
  const uint32_t link = core.link();
  EXPECT_EQ(core.write(link, "*CLS"), vxi11::kErrNone);
  EXPECT_EQ(core.call(simtest::write_call(1, link, "*IDN?", 0)).kind, Kind::kReply);
  EXPECT_EQ(core.call(simtest::write_call(2, link, "\n")).kind, Kind::kCloseConnection);
  EXPECT_FALSE(core.instrument().has_response()) << "the dropped message was executed";
  EXPECT_EQ(core.write(link, "*OPC?"), vxi11::kErrNone);
  EXPECT_TRUE(core.instrument().has_response());
  EXPECT_EQ(core.log().lines, (std::vector<std::string>{"*CLS", "*IDN?\n", "*OPC?"}));
}

TEST(Vxi11Read, ReasonsFollowCountTerminatorAndEnd) {
  Vxi11 core;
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

TEST(Vxi11Read, WhenEachReadIsAnswered) {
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
    Vxi11Config config;
    config.read_delay_ms = c.delay_ms;
    config.no_read_reply = c.no_read_reply;
    Vxi11 core(config);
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

// The interrupt channel: create_intr_chan names where the client wants its
// calls (one channel per connection), device_enable_srq switches each link
// on and off with a handle; a service request then calls device_intr_srq
// once per enabled link, with its handle, on its connection's channel, in
// the program and version the client named. Links and channels go with
// destroy_link, destroy_intr_chan and the connection.
TEST(Vxi11Interrupts, ServiceRequestsCallEachEnabledLinkBackOnItsChannel) {
  Vxi11 core;
  const auto create_channel = [&core](uint64_t connection, uint32_t program, uint32_t family) {
    vxi11::CreateIntrChanArgs args;
    args.host_address = 0x7F000001;
    args.host_port = static_cast<uint16_t>(4000 + connection);
    args.program = program;
    args.version = vxi11::kVersion;
    args.family = static_cast<vxi11::AddrFamily>(family);
    CallOutcome outcome = core.call(
        CallBuilder(core.xid(), vxi11::kProcCreateIntrChan)
            .word(args.host_address).word(args.host_port).word(args.program)
            .word(args.version).word(args.family).bytes(),
        connection);
    return outcome;
  };
  const auto enable = [&core](uint32_t link, bool on, const std::string& handle) {
    return core.error(CallBuilder(core.xid(), vxi11::kProcDeviceEnableSrq)
                          .word(link).word(on ? 1 : 0).opaque(handle).bytes(),
                      core.owner(link));
  };
  // The handles each call carries, by connection.
  const auto calls = [&core] {
    std::map<uint64_t, std::vector<std::string>> by_connection;
    for (const InterruptCall& call : core.service().service_requested()) {
      oncrpc::Call decoded;
      EXPECT_EQ(oncrpc::decode_call(call.message.data(), call.message.size(), decoded),
                oncrpc::DecodeStatus::kOk);
      EXPECT_EQ(decoded.header.procedure, vxi11::kProcDeviceIntrSrq);
      EXPECT_EQ(decoded.header.version, vxi11::kVersion);
      std::string handle;
      std::string program = std::to_string(decoded.header.program);
      EXPECT_EQ(vxi11::decode_device_intr_srq_args(decoded.args, decoded.args_size, handle),
                oncrpc::DecodeStatus::kOk);
      by_connection[call.connection].push_back(program + ":" + handle);
    }
    return by_connection;
  };
  const uint32_t first = core.link(1);
  const uint32_t second = core.link(1);
  const uint32_t other = core.link(2);
  EXPECT_TRUE(calls().empty()) << "nothing enabled, no channel";

  CallOutcome created = create_channel(1, 0x0607B1, vxi11::kAddrTcp);
  EXPECT_EQ(simtest::parse_error_reply(created.reply), vxi11::kErrNone);
  ASSERT_TRUE(created.open_interrupt_channel);
  EXPECT_EQ(created.open_interrupt_channel->host_address, 0x7F000001u);
  EXPECT_EQ(created.open_interrupt_channel->port, 4001);
  CallOutcome again = create_channel(1, 0x0607B1, vxi11::kAddrTcp);
  EXPECT_EQ(simtest::parse_error_reply(again.reply), vxi11::kErrChannelAlreadyEstablished);
  EXPECT_FALSE(again.open_interrupt_channel);
  CallOutcome udp = create_channel(2, 0x0607B1, vxi11::kAddrUdp);
  EXPECT_EQ(simtest::parse_error_reply(udp.reply), vxi11::kErrOperationNotSupported);
  EXPECT_FALSE(udp.open_interrupt_channel);
  ASSERT_TRUE(create_channel(2, 77, vxi11::kAddrTcp).open_interrupt_channel);

  EXPECT_EQ(enable(first, true, "first"), vxi11::kErrNone);
  EXPECT_EQ(enable(second, true, "second"), vxi11::kErrNone);
  EXPECT_EQ(enable(other, true, "other"), vxi11::kErrNone);
  const std::string intr = std::to_string(vxi11::kInterruptProgram) + ":";
  using ByConnection = std::map<uint64_t, std::vector<std::string>>;
  EXPECT_EQ(calls(), (ByConnection{{1, {intr + "first", intr + "second"}}, {2, {"77:other"}}}));

  EXPECT_EQ(enable(second, false, "second"), vxi11::kErrNone);
  EXPECT_EQ(core.error(simtest::destroy_link_call(core.xid(), first), 1), vxi11::kErrNone);
  EXPECT_EQ(calls(), (ByConnection{{2, {"77:other"}}}));

  // destroy_intr_chan: once; the link stays enabled, with nowhere to call.
  const CallOutcome destroyed =
      core.call(CallBuilder(core.xid(), vxi11::kProcDestroyIntrChan).bytes(), 2);
  EXPECT_EQ(simtest::parse_error_reply(destroyed.reply), vxi11::kErrNone);
  EXPECT_TRUE(destroyed.close_interrupt_channel);
  EXPECT_EQ(core.error(CallBuilder(core.xid(), vxi11::kProcDestroyIntrChan).bytes(), 2),
            vxi11::kErrChannelNotEstablished);
  EXPECT_TRUE(calls().empty());

  // A channel made anew serves the link that stayed enabled; the
  // connection's end takes both away.
  ASSERT_TRUE(create_channel(2, 0x0607B1, vxi11::kAddrTcp).open_interrupt_channel);
  EXPECT_EQ(calls(), (ByConnection{{2, {intr + "other"}}}));
  core.service().connection_closed(2);
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(enable(second, true, "second"), vxi11::kErrNone);
  EXPECT_EQ(calls(), (ByConnection{{1, {intr + "second"}}}));
}

TEST(Vxi11Read, StatusByteComesFromTheInstrument) {
  Vxi11 core;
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
