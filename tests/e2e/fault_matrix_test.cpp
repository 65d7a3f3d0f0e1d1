// Every simulator fault against every instrument family, over the wire
// (VXI-11 at the default address, and HiSLIP), and a scripted HiSLIP server
// that trickles its replies: the verdict, the trace sections reached, what
// reached the instrument, a time bound worked out from the dialogue, the
// run bound the README states, and no process outliving its row.
#include <algorithm>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "channel.h"
#include "e2e_fixture.h"
#include "proto/hislip.h"
#include "reload.h"
#include "scripted_hislip_server.h"
#include "visa/links/transports.h"
#include "visa/links/vxi11/vxi11_link.h"

namespace e2e {
namespace {

using std::chrono::milliseconds;

const milliseconds kInstrumentTimeout{kInstrumentTimeoutMs};
// A read the instrument does not answer in time costs the timeout, then the
// library's margin for a late reply (the larger of the LAN transports');
// so does a write.
const milliseconds kLanMargin =
    std::max(visa::kVxi11Transport.io_margin, visa::kHislipTransport.io_margin);
const milliseconds kFailedReadWait = kInstrumentTimeout + kLanMargin;
const milliseconds kWriteWait = kInstrumentTimeout + kLanMargin;
// The reads of one reply end within kMaxReplyTime of the first, the last of
// them within the library's margin beyond, however the reply trickles in.
const milliseconds kReplyWait = kMaxReplyTime + kLanMargin;

// Process start-up, loopback round trips and sanitizer builds. Generous: the
// bound is there to catch a hang, not to measure speed.
constexpr milliseconds kSlack = 3s;

constexpr milliseconds kDelayUnderTimeout{400};
constexpr milliseconds kDelayOverTimeout{600};
// The simulator adds a newline to the padding: the first size needs two
// reads, the second is one byte more than the tool accepts.
constexpr size_t kPadOverOneChunk = kReadChunkSize + 1;
constexpr size_t kPadOverReplyLimit = kMaxReplySize;
// Just under the limit: 254 reads, each as late as kDelayUnderTimeout.
constexpr size_t kPadUnderReplyLimit = 65000;
// A server that trickles a reply: a Data message of this many bytes (one
// read's worth), then the next after this pause, under the timeout.
constexpr size_t kTrickleBytes = kReadChunkSize;
constexpr milliseconds kTricklePause{450};

const std::string kDrainQuery = "SYSTem:ERRor?";

constexpr int kResultSuccess = 0;
constexpr int kResultIoFailed = 2;
constexpr int kResultOpenFailed = 3;

// Trace sections: the first failed exchange ends the dialogue, so a failed
// run shows the sections up to the step it reached. 1 and 2 (the command
// line) come first in every verbose run; 3 is identification and
// preparation, 4 the recall command, 5 the status registers, 6 success.
constexpr int kCommandLineSection = 2;
constexpr int kIdentifySection = 3;
constexpr int kRecallSection = 4;
constexpr int kStatusSection = 5;
constexpr int kSuccessSection = 6;


struct Family {
  std::string name;
  std::string setup;
  std::string setup_file;
  // Every message a clean run sends, in order, and the trace section that
  // each message belongs to.
  std::vector<std::string> dialogue;
  std::vector<int> sections;
  // Queries in the clean dialogue: the reads a delay applies to.
  int reads;
  // With an error queue that never empties the status byte keeps bit 2 and
  // the event status register stays 0: neither success nor rejection, so the
  // clean 0 stands, and the panel command (sent on success only) stays out.
  std::vector<std::string> errors_forever_transcript;
};

std::vector<Family> Families() {
  const std::string plq_recall = "MMEM:LOAD:STAT 1,'" + kLoggedPlqDirectory + "Demo.dfl'";
  const std::string qn_recall = "MMEM:LOAD:STAT 1,'" + kLoggedQnDirectory + "Demo.qnd'";
  constexpr int kIdentify = kIdentifySection;
  constexpr int kRecall = kRecallSection;
  constexpr int kStatus = kStatusSection;
  Family plq{"PLQ", "Demo", "Demo.dfl",
             {"*IDN?", "SYSTem:ERRor:ALL?", plq_recall, "*STB?", "*ESR?"},
             {kIdentify, kIdentify, kRecall, kStatus, kStatus}, 4, {}};
  plq.errors_forever_transcript = plq.dialogue;

  Family qn{"QN", "Demo", "Demo.qnd",
            {"*IDN?", "SYSTem:ERRor:ALL?", qn_recall, "*STB?", "*ESR?",
             "DISP:MENU:KEY:SEL 'TRM_Panel.bat'"},
            {kIdentify, kIdentify, kRecall, kStatus, kStatus, kStatus}, 4, {}};
  qn.errors_forever_transcript.assign(qn.dialogue.begin(), qn.dialogue.end() - 1);

  Family plt{"PLT", "Demo.dfl", "Demo.dfl",
             {"*IDN?", kDrainQuery, "MMEM:SEL:ALL", plq_recall, "*STB?", "*ESR?"},
             {kIdentify, kIdentify, kIdentify, kRecall, kStatus, kStatus}, 4, {}};
  // The drain gives up and the preparation goes on.
  plt.errors_forever_transcript = {"*IDN?"};
  plt.errors_forever_transcript.insert(plt.errors_forever_transcript.end(), kMaxErrorQueueReads,
                                       kDrainQuery);
  plt.errors_forever_transcript.insert(plt.errors_forever_transcript.end(),
                                       plt.dialogue.begin() + 2, plt.dialogue.end());
  // The family with the drain comes last.
  return {plq, qn, plt};
}

// The longest run, whatever the instrument does (the README's time bounds,
// 14 s and 24 s): the open deadline, each message and each reply of the
// longest dialogue at their longest, the close; the drain adds its time,
// and only its last query, counted among the messages and replies, ends
// beyond it.
milliseconds RunBound(bool drains_error_queue) {
  size_t messages = 0;
  int replies = 0;
  for (const Family& f : Families()) {
    messages = std::max(messages, f.dialogue.size());
    replies = std::max(replies, f.reads);
  }
  const milliseconds bound = visa::kOpenDeadline + static_cast<int>(messages) * kWriteWait +
                             replies * kReplyWait + visa::kCloseDeadline;
  return drains_error_queue
             ? bound + std::chrono::duration_cast<milliseconds>(kMaxErrorQueueDrainTime)
             : bound;
}

struct FaultCase {
  std::string name;
  std::string setup;
  std::string setup_file;
  bool simulator;
  std::vector<std::string> simulator_options;
  int result;
  int last_section;
  std::vector<std::string> transcript;
  milliseconds bound;
  // An error-queue drain that ends on its time bound: the transcript above
  // leaves out its queries, which follow "*IDN?", at least one and at most
  // this many; and the run cannot end before the drain's time is up.
  size_t drain_queries_at_most = 0;
  // The tool's third parameter; empty: none, the default address.
  std::string address = std::string();
  // In place of the simulator, a HiSLIP server at the default port that
  // answers every query by trickling Data messages without end.
  bool trickling_hislip_server = false;
  // The family whose dialogue the row runs; empty: no family plays a part.
  std::string family = std::string();
};

// The longest a run may take: the reads that must wait, each for `wait`,
// the open deadline where the open has to give up, and the slack.
milliseconds Bound(int waiting_reads, milliseconds wait, bool waits_open_deadline = false) {
  return waiting_reads * wait + (waits_open_deadline ? visa::kOpenDeadline : 0ms) + kSlack;
}

std::vector<FaultCase> FaultRows() {
  std::vector<FaultCase> rows;
  for (const Family& f : Families()) {
    const std::vector<std::string> family = {"--family", f.name};
    const auto with = [&family](std::vector<std::string> fault) {
      fault.insert(fault.begin(), family.begin(), family.end());
      return fault;
    };
    const std::vector<std::string> identification_only = {"*IDN?"};
    const auto add = [&](const std::string& name, std::vector<std::string> fault, int result,
                         int last_section, std::vector<std::string> transcript,
                         milliseconds bound) {
      FaultCase row{f.name + "_" + name, f.setup, f.setup_file, true, with(std::move(fault)),
                    result, last_section, std::move(transcript), bound};
      row.family = f.name;
      rows.push_back(std::move(row));
    };

    add("ReplyDelayedUnderTimeout", {"--delay-ms", std::to_string(kDelayUnderTimeout.count())},
        kResultSuccess, kSuccessSection, f.dialogue, Bound(f.reads, kDelayUnderTimeout));
    // The identification read fails, which ends the run.
    add("ReplyDelayedOverTimeout", {"--delay-ms", std::to_string(kDelayOverTimeout.count())},
        kResultIoFailed, kIdentifySection, identification_only, Bound(1, kFailedReadWait));
    add("ReadsNeverAnswered", {"--no-read-reply"}, kResultIoFailed, kIdentifySection,
        identification_only, Bound(1, kFailedReadWait));
    // The connection goes with the unanswered message, and the failed
    // exchange ends the dialogue: nothing more reaches the instrument, and
    // the trace stops at the section of that message.
    for (size_t dropped = 1; dropped <= f.dialogue.size(); ++dropped) {
      add("DroppedAtMessage" + std::to_string(dropped), {"--drop-after", std::to_string(dropped)},
          kResultIoFailed, f.sections[dropped - 1],
          std::vector<std::string>(f.dialogue.begin(), f.dialogue.begin() + dropped),
          Bound(0, 0ms));
    }
    add("ErrorQueueNeverEmpty", {"--errors-forever"}, kResultSuccess, kSuccessSection,
        f.errors_forever_transcript, Bound(0, 0ms));
    add("RepliesOverOneReadChunk", {"--oversized-reply", std::to_string(kPadOverOneChunk)},
        kResultSuccess, kSuccessSection, f.dialogue, Bound(0, 0ms));
    add("ReplyOverTheLimit", {"--oversized-reply", std::to_string(kPadOverReplyLimit)},
        kResultIoFailed, kIdentifySection, identification_only, Bound(0, 0ms));
    // Two late reads a reply fit in the reply's time.
    add("RepliesOverOneReadChunkDelayed",
        {"--delay-ms", std::to_string(kDelayUnderTimeout.count()), "--oversized-reply",
         std::to_string(kPadOverOneChunk)},
        kResultSuccess, kSuccessSection, f.dialogue, Bound(2 * f.reads, kDelayUnderTimeout));
  }
  // Replies of many reads, each read late but within the timeout: the reads
  // of the first reply stop at the reply's time, whether the reply is over
  // the size limit or under it (once 102 s and 407 s, read after read).
  const Family plq = Families().front();
  for (const auto& [name, pad] : {std::pair<std::string, size_t>{"SlowReplyOverTheLimit",
                                                                 kPadOverReplyLimit},
                                  {"SlowRepliesUnderTheLimit", kPadUnderReplyLimit}}) {
    FaultCase row{plq.name + "_" + name,
                  plq.setup,
                  plq.setup_file,
                  true,
                  {"--family", plq.name, "--delay-ms", std::to_string(kDelayUnderTimeout.count()),
                   "--oversized-reply", std::to_string(pad)},
                  kResultIoFailed,
                  kIdentifySection,
                  {"*IDN?"},
                  Bound(1, kReplyWait)};
    row.family = plq.name;
    rows.push_back(std::move(row));
  }
  // A slow instrument whose error queue never empties: the drain ends on its
  // time bound, long before its 1,000 reads (400 s here), and the
  // preparation goes on. Only the last query of the drain can start before
  // the bound and end after it.
  const Family plt = Families().back();
  std::vector<std::string> undrained = {plt.dialogue.front()};
  undrained.insert(undrained.end(), plt.dialogue.begin() + 2, plt.dialogue.end());
  FaultCase slow_drain{"PLT_ErrorQueueNeverEmptyWithSlowReplies",
                       plt.setup,
                       plt.setup_file,
                       true,
                       {"--family", plt.name, "--errors-forever", "--delay-ms",
                        std::to_string(kDelayUnderTimeout.count())},
                       kResultSuccess,
                       kSuccessSection,
                       undrained,
                       Bound(plt.reads, kDelayUnderTimeout) + kMaxErrorQueueDrainTime};
  slow_drain.family = plt.name;
  slow_drain.drain_queries_at_most =
      (std::chrono::duration_cast<milliseconds>(kMaxErrorQueueDrainTime) + kDelayUnderTimeout -
       1ms) / kDelayUnderTimeout;
  rows.push_back(slow_drain);
  // No family plays a part when the instrument cannot be opened.
  rows.push_back({"SilentPortmapper", "Demo", "Demo.dfl", true, {"--silent-portmapper"},
                  kResultOpenFailed, kCommandLineSection, {}, Bound(0, 0ms, true)});
  rows.push_back({"NothingListening", "Demo", "Demo.dfl", false, {}, kResultOpenFailed,
                  kCommandLineSection, {}, Bound(0, 0ms)});
  return rows;
}

// The same over HiSLIP at its default port, with the faults only HiSLIP has.
constexpr size_t kSmallHislipMessage = 20;

std::vector<FaultCase> HislipFaultRows() {
  std::vector<FaultCase> rows;
  const auto add = [&rows](const std::string& name, const Family& f,
                           std::vector<std::string> options, int result, int last_section,
                           std::vector<std::string> transcript, milliseconds bound) {
    options.insert(options.begin(), {"--family", f.name});
    FaultCase row{"Hislip_" + f.name + "_" + name, f.setup, f.setup_file, true,
                  std::move(options), result, last_section, std::move(transcript), bound};
    row.address = kHislipAddress;
    row.family = f.name;
    rows.push_back(std::move(row));
  };
  for (const Family& f : Families()) {
    const std::vector<std::string> identification_only = {"*IDN?"};
    add("RepliesInOneByteMessages", f, {"--hislip-split-reply", "1"}, kResultSuccess,
        kSuccessSection, f.dialogue, Bound(0, 0ms));
    add("SmallMaximumMessageSize", f,
        {"--hislip-max-message-size", std::to_string(kSmallHislipMessage)}, kResultSuccess,
        kSuccessSection, f.dialogue, Bound(0, 0ms));
    add("StaleReplyBeforeEachReply", f, {"--hislip-stale-reply"}, kResultSuccess,
        kSuccessSection, f.dialogue, Bound(0, 0ms));
    add("ServerPrefersOverlappedMode", f, {"--hislip-overlapped"}, kResultSuccess,
        kSuccessSection, f.dialogue, Bound(0, 0ms));
    add("ReplyDelayedUnderTimeout", f, {"--delay-ms", std::to_string(kDelayUnderTimeout.count())},
        kResultSuccess, kSuccessSection, f.dialogue, Bound(f.reads, kDelayUnderTimeout));
    add("ReplyDelayedOverTimeout", f, {"--delay-ms", std::to_string(kDelayOverTimeout.count())},
        kResultIoFailed, kIdentifySection, identification_only, Bound(1, kFailedReadWait));
    add("RepliesNeverSent", f, {"--no-read-reply"}, kResultIoFailed, kIdentifySection,
        identification_only, Bound(1, kFailedReadWait));
    add("RepliesOverOneReadChunk", f, {"--oversized-reply", std::to_string(kPadOverOneChunk)},
        kResultSuccess, kSuccessSection, f.dialogue, Bound(0, 0ms));
    add("ReplyOverTheLimit", f, {"--oversized-reply", std::to_string(kPadOverReplyLimit)},
        kResultIoFailed, kIdentifySection, identification_only, Bound(0, 0ms));
  }
  // Dropping the session is the same for every family. HiSLIP does not
  // acknowledge a message: a dropped command is noticed at the exchange
  // after it, a dropped query when its reply does not come.
  const Family plq = Families().front();
  for (size_t dropped = 1; dropped <= plq.dialogue.size(); ++dropped) {
    const bool query = plq.dialogue[dropped - 1].back() == '?';
    const size_t noticed = query || dropped == plq.dialogue.size() ? dropped : dropped + 1;
    add("DroppedAtMessage" + std::to_string(dropped), plq,
        {"--drop-after", std::to_string(dropped)}, kResultIoFailed, plq.sections[noticed - 1],
        std::vector<std::string>(plq.dialogue.begin(), plq.dialogue.begin() + dropped),
        Bound(0, 0ms));
  }
  // Refusals at opening fail at once, without waiting for the open deadline.
  add("FatalErrorOnInitialize", plq, {"--hislip-fatal-on-initialize"}, kResultOpenFailed,
      kCommandLineSection, {}, Bound(0, 0ms));
  FaultCase wrong{"Hislip_WrongSubAddress", "Demo", "Demo.dfl", true, {}, kResultOpenFailed,
                  kCommandLineSection, {}, Bound(0, 0ms)};
  wrong.address = "TCPIP::localhost::hislip1::INSTR";
  rows.push_back(wrong);
  FaultCase nothing{"Hislip_NothingListening", "Demo", "Demo.dfl", false, {}, kResultOpenFailed,
                    kCommandLineSection, {}, Bound(0, 0ms)};
  nothing.address = kHislipAddress;
  rows.push_back(nothing);
  // Every read of the reply gets its bytes within the timeout, but the
  // reply never ends (once 230 s): its reads stop at the reply's time.
  FaultCase trickling{"Hislip_ReplyTricklingWithoutEnd", "Demo", "Demo.dfl", false, {},
                      kResultIoFailed, kIdentifySection, {"*IDN?"}, Bound(1, kReplyWait)};
  trickling.address = kHislipAddress;
  trickling.trickling_hislip_server = true;
  rows.push_back(trickling);
  return rows;
}

// Answers each query with Data messages of kTrickleBytes, one every
// kTricklePause, until the client or the test goes.
bool TrickleReply(const hislip::Message& message, visa_test::HislipServerChannel& channel) {
  if (message.type != hislip::kDataEnd) return false;
  const std::string bytes(kTrickleBytes, 'x');
  while (channel.send(hislip::kData, 0, message.parameter, bytes) &&
         channel.pause(kTricklePause)) {
  }
  return true;
}

// What the scripted server received: each message the tool sent, ended by
// a DataEnd.
std::vector<std::string> ReceivedMessages(const visa_test::ScriptedHislipServer& server) {
  std::vector<std::string> messages;
  for (const hislip::Message& message : server.received(hislip::kDataEnd)) {
    messages.emplace_back(message.payload.begin(), message.payload.end());
  }
  return messages;
}

std::vector<FaultCase> AllRows() {
  std::vector<FaultCase> rows = FaultRows();
  const std::vector<FaultCase> hislip = HislipFaultRows();
  rows.insert(rows.end(), hislip.begin(), hislip.end());
  return rows;
}

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

class FaultMatrix : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultMatrix, EndsWithTheExpectedVerdict) {
  const FaultCase& c = GetParam();
  Rig rig;
  ASSERT_TRUE(rig.AddSetupFile(c.setup_file));
  if (c.simulator) {
    ASSERT_TRUE(rig.StartSimulator(c.simulator_options));
  }
  std::unique_ptr<visa_test::ScriptedHislipServer> trickling;
  if (c.trickling_hislip_server) {
    trickling = std::make_unique<visa_test::ScriptedHislipServer>(
        TrickleReply, visa_test::HislipServerBehaviour{}, hislip::kPort);
    ASSERT_TRUE(trickling->ok());
  }

