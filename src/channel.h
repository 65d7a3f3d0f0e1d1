// Remote-control channel: the only path to the instrument. Opens and closes
// the session, writes one message, reads one whole reply and reads a
// reply's leading integer; every VISA call goes through the table of
// visa_binding.h.
#ifndef MORVELT_CHANNEL_H
#define MORVELT_CHANNEL_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "visa/api/visa_abi.h"
#include "visa_binding.h"

extern ViSession defaultRM;

// I/O timeout of the instrument session, in milliseconds.
constexpr ViAttrState kInstrumentTimeoutMs = 500;
// Every read asks for this many bytes.
constexpr ViUInt32 kReadChunkSize = 256;
// A reply field is blank-filled to at least this length.
constexpr size_t kReplyFieldSize = 84;
// A reply longer than this is cut off and counted as a failed read.
constexpr size_t kMaxReplySize = 64 * 1024;
// The reads of one reply end within this long after its first read began,
// however the reply trickles in: a later read is given only the time left
// as its timeout, and none starts once it is up. Past it the exchange has
// failed.
constexpr std::chrono::milliseconds kMaxReplyTime{2 * kInstrumentTimeoutMs};
// xstoi looks at no more than this many leading characters.
constexpr size_t kIntegerFieldWidth = 10;

ViSession RemOpen(std::string address);
void RemOut(ViSession vi, std::string text);
std::string RemInp(ViSession vi);
void RemClose(ViSession vi);
int32_t xstoi(std::string text);

// The reply field of a read that delivered nothing.
std::string EmptyReplyField();

// The reply field holds one decimal integer as an instrument sends a
// register's value: blanks, an optional sign, digits, then nothing but
// blanks and the line end.
bool IsDecimalReply(const std::string& field);

// The clock the dialogue's time bounds are measured on. A test installs its
// own, so a bound of seconds is tested without waiting for it; nullptr
// returns to the steady clock.
using DialogueClock = std::chrono::steady_clock::time_point (*)();
void UseDialogueClock(DialogueClock clock);
std::chrono::steady_clock::time_point DialogueNow();

// Decimal conversion as atoi does it (leading white space, one sign,
// digits), saturating at the limits of int32_t instead of overflowing.
int32_t DecimalPrefix(const char* text);

#endif
