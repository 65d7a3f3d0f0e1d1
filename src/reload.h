// Setup reload procedure: identification, family choice, error-queue
// clearing, the recall command and the verdict on the status registers.
// The first failed write or read ends the dialogue: nothing more is sent to
// the instrument, and the run goes on to close the session and report.
#ifndef MORVELT_RELOAD_H
#define MORVELT_RELOAD_H

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "visa/api/visa_abi.h"

// act_instr values.
constexpr int32_t kFamilyQn = 0;
constexpr int32_t kFamilyPlq = 1;
constexpr int32_t kFamilyPlt = 2;
constexpr int32_t kFamilyUnsupported = 3;

// The "SYSTem:ERRor?" drain gives up after this many reads, or once it has
// taken this long, whichever comes first; a slow instrument whose queue
// never empties would otherwise hold the run for many minutes.
constexpr int kMaxErrorQueueReads = 1000;
constexpr std::chrono::seconds kMaxErrorQueueDrainTime{10};

// C0 control characters and DEL: they cannot travel inside SCPI string
// data, and a terminal would act on them.
constexpr unsigned char kFirstPrintable = 0x20;
constexpr unsigned char kDelete = 0x7F;
inline bool IsControlCharacter(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < kFirstPrintable || byte == kDelete;
}

// A setup name that cannot travel inside the recall command's quoted
// string: it holds a control character.
bool SetupNameIsSendable(std::string_view setup_name);

// Identifies the instrument, prepares it and sends the recall command.
// Returns false when the run must go straight to closing and the report:
// an exchange failed, or the instrument is unsupported.
bool IdentifyAndLoad(ViSession session, const std::string& setup_name, std::string& identity);

// Reads the status byte and the event status register after the recall and
// records the verdict. A register reply that is not a decimal integer
// counts as a failed exchange.
void VerifyLoad(ViSession session, std::string& identity);

#endif
