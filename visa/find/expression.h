// The search expression of viFindRsrc: a regular expression over resource
// names, optionally followed by an expression over attribute values in
// braces, as the VISA library standard (VPP-4.3) defines them.
//
// Names: `?` any one character, `[list]` and `[^list]` (ranges with `-`),
// `*` and `+` zero or more / one or more of what precedes, `a|b` either
// whole side, `( )` grouping, `\` makes the next character ordinary. The
// whole name must match, without regard to ASCII case.
//
// Attributes: `{VI_ATTR_NAME op value ...}` with `==`, `!=` (any type) and
// `<`, `>`, `<=`, `>=` (numbers), joined by `&&` and `||`, negated with `!`,
// grouped with parentheses (precedence: `!`, `&&`, `||`). Numbers are
// decimal or hexadecimal with `0x`; texts are in double quotes (`\"` and
// `\\` inside) and compare without regard to ASCII case. A comparison on an
// attribute the resource does not have is false.
#ifndef MORVELT_VISA_FIND_EXPRESSION_H
#define MORVELT_VISA_FIND_EXPRESSION_H

#include <bitset>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "visa/find/found_resource.h"

namespace visa::find {

class FindExpression {
 public:
  // False when the expression is malformed (VI_ERROR_INV_EXPR): a bad
  // pattern, an unknown attribute, a value of the wrong type, anything
  // after the closing brace.
  static bool parse(std::string_view text, FindExpression& out);

  bool matches(const FoundResource& resource) const;
  bool matches_name(std::string_view name) const;
  // False only when no name starting with prefix can match: a search may
  // then leave out a source whose names all start so.
  bool may_match_prefix(std::string_view prefix) const;

  // One step of the compiled pattern (a Thompson automaton).
  struct Step {
    enum class Kind { kCharacters, kSplit, kJump, kMatch };
    Kind kind = Kind::kMatch;
    std::bitset<256> characters;
    size_t next = 0;
    size_t other = 0;  // kSplit: the second way
  };

  // One node of the attribute expression, children before parents.
  struct Condition {
    enum class Kind { kCompare, kNot, kAnd, kOr };
    enum class Operator { kEqual, kNotEqual, kLess, kGreater, kLessEqual, kGreaterEqual };
    Kind kind = Kind::kCompare;
    Operator op = Operator::kEqual;
    ViAttr attribute = 0;
    AttributeValue value;
    size_t left = 0;
    size_t right = 0;
  };

 private:
  bool evaluate(size_t node, const FoundResource& resource) const;
  // The automaton's states after reading text (empty: it can match
  // nothing more).
  std::vector<size_t> run(std::string_view text) const;

  std::vector<Step> steps_;
  std::vector<Condition> conditions_;  // empty: no attribute part
};

}  // namespace visa::find

#endif
