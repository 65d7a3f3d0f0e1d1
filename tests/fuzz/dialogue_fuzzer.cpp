// The tool's whole run, RunTool, against a VISA library whose every answer
// (status, reply bytes, reported counts) comes from the input. The run must
// end (libFuzzer's -timeout shows a loop that does not), and the oracle
// checks the rules a production test station relies on:
//   - sessions: only the open instrument session is talked to; every session
//     opened is closed once, the instrument before the resource manager;
//   - commands: the first is "*IDN?", every one is a command of the dialogue,
//     the recall command names exactly the given setup, the error queue
//     drain stops at its bound, the panel command comes last;
//   - verdicts: a refused setup name or address makes no VISA call; the
//     first failed write or read ends the dialogue (nothing more is written
//     or read) and the result is 2, never success; a reply cut off by the
//     read count is never left behind for the next command;
//   - the exit status is the result only with flag bit 256 (--list: one of
//     its own four statuses).
//
// Input: segments separated by 0x1E. The first is the command line, its
// parameters separated by 0x1F. Every further segment answers one VISA call,
// in the order the tool makes them:
//   ['*'] status ['#' hi lo] data
// status: k VI_SUCCESS, m VI_SUCCESS_MAX_CNT, c VI_SUCCESS_TERM_CHAR,
// w a completion code the tool has no name for, t VI_ERROR_TMO, i VI_ERROR_IO,
// l VI_ERROR_CONN_LOST, n VI_ERROR_RSRC_NFOUND; any other first byte means
// VI_SUCCESS with the whole segment as data. '#' sets the count the call
// reports (big-endian) in place of the true one. data is what a read
// delivers. A leading '*' makes that answer stick: every later read gets it
// and every later call of another kind succeeds, an instrument stuck in one
// state. When the segments run out, every call fails.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "channel.h"
#include "fuzz_input.h"
#include "reload.h"
#include "run.h"
#include "run_state.h"

