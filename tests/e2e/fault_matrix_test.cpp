// Every simulator fault against every instrument family, over the wire: the
// verdict, what reached the instrument, a time bound worked out from the
// dialogue, and no process outliving its row.
#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "channel.h"
#include "e2e_fixture.h"
#include "visa/vxi11_link.h"

namespace e2e {
namespace {

using std::chrono::milliseconds;

const milliseconds kInstrumentTimeout{kInstrumentTimeoutMs};
// A read the instrument does not answer in time costs the timeout, then the
// library's margin for a late reply.
const milliseconds kFailedReadWait = kInstrumentTimeout + visa::kReplyMargin;
// Process start-up, loopback round trips and sanitizer builds. Generous: the
// bound is there to catch a hang, not to measure speed.
constexpr milliseconds kSlack = 3s;

constexpr milliseconds kDelayUnderTimeout{400};
constexpr milliseconds kDelayOverTimeout{600};
// The simulator adds a newline to the padding: the first size needs two
// reads, the second is one byte more than the tool accepts.
constexpr size_t kPadOverOneChunk = kReadChunkSize + 1;
constexpr size_t kPadOverReplyLimit = kMaxReplySize;

// The "SYSTem:ERRor?" drain gives up after this many reads.
constexpr size_t kDrainReadLimit = 1000;

constexpr int kResultSuccess = 0;
constexpr int kResultIoFailed = 2;
constexpr int kResultOpenFailed = 3;

// The log escapes a backslash as two.
const std::string kLoggedPlqDirectory = "C:\\\\K_V\\\\Instr\\\\user\\\\";
const std::string kLoggedQnDirectory = "C:\\\\Kelvane\\\\NWA\\\\RecallSets\\\\";

struct Family {
  std::string name;
  std::string setup;
  std::string setup_file;
  // Every message a clean run sends, in order.
  std::vector<std::string> dialogue;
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
  Family plq{"PLQ", "Demo", "Demo.dfl",
             {"*IDN?", "SYSTem:ERRor:ALL?", plq_recall, "*STB?", "*ESR?"}, 4, {}};
  plq.errors_forever_transcript = plq.dialogue;

  Family qn{"QN", "Demo", "Demo.qnd",
            {"*IDN?", "SYSTem:ERRor:ALL?", qn_recall, "*STB?", "*ESR?",
             "DISP:MENU:KEY:SEL 'TRM_Panel.bat'"},
            4, {}};
  qn.errors_forever_transcript.assign(qn.dialogue.begin(), qn.dialogue.end() - 1);

  Family plt{"PLT", "Demo.dfl", "Demo.dfl",
             {"*IDN?", "SYSTem:ERRor?", "MMEM:SEL:ALL", plq_recall, "*STB?", "*ESR?"}, 4, {}};
  // The drain gives up and the preparation goes on.
  plt.errors_forever_transcript = {"*IDN?"};
  plt.errors_forever_transcript.insert(plt.errors_forever_transcript.end(), kDrainReadLimit,
                                       "SYSTem:ERRor?");
  plt.errors_forever_transcript.insert(plt.errors_forever_transcript.end(),
                                       plt.dialogue.begin() + 2, plt.dialogue.end());
  return {plq, qn, plt};
}

struct FaultCase {
  std::string name;
  std::string setup;
  std::string setup_file;
  bool simulator;
  std::vector<std::string> simulator_options;
  int result;
  std::vector<std::string> transcript;
  milliseconds bound;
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
                         std::vector<std::string> transcript, milliseconds bound) {
      rows.push_back({f.name + "_" + name, f.setup, f.setup_file, true, with(std::move(fault)),
                      result, std::move(transcript), bound});
    };

    add("ReplyDelayedUnderTimeout", {"--delay-ms", std::to_string(kDelayUnderTimeout.count())},
        kResultSuccess, f.dialogue, Bound(f.reads, kDelayUnderTimeout));
    // The identification read fails, which ends the run.
    add("ReplyDelayedOverTimeout", {"--delay-ms", std::to_string(kDelayOverTimeout.count())},
        kResultIoFailed, identification_only, Bound(1, kFailedReadWait));
    add("ReadsNeverAnswered", {"--no-read-reply"}, kResultIoFailed, identification_only,
        Bound(1, kFailedReadWait));
    // The connection goes with the unanswered message: every later write
    // and read fails at once, and nothing more reaches the instrument.
    for (size_t dropped = 1; dropped <= f.dialogue.size(); ++dropped) {
      add("DroppedAtMessage" + std::to_string(dropped), {"--drop-after", std::to_string(dropped)},
          kResultIoFailed,
          std::vector<std::string>(f.dialogue.begin(), f.dialogue.begin() + dropped),
          Bound(0, 0ms));
    }
    add("ErrorQueueNeverEmpty", {"--errors-forever"}, kResultSuccess, f.errors_forever_transcript,
        Bound(0, 0ms));
    add("RepliesOverOneReadChunk", {"--oversized-reply", std::to_string(kPadOverOneChunk)},
        kResultSuccess, f.dialogue, Bound(0, 0ms));
    add("ReplyOverTheLimit", {"--oversized-reply", std::to_string(kPadOverReplyLimit)},
        kResultIoFailed, identification_only, Bound(0, 0ms));
  }
  // No family plays a part when the instrument cannot be opened.
  rows.push_back({"SilentPortmapper", "Demo", "Demo.dfl", true, {"--silent-portmapper"},
                  kResultOpenFailed, {}, Bound(0, 0ms, true)});
  rows.push_back(
      {"NothingListening", "Demo", "Demo.dfl", false, {}, kResultOpenFailed, {}, Bound(0, 0ms)});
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

  // Default address: the portmapper on port 111 of this test's own loopback.
  const testproc::Outcome run = rig.RunTool({c.setup, "384"}, c.bound);
  ASSERT_TRUE(run.finished) << "the tool was still running at " << c.bound.count() << " ms";
  EXPECT_EQ(run.exit_status, c.result);
  EXPECT_TRUE(EndsWith(run.out, VerdictText(c.result))) << run.out.substr(0, 2000);
  RecordProperty("elapsed_ms", static_cast<int>(run.elapsed.count()));

  if (c.simulator) {
    EXPECT_TRUE(rig.StopSimulator());
  }
  EXPECT_EQ(rig.Transcript(), c.transcript);
  EXPECT_TRUE(NoChildLeft());
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultMatrix, ::testing::ValuesIn(FaultRows()),
                         [](const ::testing::TestParamInfo<FaultCase>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace e2e
