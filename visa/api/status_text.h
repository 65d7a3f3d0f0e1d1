// A short text for every completion and error code of the VISA standard,
// for viStatusDesc.
#ifndef MORVELT_VISA_STATUS_TEXT_H
#define MORVELT_VISA_STATUS_TEXT_H

#include "visa/include/visa.h"

namespace visa {

// The text of status, or null for a code the standard does not define.
const char* status_text(ViStatus status);
// What viStatusDesc says of a code it does not know.
constexpr const char* kUnknownStatusText = "Unknown status code.";

}  // namespace visa

#endif
