// Helpers shared by the fuzz targets: taking an input apart into segments,
// and stopping at once when a target's oracle sees a broken rule.
//
// Inputs are split on separator bytes rather than read as length-prefixed
// fields, so that libFuzzer's insertions and deletions keep most of an input
// meaningful, and so that the seed files stay readable with `cat -v`.
#ifndef MORVELT_TESTS_FUZZ_INPUT_H
#define MORVELT_TESTS_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace fuzz {

// ASCII record separator: between the segments of an input.
constexpr char kSegmentSeparator = '\x1e';
// ASCII unit separator: between the parts of one segment.
constexpr char kPartSeparator = '\x1f';

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// Always at least one part; an empty text gives one empty part.
inline std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// A fuzz target's oracle found a fault: abort so that libFuzzer keeps the
// input, and so that a replay test fails.
[[noreturn]] inline void Violation(const char* rule) {
  std::fprintf(stderr, "fuzz oracle: %s\n", rule);
  std::abort();
}

inline void Require(bool holds, const char* rule) {
  if (!holds) Violation(rule);
}

}  // namespace fuzz

#endif
