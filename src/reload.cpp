#include "reload.h"

#include <string>

#include "channel.h"
#include "run.h"

namespace {

constexpr char kIdentityQuery[] = "*IDN?";
constexpr char kAllErrorsQuery[] = "SYSTem:ERRor:ALL?";
constexpr char kNextErrorQuery[] = "SYSTem:ERRor?";
constexpr char kSelectAllCommand[] = "MMEM:SEL:ALL";
constexpr char kStatusByteQuery[] = "*STB?";
constexpr char kEventStatusQuery[] = "*ESR?";
constexpr char kPanelCommand[] = "DISP:MENU:KEY:SEL 'TRM_Panel.bat'";

// IEEE 488.2 status byte and standard event status register bits.
constexpr int32_t kStbErrorQueueNotEmpty = 0x04;
constexpr int32_t kEsrExecutionError = 0x10;
constexpr int32_t kEsrCommandError = 0x20;

enum class Preparation {
  kReadAllErrors,    // one "SYSTem:ERRor:ALL?" empties the queue
  kDrainErrorQueue,  // "SYSTem:ERRor?" until the queue reports empty, then select all
};

struct InstrumentFamily {
  const char* identity_token;
  int32_t code;
  Preparation preparation;
  const char* recall_prefix;
  const char* recall_suffix;
};

// Tested in this order; the first token that matches decides.
const InstrumentFamily kFamilies[] = {
    {"PLQ", kFamilyPlq, Preparation::kReadAllErrors, "MMEM:LOAD:STAT 1,'C:\\K_V\\Instr\\user\\",
     ".dfl'"},
    {"QN", kFamilyQn, Preparation::kReadAllErrors,
     "MMEM:LOAD:STAT 1,'C:\\Kelvane\\NWA\\RecallSets\\", ".qnd'"},
    // The setup name already carries its extension on this family.
    {"PLT", kFamilyPlt, Preparation::kDrainErrorQueue, "MMEM:LOAD:STAT 1,'C:\\K_V\\Instr\\user\\",
     "'"},
};

// A token counts only when its first occurrence is past the start of the
// identity; the search does not look beyond that first occurrence.
bool IdentityNamesToken(const std::string& identity, const char* token) {
  const size_t at = identity.find(token);
  return at != std::string::npos && at > 0;
}

const InstrumentFamily* ClassifyIdentity(const std::string& identity) {
  for (const InstrumentFamily& family : kFamilies) {
    if (IdentityNamesToken(identity, family.identity_token)) return &family;
  }
  return nullptr;
}

// IEEE 488.2 string data: a quote inside the string is doubled, so the name
// cannot close the quoted file name and append commands of its own.
std::string QuotedStringContent(const std::string& text) {
  std::string content;
  for (char c : text) {
    content.push_back(c);
    if (c == '\'') content.push_back('\'');
  }
  return content;
}

bool DialogueFailed() { return status_code == kResultIoFailed; }

// Sends a query and reads its reply; after a failed write nothing is read,
// and the reply is what a read that delivers nothing gives.
bool Query(ViSession session, const char* query, std::string& reply) {
  RemOut(session, query);
  if (DialogueFailed()) {
    reply = EmptyReplyField();
    return false;
  }
  reply = RemInp(session);
  return !DialogueFailed();
}

bool Send(ViSession session, const std::string& command) {
  RemOut(session, command);
  return !DialogueFailed();
}

// Queries one status register. Its value is the reply's leading integer
// even when the reply is not a plain number, so the trace shows what came.
bool QueryRegister(ViSession session, const char* query, std::string& reply, int32_t& value) {
  const bool answered = Query(session, query, reply);
  value = xstoi(reply);
  if (answered && !IsDecimalReply(reply)) status_code = kResultIoFailed;
  return !DialogueFailed();
}

bool DrainErrorQueue(ViSession session, std::string& identity) {
  const auto started = DialogueNow();
  for (int reads = 0; reads < kMaxErrorQueueReads; ++reads) {
    if (DialogueNow() - started >= kMaxErrorQueueDrainTime) break;
    if (!Query(session, kNextErrorQuery, identity)) return false;
    if (xstoi(identity) == 0) break;
  }
  return true;
}

bool Prepare(ViSession session, const InstrumentFamily& family, std::string& identity) {
  switch (family.preparation) {
    case Preparation::kReadAllErrors:
      return Query(session, kAllErrorsQuery, identity);
    case Preparation::kDrainErrorQueue:
      return DrainErrorQueue(session, identity) && Send(session, kSelectAllCommand);
  }
  return false;
}

bool RecallSucceeded(int32_t family, int32_t stb, int32_t esr) {
  switch (family) {
    // This family also answers a good recall with a queued command error and
    // no execution error.
    case kFamilyPlq:
      return (stb == 0 && esr == 0) || (stb == kStbErrorQueueNotEmpty && esr == kEsrCommandError);
    case kFamilyPlt:
      return stb == 0;
    case kFamilyQn:
      return stb == 0 && esr == 0;
    default:
      return false;
  }
}

bool RecallRejected(int32_t stb, int32_t esr) {
  return (stb & kStbErrorQueueNotEmpty) != 0 && (esr & kEsrExecutionError) != 0;
}

}  // namespace

bool SetupNameIsSendable(std::string_view setup_name) {
  for (char c : setup_name) {
    if (IsControlCharacter(c)) return false;
  }
  return true;
}

bool IdentifyAndLoad(ViSession session, const std::string& setup_name, std::string& identity) {
  const bool identified = Query(session, kIdentityQuery, identity);
  if (debugx) {
    TraceLine("");
    TraceLine("**3** remote instrument detected :");
    TraceReply(identity);
    TraceLine("");
  }
  if (!identified) return false;

  const InstrumentFamily* family = ClassifyIdentity(identity);
  act_instr = family != nullptr ? family->code : kFamilyUnsupported;
  par_1 = setup_name;
  if (family == nullptr) {
    status_code = kResultUnsupportedInstrument;
    return false;
  }

  if (!Prepare(session, *family, identity)) return false;
  par_2 = std::string(family->recall_prefix) + QuotedStringContent(par_1) + family->recall_suffix;
  if (debugx) {
    TraceLine("**4** status load command to INSTR :");
    TraceLine(par_2);
    TraceLine("");
  }
  return Send(session, par_2);
}

void VerifyLoad(ViSession session, std::string& identity) {
  int32_t stb = 0;
  int32_t esr = 0;
  std::string event_status;
  // After a failed exchange the registers say nothing about the recall.
  if (QueryRegister(session, kStatusByteQuery, identity, stb) &&
      QueryRegister(session, kEventStatusQuery, event_status, esr)) {
    if (RecallSucceeded(act_instr, stb, esr)) {
      status_code = kResultSuccess;
      if (act_instr == kFamilyQn) Send(session, kPanelCommand);
    } else if (RecallRejected(stb, esr)) {
      status_code = kResultSetupNotAvailable;
    }
  }

  if (debugx) {
    TraceLine("**5** INSTR status byte & error status register :");
    TraceLine("Status STB :" + std::to_string(stb));
    TraceLine("Status ESR :" + std::to_string(esr));
    TraceLine("");
  }
}
