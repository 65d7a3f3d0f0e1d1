// Time bounds in tests: an operation must end within its documented bound
// plus this slack, which absorbs the sanitizer build and a busy machine.
#ifndef MORVELT_TESTS_VISA_TEST_TIMING_H
#define MORVELT_TESTS_VISA_TEST_TIMING_H

#include <algorithm>
#include <chrono>

#include "visa/links/transports.h"

namespace visa_test {

using Millis = std::chrono::milliseconds;

constexpr Millis kSlack{700};

// The larger I/O margin of the two LAN transports: what the HiSLIP tests
// allow beyond the session timeout before kSlack (HiSLIP's own margin is
// none, VXI-11's the larger).
constexpr Millis kLanMargin =
    std::max(visa::kVxi11Transport.io_margin, visa::kHislipTransport.io_margin);

inline Millis since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - start);
}

}  // namespace visa_test

#endif