  // Default address: the portmapper on port 111 of this test's own loopback.
  std::vector<std::string> parameters = {c.setup, "384"};
  if (!c.address.empty()) parameters.push_back(c.address);
  const testproc::Outcome run = rig.RunTool(parameters, c.bound);
  ASSERT_TRUE(run.finished) << "the tool was still running at " << c.bound.count() << " ms";
  EXPECT_EQ(run.exit_status, c.result);
  EXPECT_TRUE(EndsWith(run.out, VerdictText(c.result))) << run.out.substr(0, 2000);
  for (int section = 1; section <= kSuccessSection; ++section) {
    const bool shown = run.out.find("**" + std::to_string(section) + "**") != std::string::npos;
    EXPECT_EQ(shown, section <= c.last_section) << "section " << section;
  }
  RecordProperty("elapsed_ms", static_cast<int>(run.elapsed.count()));
  const milliseconds run_bound = RunBound(c.family == Families().back().name);
  EXPECT_LE(run.elapsed.count(), run_bound.count()) << "ms, beyond the run bound";

  if (c.simulator) {
    rig.AwaitTranscript(c.transcript.size(), kTranscriptDeadline);
    EXPECT_TRUE(rig.StopSimulator());
  }
  std::vector<std::string> transcript =
      trickling ? ReceivedMessages(*trickling) : rig.Transcript();
  if (c.drain_queries_at_most > 0 && !transcript.empty()) {
    EXPECT_GE(run.elapsed, kMaxErrorQueueDrainTime) << "the drain gave up before its time";
    const auto drain_begin = transcript.begin() + 1;
    const auto drain_end = std::find_if(drain_begin, transcript.end(),
                                        [](const std::string& m) { return m != kDrainQuery; });
    const auto drained = static_cast<size_t>(drain_end - drain_begin);
    RecordProperty("drain_queries", static_cast<int>(drained));
    EXPECT_GE(drained, 1u);
    EXPECT_LE(drained, c.drain_queries_at_most);
    transcript.erase(drain_begin, drain_end);
  }
  EXPECT_EQ(transcript, c.transcript);
  EXPECT_TRUE(NoChildLeft());
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultMatrix, ::testing::ValuesIn(AllRows()),
                         [](const ::testing::TestParamInfo<FaultCase>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace e2e
