#include "sim/family.h"

#include "proto/ascii.h"

namespace sim {

namespace {

constexpr std::string_view kSetupDirectoryPlq = "C:\\K_V\\Instr\\user\\";
constexpr std::string_view kSetupDirectoryQn = "C:\\Kelvane\\NWA\\RecallSets\\";

}  // namespace

std::optional<Family> parse_family(std::string_view name) {
  if (ascii::equals_nocase(name, "PLQ")) return Family::kPLQ;
  if (ascii::equals_nocase(name, "QN")) return Family::kQN;
  if (ascii::equals_nocase(name, "PLT")) return Family::kPLT;
  return std::nullopt;
}

std::string default_identity(Family family) {
  switch (family) {
    case Family::kQN:
      return "Kelvane,QN-20,100519,1.8";
    case Family::kPLT:
      return "Kelvane,PLT-26,100317,3.4";
    case Family::kPLQ:
      break;
  }
  return "Kelvane,PLQ-40,100042,2.1";
}

std::string_view setup_directory(Family family) {
  return family == Family::kQN ? kSetupDirectoryQn : kSetupDirectoryPlq;
}

std::optional<std::string> store_file_name(Family family, std::string_view instrument_path) {
  const std::string_view directory = setup_directory(family);
  if (instrument_path.size() < directory.size() ||
      !ascii::equals_nocase(instrument_path.substr(0, directory.size()), directory)) {
    return std::nullopt;
  }
  const std::string_view name = instrument_path.substr(directory.size());
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(name);
}

}  // namespace sim
