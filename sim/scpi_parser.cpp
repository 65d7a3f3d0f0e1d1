#include "sim/scpi_parser.h"

#include "proto/ascii.h"

namespace sim {

namespace {

// IEEE 488.2 white space: every byte from 0x00 to 0x20 except the newline,
// which ends a message. The newline is accepted here as well because it can
// only reach a unit from inside quotes, where this is never asked.
bool is_white_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_quote(char c) { return c == '\'' || c == '"'; }

std::string upper(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = ascii::upper(c);
  return result;
}

// <decimal numeric program data>: mantissa with optional sign and point,
// optional exponent.
bool is_decimal_number(std::string_view text) {
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  size_t digits = 0;
  while (i < text.size() && is_digit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    size_t exponent_digits = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return false;
  }
  return i == text.size();
}

bool is_mnemonic(std::string_view text) {
  if (text.empty() || !is_letter(text.front())) return false;
  for (char c : text) {
    if (!is_letter(c) && !is_digit(c) && c != '_') return false;
  }
  return true;
}

const ErrorEntry* parse_parameters(std::string_view text, std::vector<Parameter>& parameters) {
  size_t p = 0;
  while (p < text.size()) {
    while (p < text.size() && is_white_space(text[p])) ++p;
    Parameter parameter;
    if (p < text.size() && is_quote(text[p])) {
      const char quote = text[p++];
      bool closed = false;
      while (p < text.size() && !closed) {
        if (text[p] != quote) {
          parameter.text.push_back(text[p++]);
        } else if (p + 1 < text.size() && text[p + 1] == quote) {
          parameter.text.push_back(quote);
          p += 2;
        } else {
          ++p;
          closed = true;
        }
      }
      if (!closed) return &kInvalidStringData;
      parameter.kind = Parameter::Kind::kString;
      while (p < text.size() && is_white_space(text[p])) ++p;
    } else {
      const size_t start = p;
      while (p < text.size() && text[p] != ',') ++p;
      const std::string_view token = trim_white_space(text.substr(start, p - start));
      if (is_decimal_number(token)) {
        parameter.kind = Parameter::Kind::kNumber;
      } else if (is_mnemonic(token)) {
        parameter.kind = Parameter::Kind::kCharacter;
      } else {
        return &kSyntaxError;
      }
      parameter.text = std::string(token);
    }
    parameters.push_back(std::move(parameter));
    if (p == text.size()) break;
    // Only a comma may follow a parameter, and another parameter must follow it.
    if (text[p] != ',' || p + 1 == text.size()) return &kSyntaxError;
    ++p;
  }
  return nullptr;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty() && is_white_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_white_space(text.back())) text.remove_suffix(1);
  return text;
}

std::vector<std::string_view> split_outside_quotes(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  char open_quote = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (open_quote != 0) {
      if (c == open_quote) {
        if (i + 1 < text.size() && text[i + 1] == open_quote) {
          ++i;
        } else {
          open_quote = 0;
        }
      }
    } else if (is_quote(c)) {
      open_quote = c;
    } else if (c == separator) {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  parts.push_back(text.substr(start));
  return parts;
}

const ErrorEntry* parse_unit(std::string_view unit, ProgramUnit& parsed) {
  unit = trim_white_space(unit);
  if (unit.empty()) return &kSyntaxError;
  size_t i = 0;
  if (unit[i] == '*') {
    parsed.common = true;
    const size_t start = ++i;
    while (i < unit.size() && is_letter(unit[i])) ++i;
    if (i == start) return &kSyntaxError;
    parsed.mnemonics.push_back("*" + std::string(unit.substr(start, i - start)));
  } else {
    if (unit[i] == ':') {
      parsed.absolute = true;
      ++i;
    }
    while (true) {
      const size_t start = i;
      while (i < unit.size() && (is_letter(unit[i]) || is_digit(unit[i]) || unit[i] == '_')) ++i;
      const std::string_view mnemonic = unit.substr(start, i - start);
      if (!is_mnemonic(mnemonic)) return &kSyntaxError;
      parsed.mnemonics.emplace_back(mnemonic);
      if (i == unit.size() || unit[i] != ':') break;
      ++i;
    }
  }
  if (i < unit.size() && unit[i] == '?') {
    parsed.query = true;
    ++i;
  }
  if (i < unit.size() && !is_white_space(unit[i])) return &kSyntaxError;
  return parse_parameters(trim_white_space(unit.substr(i)), parsed.parameters);
}

HeaderPattern::HeaderPattern(std::string_view pattern) {
  if (!pattern.empty() && pattern.back() == '?') {
    query_ = true;
    pattern.remove_suffix(1);
  }
  bool optional = false;
  size_t i = 0;
  while (i < pattern.size()) {
    const char c = pattern[i];
    if (c == '[') {
      optional = true;
      ++i;
    } else if (c == ':' || c == ']') {
      ++i;
    } else {
      const size_t start = i;
      while (i < pattern.size() && pattern[i] != ':' && pattern[i] != '[' && pattern[i] != ']') {
        ++i;
      }
      Node node;
      node.long_form = upper(pattern.substr(start, i - start));
      for (size_t k = start; k < i && (pattern[k] == '*' || !is_letter(pattern[k]) ||
                                       ascii::upper(pattern[k]) == pattern[k]);
           ++k) {
        node.short_form.push_back(pattern[k]);
      }
      node.optional = optional;
      optional = false;
      nodes_.push_back(std::move(node));
    }
  }
}

bool HeaderPattern::matches(const std::vector<std::string>& mnemonics) const {
  return matches_from(mnemonics, 0, 0);
}

bool HeaderPattern::matches_from(const std::vector<std::string>& mnemonics, size_t m,
                                 size_t n) const {
  if (n == nodes_.size()) return m == mnemonics.size();
  if (m < mnemonics.size()) {
    const std::string given = upper(mnemonics[m]);
    if ((given == nodes_[n].short_form || given == nodes_[n].long_form) &&
        matches_from(mnemonics, m + 1, n + 1)) {
      return true;
    }
  }
  return nodes_[n].optional && matches_from(mnemonics, m, n + 1);
}

}  // namespace sim
