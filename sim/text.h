// ASCII case rules for the names the box takes in any case (device names,
// sub-addresses, families, setup paths, SCPI headers): no locale, so a name
// matches the same way on every system.
#ifndef MORVELT_SIM_TEXT_H
#define MORVELT_SIM_TEXT_H

#include <cstddef>
#include <string_view>

namespace sim {

inline char ascii_upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

inline bool equals_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
  }
  return true;
}

}  // namespace sim

#endif
