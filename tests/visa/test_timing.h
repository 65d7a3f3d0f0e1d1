// Time bounds in tests: an operation must end within its documented bound
// plus this slack, which absorbs the sanitizer build and a busy machine.
#ifndef MORVELT_TESTS_VISA_TEST_TIMING_H
#define MORVELT_TESTS_VISA_TEST_TIMING_H

#include <chrono>

namespace visa_test {

using Millis = std::chrono::milliseconds;

constexpr Millis kSlack{700};

inline Millis since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - start);
}

}  // namespace visa_test

#endif
