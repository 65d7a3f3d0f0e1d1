// The syntax of IEEE 488.2 / SCPI program messages: a message split into its
// units, a unit into its header and parameters, and headers matched against
// patterns written as in a command reference. No instrument state here.
#ifndef MORVELT_SIM_SCPI_PARSER_H
#define MORVELT_SIM_SCPI_PARSER_H

#include <string>
#include <string_view>
#include <vector>

#include "sim/scpi_errors.h"

namespace sim {

struct Parameter {
  enum class Kind { kNumber, kString, kCharacter };
  Kind kind = Kind::kCharacter;
  // A string's text with its quotes taken off and doubled quotes undone.
  std::string text;
};

struct ProgramUnit {
  std::vector<std::string> mnemonics;
  // *XXX: a common command, a single mnemonic with its star.
  bool common = false;
  // The header started with a colon: it is taken from the root.
  bool absolute = false;
  bool query = false;
  std::vector<Parameter> parameters;
};

// IEEE 488.2 white space taken off both ends.
std::string_view trim_white_space(std::string_view text);

// Splits at `separator` wherever it stands outside quoted strings; a quote
// doubled inside a string belongs to the string.
std::vector<std::string_view> split_outside_quotes(std::string_view text, char separator);

// Parses one program message unit (white space around it allowed). Returns
// null when the unit is well formed, else the command error it makes.
const ErrorEntry* parse_unit(std::string_view unit, ProgramUnit& parsed);

// A header as a command reference writes it: the upper-case part of each
// node is its short form, [:NODE] may be left out, a trailing ? marks the
// query form. Common commands (*XXX) are a single node.
class HeaderPattern {
 public:
  explicit HeaderPattern(std::string_view pattern);
  bool query() const { return query_; }
  // True when the mnemonics, in any case, spell this header in short or
  // long forms.
  bool matches(const std::vector<std::string>& mnemonics) const;

 private:
  struct Node {
    std::string short_form;
    std::string long_form;
    bool optional = false;
  };
  bool matches_from(const std::vector<std::string>& mnemonics, size_t m, size_t n) const;

  std::vector<Node> nodes_;
  bool query_ = false;
};

}  // namespace sim

#endif
