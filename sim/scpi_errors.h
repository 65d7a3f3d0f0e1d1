// The entries of the instrument's error queue: SCPI error numbers with the
// texts the standard gives them.
#ifndef MORVELT_SIM_SCPI_ERRORS_H
#define MORVELT_SIM_SCPI_ERRORS_H

#include <string>

namespace sim {

struct ErrorEntry {
  int code = 0;
  std::string text;
  bool operator==(const ErrorEntry& other) const {
    return code == other.code && text == other.text;
  }
};

inline const ErrorEntry kNoError{0, "No error"};
// Command errors (-1xx): the message was not understood.
inline const ErrorEntry kSyntaxError{-102, "Syntax error"};
inline const ErrorEntry kDataTypeError{-104, "Data type error"};
inline const ErrorEntry kParameterNotAllowed{-108, "Parameter not allowed"};
inline const ErrorEntry kMissingParameter{-109, "Missing parameter"};
inline const ErrorEntry kUndefinedHeader{-113, "Undefined header"};
inline const ErrorEntry kInvalidStringData{-151, "Invalid string data"};
// Execution errors (-2xx): understood, but it could not be done.
inline const ErrorEntry kSettingsConflict{-221, "Settings conflict"};
inline const ErrorEntry kDataOutOfRange{-222, "Data out of range"};
inline const ErrorEntry kTooMuchData{-223, "Too much data"};
inline const ErrorEntry kFileNameNotFound{-256, "File name not found"};
// Device-specific errors (-3xx).
inline const ErrorEntry kQueueOverflow{-350, "Queue overflow"};
// Query errors (-4xx): the controller broke the message exchange rules.
inline const ErrorEntry kQueryInterrupted{-410, "Query INTERRUPTED"};
inline const ErrorEntry kQueryUnterminated{-420, "Query UNTERMINATED"};
inline const ErrorEntry kQueryDeadlocked{-430, "Query DEADLOCKED"};

}  // namespace sim

#endif
