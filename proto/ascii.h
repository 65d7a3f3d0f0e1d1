// ASCII case rules for the names every side takes in any case (resource
// names, host names, device names, sub-addresses, SCPI headers): no locale,
// so a name matches the same way on every system.
#ifndef MORVELT_PROTO_ASCII_H
#define MORVELT_PROTO_ASCII_H

#include <cstddef>
#include <string_view>

namespace ascii {

inline char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

inline bool equals_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (upper(a[i]) != upper(b[i])) return false;
  }
  return true;
}

}  // namespace ascii

#endif
