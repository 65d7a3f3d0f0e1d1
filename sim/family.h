// What sets the three simulated instrument families apart: the identity a
// box of each answers with and the directory on the instrument that holds
// its stored setups.
#ifndef MORVELT_SIM_FAMILY_H
#define MORVELT_SIM_FAMILY_H

#include <optional>
#include <string>
#include <string_view>

namespace sim {

enum class Family { kPLQ, kQN, kPLT };

// Parses PLQ, QN or PLT (any case).
std::optional<Family> parse_family(std::string_view name);
// The *IDN? reply of a box of that family, without the newline.
std::string default_identity(Family family);

// Where recalled setups live on the instrument, and therefore the prefix a
// MMEM:LOAD:STAT path must carry.
std::string_view setup_directory(Family family);

// The plain file name a setup path names inside the family's setup
// directory, or nothing when the path lies outside it or tries to leave it.
std::optional<std::string> store_file_name(Family family, std::string_view instrument_path);

}  // namespace sim

#endif
