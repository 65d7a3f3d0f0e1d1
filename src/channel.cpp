#include "channel.h"

#include <algorithm>
#include <climits>
#include <string>
#include <utility>

#include "run.h"

ViSession defaultRM = VI_NULL;

namespace {

constexpr char kInstrToken[] = "INSTR";
constexpr size_t kInstrTokenLength = sizeof(kInstrToken) - 1;
// The interface of a serial resource (ASRLn, ASRL/dev/...).
constexpr char kSerialInterface[] = "ASRL";
constexpr size_t kSerialInterfaceLength = sizeof(kSerialInterface) - 1;

bool IsSerialResource(const std::string& resource) {
  if (resource.size() < kSerialInterfaceLength) return false;
  for (size_t i = 0; i < kSerialInterfaceLength; ++i) {
    const char c = resource[i];
    const char upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    if (upper != kSerialInterface[i]) return false;
  }
  return true;
}

DialogueClock installed_clock = nullptr;

void RecordFailure(int32_t code) { status_code = code; }

bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Received bytes as the reply field holds them: shorter replies are ended
// by a NUL and blank-filled to the field's size.
std::string ToReplyField(std::string bytes) {
  if (bytes.size() < kReplyFieldSize) {
    bytes.push_back('\0');
    bytes.resize(kReplyFieldSize, ' ');
  }
  return bytes;
}

}  // namespace

ViSession RemOpen(std::string address) {
  const size_t instr = address.find(kInstrToken);
  if (instr == std::string::npos || instr == 0) {
    RecordFailure(kResultInvalidAddress);
    return VI_NULL;
  }
  // Whatever follows the first INSTR is not part of the resource name.
  const std::string resource = address.substr(0, instr + kInstrTokenLength);

  const VisaFunctions& visa = Visa();
  if (visa.open_default_rm(&defaultRM) < VI_SUCCESS) {
    defaultRM = VI_NULL;
    RecordFailure(kResultVisaOpenFailed);
    return VI_NULL;
  }
  ViSession session = VI_NULL;
  if (visa.open(defaultRM, resource.c_str(), VI_NULL, 0, &session) < VI_SUCCESS) {
    RecordFailure(kResultVisaOpenFailed);
    return VI_NULL;
  }
  // A library that cannot set the timeout still gets its chance to talk.
  visa.set_attribute(session, VI_ATTR_TMO_VALUE, kInstrumentTimeoutMs);
  // A serial line has no END: VISA's default end-out mode would leave the
  // instrument no way to tell where a command ends, so every write ends
  // with the termination character ('\n', VISA's default, as is ending a
  // read on it).
  if (IsSerialResource(resource)) {
    visa.set_attribute(session, VI_ATTR_ASRL_END_OUT, VI_ASRL_END_TERMCHAR);
  }
  return session;
}

void RemOut(ViSession vi, std::string text) {
  ViUInt32 written = 0;
  const ViStatus status = Visa().write(vi, reinterpret_cast<ViConstBuf>(text.data()),
                                       static_cast<ViUInt32>(text.size()), &written);
  if (status < VI_SUCCESS) RecordFailure(kResultIoFailed);
}

std::string RemInp(ViSession vi) {
  // At most kMaxReplySize bytes, in reads of kReadChunkSize. Counting reads
  // rather than bytes also ends a reply from a library that reports a
  // filled count (VI_SUCCESS_MAX_CNT) while delivering fewer bytes, even
  // none, which would otherwise never end.
  static_assert(kMaxReplySize % kReadChunkSize == 0, "a whole number of reads");
  constexpr size_t kMaxReadsPerReply = kMaxReplySize / kReadChunkSize;
  const std::chrono::milliseconds kSessionTimeout{kInstrumentTimeoutMs};
  const VisaFunctions& visa = Visa();
  const auto reply_deadline = DialogueNow() + kMaxReplyTime;
  bool timeout_shortened = false;
  bool failed = false;
  std::string field;
  ViByte chunk[kReadChunkSize];
  for (size_t reads = 1;; ++reads) {
    // A slow reply that keeps coming must not hold the run read after read:
    // the reply's time bounds its later reads.
    if (reads > 1) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(reply_deadline - DialogueNow());
      if (left.count() <= 0) {
        failed = true;
        break;
      }
      if (left < kSessionTimeout) {
        visa.set_attribute(vi, VI_ATTR_TMO_VALUE, static_cast<ViAttrState>(left.count()));
        timeout_shortened = true;
      }
    }
    ViUInt32 count = 0;
    const ViStatus status = visa.read(vi, chunk, kReadChunkSize, &count);
    if (count > kReadChunkSize) count = kReadChunkSize;
    field.append(reinterpret_cast<const char*>(chunk), count);
    if (status < VI_SUCCESS) {
      failed = true;
      break;
    }
    // The count ran out before the reply did: the rest is still waiting on
    // the instrument and must not be taken for the answer to the next query.
    if (status != VI_SUCCESS_MAX_CNT) break;
    if (reads >= kMaxReadsPerReply) {
      failed = true;
      break;
    }
  }
  if (failed) {
    RecordFailure(kResultIoFailed);
  } else if (timeout_shortened) {
    // After a failed exchange nothing more is read or written; a reply
    // read whole leaves the session its own timeout for the next ones.
    visa.set_attribute(vi, VI_ATTR_TMO_VALUE, kInstrumentTimeoutMs);
  }
  return ToReplyField(std::move(field));
}

void RemClose(ViSession vi) {
  const VisaFunctions& visa = Visa();
  if (vi != VI_NULL) visa.close(vi);
  if (defaultRM != VI_NULL) {
    visa.close(defaultRM);
    defaultRM = VI_NULL;
  }
}

int32_t DecimalPrefix(const char* text) {
  while (IsAsciiSpace(*text)) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') {
    negative = *text == '-';
    ++text;
  }
  const int64_t limit = negative ? -static_cast<int64_t>(INT32_MIN) : INT32_MAX;
  int64_t magnitude = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    magnitude = magnitude * 10 + (*text - '0');
    if (magnitude > limit) magnitude = limit;
  }
  return static_cast<int32_t>(negative ? -magnitude : magnitude);
}

int32_t xstoi(std::string text) {
  const std::string field = text.substr(0, std::min(text.find('\0'), kIntegerFieldWidth));
  return DecimalPrefix(field.c_str());
}

std::string EmptyReplyField() { return ToReplyField(""); }

bool IsDecimalReply(const std::string& field) {
  // The received bytes end at the NUL that the field's padding follows; a
  // field of kReplyFieldSize or more bytes holds them alone.
  size_t end = field.size();
  const size_t nul = field.find('\0');
  if (nul != std::string::npos) {
    if (field.find_first_not_of(' ', nul + 1) != std::string::npos) return false;
    end = nul;
  }
  size_t i = 0;
  while (i < end && IsBlank(field[i])) ++i;
  if (i < end && (field[i] == '+' || field[i] == '-')) ++i;
  const size_t digits = i;
  while (i < end && IsDigit(field[i])) ++i;
  if (i == digits) return false;
  for (; i < end; ++i) {
    if (!IsBlank(field[i]) && !IsLineEnd(field[i])) return false;
  }
  return true;
}

void UseDialogueClock(DialogueClock clock) { installed_clock = clock; }

std::chrono::steady_clock::time_point DialogueNow() {
  return installed_clock != nullptr ? installed_clock() : std::chrono::steady_clock::now();
}