namespace {

constexpr ViSession kResourceManager = 1;
constexpr ViSession kInstrument = 2;
// A completion code (positive: success) that no VISA status name covers.
constexpr ViStatus kUnlistedWarning = 0x3FFF0100;
// What a read leaves in the bytes it did not deliver, so a count that
// claims more than was delivered reads something defined.
constexpr uint8_t kUndeliveredByte = 0xA5;
constexpr char kStickyMark = '*';
constexpr char kCountMark = '#';

constexpr char kIdentityQuery[] = "*IDN?";
constexpr char kNextErrorQuery[] = "SYSTem:ERRor?";
constexpr char kPanelCommand[] = "DISP:MENU:KEY:SEL 'TRM_Panel.bat'";
constexpr char kInstrToken[] = "INSTR";

struct Answer {
  ViStatus status = VI_SUCCESS;
  std::string_view data;
  std::optional<ViUInt32> count;
};

struct RecallForm {
  const char* prefix;
  const char* suffix;
  bool panel_follows;
};
// The recall command of each family, as the instrument must receive it.
const RecallForm kRecallForms[] = {
    {"MMEM:LOAD:STAT 1,'C:\\K_V\\Instr\\user\\", ".dfl'", false},
    {"MMEM:LOAD:STAT 1,'C:\\Kelvane\\NWA\\RecallSets\\", ".qnd'", true},
    {"MMEM:LOAD:STAT 1,'C:\\K_V\\Instr\\user\\", "'", false},
};
const char* const kFixedCommands[] = {"*IDN?", "SYSTem:ERRor:ALL?", "SYSTem:ERRor?",
                                      "MMEM:SEL:ALL", "*STB?", "*ESR?", kPanelCommand};

// Everything one run did through the VISA table.
struct Dialogue {
  std::vector<std::string_view> answers;
  size_t next_answer = 0;
  std::optional<Answer> stuck;
  bool any_call = false;
  bool manager_open = false;
  bool instrument_open = false;
  std::string opened_resource;
  bool io_failed = false;
  // The last call was a read that filled its count before the reply ended.
  bool reply_pending = false;
  // A call other than a read followed such a read.
  bool reply_abandoned = false;
  std::vector<std::string> writes;
  bool last_write_failed = false;
};

Dialogue dialogue;

Answer ParseAnswer(std::string_view segment, bool& sticky) {
  sticky = !segment.empty() && segment[0] == kStickyMark;
  if (sticky) segment.remove_prefix(1);
  Answer answer;
  if (segment.empty()) return answer;
  switch (segment[0]) {
    case 'k': answer.status = VI_SUCCESS; break;
    case 'm': answer.status = VI_SUCCESS_MAX_CNT; break;
    case 'c': answer.status = VI_SUCCESS_TERM_CHAR; break;
    case 'w': answer.status = kUnlistedWarning; break;
    case 't': answer.status = VI_ERROR_TMO; break;
    case 'i': answer.status = VI_ERROR_IO; break;
    case 'l': answer.status = VI_ERROR_CONN_LOST; break;
    case 'n': answer.status = VI_ERROR_RSRC_NFOUND; break;
    default:
      answer.data = segment;
      return answer;
  }
  segment.remove_prefix(1);
  if (segment.size() >= 3 && segment[0] == kCountMark) {
    answer.count = (ViUInt32{uint8_t(segment[1])} << 8) | uint8_t(segment[2]);
    segment.remove_prefix(3);
  }
  answer.data = segment;
  return answer;
}

// The answer to the next call; false when the input is used up.
bool NextAnswer(bool for_read, Answer& answer) {
  dialogue.any_call = true;
  if (!for_read && dialogue.reply_pending) dialogue.reply_abandoned = true;
  dialogue.reply_pending = false;
  if (dialogue.stuck) {
    answer = for_read ? *dialogue.stuck : Answer{};
    return true;
  }
  if (dialogue.next_answer == dialogue.answers.size()) return false;
  bool sticky = false;
  answer = ParseAnswer(dialogue.answers[dialogue.next_answer++], sticky);
  if (sticky) {
    dialogue.stuck = answer;
    if (!for_read) answer = Answer{};
  }
  return true;
}

void RequireInstrumentSession(ViSession vi) {
  fuzz::Require(vi == kInstrument && dialogue.instrument_open,
                "I/O goes only to the open instrument session");
}

ViStatus VISA_CALL FuzzOpenDefaultRM(ViPSession vi) {
  fuzz::Require(!dialogue.any_call, "the resource manager is opened first, and once");
  Answer answer;
  if (!NextAnswer(false, answer)) return VI_ERROR_SYSTEM_ERROR;
  if (answer.status >= VI_SUCCESS) {
    *vi = kResourceManager;
    dialogue.manager_open = true;
  }
  return answer.status;
}

ViStatus VISA_CALL FuzzOpen(ViSession sesn, ViConstRsrc name, ViAccessMode, ViUInt32,
                            ViPSession vi) {
  fuzz::Require(sesn == kResourceManager && dialogue.manager_open,
                "the instrument is opened through the open resource manager");
  fuzz::Require(dialogue.opened_resource.empty() && !dialogue.instrument_open,
                "the instrument is opened once");
  dialogue.opened_resource = name;
  Answer answer;
  if (!NextAnswer(false, answer)) return VI_ERROR_RSRC_NFOUND;
  if (answer.status >= VI_SUCCESS) {
    *vi = kInstrument;
    dialogue.instrument_open = true;
  }
  return answer.status;
}

ViStatus VISA_CALL FuzzSetAttribute(ViObject vi, ViAttr, ViAttrState) {
  RequireInstrumentSession(vi);
  Answer answer;
  if (!NextAnswer(false, answer)) return VI_ERROR_NSUP_ATTR;
  return answer.status;
}

void RequireDialogueGoesOn() {
  fuzz::Require(!dialogue.io_failed, "nothing is written or read after a failed write or read");
}

ViStatus VISA_CALL FuzzWrite(ViSession vi, ViConstBuf buf, ViUInt32 count, ViPUInt32 ret_count) {
  RequireInstrumentSession(vi);
  RequireDialogueGoesOn();
  fuzz::Require(buf != nullptr || count == 0, "a write passes its bytes");
  dialogue.writes.emplace_back(reinterpret_cast<const char*>(buf), count);
  Answer answer;
  const bool answered = NextAnswer(false, answer);
  const ViStatus status = answered ? answer.status : VI_ERROR_CONN_LOST;
  if (ret_count != nullptr) *ret_count = answered ? answer.count.value_or(count) : 0;
  dialogue.last_write_failed = status < VI_SUCCESS;
  if (status < VI_SUCCESS) dialogue.io_failed = true;
  return status;
}

ViStatus VISA_CALL FuzzRead(ViSession vi, ViBuf buf, ViUInt32 count, ViPUInt32 ret_count) {
  RequireInstrumentSession(vi);
  RequireDialogueGoesOn();
  fuzz::Require(buf != nullptr && count == kReadChunkSize, "every read asks for one chunk");
  Answer answer;
  if (!NextAnswer(true, answer)) {
    if (ret_count != nullptr) *ret_count = 0;
    dialogue.io_failed = true;
    return VI_ERROR_CONN_LOST;
  }
  std::memset(buf, kUndeliveredByte, count);
  const size_t delivered = std::min<size_t>(answer.data.size(), count);
  if (delivered != 0) std::memcpy(buf, answer.data.data(), delivered);
  if (ret_count != nullptr) *ret_count = answer.count.value_or(static_cast<ViUInt32>(delivered));
  if (answer.status < VI_SUCCESS) dialogue.io_failed = true;
  dialogue.reply_pending = answer.status == VI_SUCCESS_MAX_CNT;
  return answer.status;
}

ViStatus VISA_CALL FuzzClose(ViObject vi) {
  if (vi == kInstrument) {
    fuzz::Require(dialogue.instrument_open, "only an open instrument session is closed");
    dialogue.instrument_open = false;
  } else {
    fuzz::Require(vi == kResourceManager && dialogue.manager_open,
                  "only open sessions are closed, each once");
    fuzz::Require(!dialogue.instrument_open,
                  "the instrument session is closed before the resource manager");
    dialogue.manager_open = false;
  }
  Answer answer;
  if (!NextAnswer(false, answer)) return VI_ERROR_CLOSING_FAILED;
  return answer.status;
}

const VisaFunctions kFuzzVisa = {FuzzOpenDefaultRM, FuzzOpen,  FuzzSetAttribute, FuzzWrite,
                                 FuzzRead,          FuzzClose, nullptr,          nullptr};

class NullBuffer : public std::streambuf {
 protected:
  int overflow(int c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

std::string Doubled(const std::string& text) {
  std::string out;
  for (char c : text) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  return out;
}

bool HasControlCharacter(const std::string& text) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return true;
  }
  return false;
}

void CheckDialogue(const std::vector<std::string>& parameters, int exit_status) {
  const std::string& setup_name = parameters[0];
  fuzz::Require(!dialogue.manager_open && !dialogue.instrument_open,
                "every session opened is closed");

  if (parameters.size() == 1 && (setup_name == "--help" || setup_name == "-h" ||
                                 setup_name == "/?" || setup_name == "--version")) {
    fuzz::Require(!dialogue.any_call && exit_status == 0, "help and version touch no VISA");
    return;
  }

  // The listing mode searches and reports; it never reloads, and its exit
  // status is its own: found (0), none (1), no searching library (3), a
  // malformed expression (4).
  if (setup_name == "--list") {
    fuzz::Require(exit_status == 0 || exit_status == 1 || exit_status == 3 || exit_status == 4,
                  "--list ends with one of its four statuses");
    return;
  }

  const int32_t result = status_code;
  fuzz::Require(result == kResultSuccess || result == kResultIoFailed ||
                    result == kResultVisaOpenFailed || result == kResultInvalidAddress ||
                    result == kResultSetupNotAvailable ||
                    result == kResultUnsupportedInstrument || result == kResultUnsafeSetupName,
                "the result is one of the documented codes");
  const int32_t flags = parameters.size() >= 2 ? DecimalPrefix(parameters[1].c_str()) : 0;
  fuzz::Require(exit_status == ((flags & kFlagResultAsExitStatus) ? result : 0),
                "the exit status is the result only with flag bit 256");

  if (HasControlCharacter(setup_name)) {
    fuzz::Require(result == kResultUnsafeSetupName && !dialogue.any_call,
                  "a setup name with a control character makes no VISA call");
    return;
  }
  const std::string address = parameters.size() == 3 ? parameters[2] : kDefaultAddress;
  const size_t instr = address.find(kInstrToken);
  if (instr == std::string::npos || instr == 0) {
    fuzz::Require(result == kResultInvalidAddress && !dialogue.any_call,
                  "an address without INSTR makes no VISA call");
    return;
  }
  fuzz::Require(dialogue.opened_resource.empty() ||
                    dialogue.opened_resource == address.substr(0, instr + sizeof kInstrToken - 1),
                "the resource name is the address up to its first INSTR, whole");

  const std::vector<std::string>& writes = dialogue.writes;
  fuzz::Require(writes.empty() || writes.front() == kIdentityQuery,
                "the identity query comes first");
  size_t drain_queries = 0;
  int recall_family = -1;
  bool status_queried = false;
  for (size_t i = 0; i < writes.size(); ++i) {
    const std::string& command = writes[i];
    bool known = false;
    for (const char* fixed : kFixedCommands) known = known || command == fixed;
    for (int family = 0; family < 3; ++family) {
      const RecallForm& form = kRecallForms[family];
      if (command == form.prefix + Doubled(setup_name) + form.suffix) {
        fuzz::Require(recall_family < 0, "the recall command is sent once");
        recall_family = family;
        known = true;
      }
    }
    fuzz::Require(known, "every command sent is one of the dialogue's, naming the given setup");
    if (command == kNextErrorQuery) ++drain_queries;
    if (command == "*STB?") status_queried = true;
    if (command == kPanelCommand) {
      fuzz::Require(i + 1 == writes.size(), "the panel command comes last");
      fuzz::Require(recall_family >= 0 && kRecallForms[recall_family].panel_follows,
                    "the panel command follows a recall on its family only");
      fuzz::Require(result == (dialogue.last_write_failed ? kResultIoFailed : kResultSuccess),
                    "the panel command follows a successful reload");
    }
  }
  fuzz::Require(drain_queries <= static_cast<size_t>(kMaxErrorQueueReads),
                "the error queue drain stops at its bound");

  if (dialogue.io_failed) {
    fuzz::Require(result == kResultIoFailed, "after a failed write or read the result is 2");
  }
  if (dialogue.reply_abandoned) {
    fuzz::Require(result == kResultIoFailed,
                  "the rest of a reply is never left for the next command");
  }
  if (result == kResultSuccess || result == kResultSetupNotAvailable) {
    fuzz::Require(recall_family >= 0 && status_queried,
                  "a verdict on the recall needs the recall and the status registers");
  }
  if (result == kResultVisaOpenFailed) {
    fuzz::Require(writes.empty(), "a failed open ends the run before any command");
  }
  if (result == kResultUnsupportedInstrument) {
    fuzz::Require(writes.size() == 1, "an unsupported instrument is sent nothing after *IDN?");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Verbose runs wait for a key press on a terminal; a fuzzer must not.
  if (std::freopen("/dev/null", "r", stdin) == nullptr) std::fclose(stdin);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string_view> segments =
      fuzz::Split(fuzz::AsText(data, size), fuzz::kSegmentSeparator);
  std::vector<std::string> parameters;
  for (std::string_view part : fuzz::Split(segments[0], fuzz::kPartSeparator)) {
    // A command-line argument ends at its first NUL.
    parameters.emplace_back(part.substr(0, part.find('\0')));
  }
  dialogue = Dialogue{};
  dialogue.answers.assign(segments.begin() + 1, segments.end());

  std::vector<std::string> storage = {"morvelt"};
  storage.insert(storage.end(), parameters.begin(), parameters.end());
  std::vector<char*> argv;
  for (std::string& argument : storage) argv.push_back(argument.data());
  argv.push_back(nullptr);

  ResetRunState();
  UseVisaFunctions(&kFuzzVisa);
  NullBuffer discard;
  std::streambuf* previous = std::cout.rdbuf(&discard);
  const int exit_status = RunTool(static_cast<int>(storage.size()), argv.data());
  std::cout.rdbuf(previous);
  std::cout.clear();
  UseVisaFunctions(nullptr);

  CheckDialogue(parameters, exit_status);
  return 0;
}
