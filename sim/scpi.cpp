#include "sim/scpi.h"

#include <cstring>

namespace sim {

namespace {

constexpr std::string_view kSetupDirectoryPlq = "C:\\K_V\\Instr\\user\\";
constexpr std::string_view kSetupDirectoryQn = "C:\\Kelvane\\NWA\\RecallSets\\";

// What the queue holds at power-on with --errors, and what it refills with
// when it never empties.
const ErrorEntry kPresetError{-221, "Settings conflict"};

const ErrorEntry kNoError{0, "No error"};
const ErrorEntry kSyntaxError{-102, "Syntax error"};
const ErrorEntry kDataTypeError{-104, "Data type error"};
const ErrorEntry kParameterNotAllowed{-108, "Parameter not allowed"};
const ErrorEntry kMissingParameter{-109, "Missing parameter"};
const ErrorEntry kUndefinedHeader{-113, "Undefined header"};
const ErrorEntry kInvalidStringData{-151, "Invalid string data"};
const ErrorEntry kTooMuchData{-223, "Too much data"};
const ErrorEntry kFileNameNotFound{-256, "File name not found"};
const ErrorEntry kQueueOverflow{-350, "Queue overflow"};
const ErrorEntry kQueryInterrupted{-410, "Query INTERRUPTED"};
const ErrorEntry kQueryUnterminated{-420, "Query UNTERMINATED"};

// IEEE 488.2 white space: every byte from 0x00 to 0x20 except the newline,
// which ends a message. The newline is accepted here as well because it can
// only reach a unit from inside quotes, where this is never asked.
bool is_white_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

char to_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string upper(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = to_upper(c);
  return result;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (to_upper(a[i]) != to_upper(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_white_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_white_space(text.back())) text.remove_suffix(1);
  return text;
}

bool is_quote(char c) { return c == '\'' || c == '"'; }

// Splits at `separator` wherever it stands outside quoted strings; a quote
// doubled inside a string belongs to the string.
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

}  // namespace

std::optional<Family> parse_family(std::string_view name) {
  if (equals_ignoring_case(name, "PLQ")) return Family::kPLQ;
  if (equals_ignoring_case(name, "QN")) return Family::kQN;
  if (equals_ignoring_case(name, "PLT")) return Family::kPLT;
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
      !equals_ignoring_case(instrument_path.substr(0, directory.size()), directory)) {
    return std::nullopt;
  }
  const std::string_view name = instrument_path.substr(directory.size());
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(name);
}

struct Instrument::CommandSpec {
  struct Node {
    std::string short_form;
    std::string long_form;
    bool optional = false;
  };
  std::vector<Node> nodes;
  bool query = false;
  Handler handler = nullptr;

  // `pattern` is written as in a command reference: the upper-case part of
  // each node is its short form, [:NODE] may be left out, a trailing ? marks
  // the query form. Common commands (*XXX) are a single node.
  CommandSpec(std::string_view pattern, Handler handler_in) : handler(handler_in) {
    if (!pattern.empty() && pattern.back() == '?') {
      query = true;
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
                                         to_upper(pattern[k]) == pattern[k]);
             ++k) {
          node.short_form.push_back(pattern[k]);
        }
        node.optional = optional;
        optional = false;
        nodes.push_back(std::move(node));
      }
    }
  }

  bool matches(const std::vector<std::string>& mnemonics) const {
    return matches_from(mnemonics, 0, 0);
  }

 private:
  bool matches_from(const std::vector<std::string>& mnemonics, size_t m, size_t n) const {
    if (n == nodes.size()) return m == mnemonics.size();
    if (m < mnemonics.size()) {
      const std::string given = upper(mnemonics[m]);
      if ((given == nodes[n].short_form || given == nodes[n].long_form) &&
          matches_from(mnemonics, m + 1, n + 1)) {
        return true;
      }
    }
    return nodes[n].optional && matches_from(mnemonics, m, n + 1);
  }
};

const std::vector<Instrument::CommandSpec>& Instrument::command_table() {
  static const std::vector<CommandSpec> table = {
      {"*IDN?", &Instrument::identify},
      {"*STB?", &Instrument::query_status_byte},
      {"*ESR?", &Instrument::query_event_status},
      {"*CLS", &Instrument::clear_status},
      {"*OPC", &Instrument::operation_complete},
      {"*OPC?", &Instrument::query_operation_complete},
      {"*WAI", &Instrument::no_operation},
      {"*RST", &Instrument::no_operation},
      {"SYSTem:ERRor[:NEXT]?", &Instrument::next_error},
      {"SYSTem:ERRor:ALL?", &Instrument::all_errors},
      {"MMEMory:SELect:ALL", &Instrument::no_operation},
      {"MMEMory:LOAD:STATe", &Instrument::load_state},
      {"DISPlay:MENU:KEY:SELect", &Instrument::select_menu_key},
  };
  return table;
}

Instrument::Instrument(InstrumentConfig config) : config_(std::move(config)) {
  identity_ = config_.identity ? *config_.identity : default_identity(config_.family);
  for (size_t i = 0; i < config_.preloaded_errors && i <= kErrorQueueCapacity; ++i) {
    push_error(kPresetError.code, kPresetError.text, 0);
  }
  refill_if_forever();
}

void Instrument::receive(std::string_view message) {
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  // A newline outside quotes ends a message just as END does.
  for (std::string_view part : split_outside_quotes(message, '\n')) {
    execute_program_message(part);
  }
}

void Instrument::execute_program_message(std::string_view message) {
  if (trim(message).empty()) return;
  if (has_response()) {
    clear_output();
    push_error(kQueryInterrupted.code, kQueryInterrupted.text, kEsrQueryError);
  }
  current_path_.clear();
  std::string response;
  bool any_response = false;
  for (std::string_view unit : split_outside_quotes(message, ';')) {
    if (trim(unit).empty()) continue;
    std::optional<std::string> unit_response = execute_unit(unit);
    if (!unit_response) continue;
    if (any_response) response.push_back(';');
    response += *unit_response;
    any_response = true;
  }
  if (!any_response) return;
  if (response.size() < config_.reply_pad_size) response.resize(config_.reply_pad_size, ' ');
  response.push_back('\n');
  output_ = std::move(response);
  output_pos_ = 0;
}

struct Instrument::ParsedUnit {
  std::vector<std::string> mnemonics;
  bool common = false;
  bool absolute = false;
  bool query = false;
  std::vector<Parameter> parameters;
};

const ErrorEntry* Instrument::parse_unit(std::string_view unit, ParsedUnit& parsed) {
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
  return parse_parameters(trim(unit.substr(i)), parsed.parameters);
}

const ErrorEntry* Instrument::parse_parameters(std::string_view text,
                                               std::vector<Parameter>& parameters) {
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
      const std::string_view token = trim(text.substr(start, p - start));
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

std::nullopt_t Instrument::command_error(const ErrorEntry& error) {
  push_error(error.code, error.text, kEsrCommandError);
  current_path_.clear();
  return std::nullopt;
}

std::optional<std::string> Instrument::execute_unit(std::string_view unit) {
  ParsedUnit parsed;
  if (const ErrorEntry* error = parse_unit(trim(unit), parsed)) return command_error(*error);

  // A header without a leading colon continues from the previous unit's
  // path; failing that, it is taken from the root.
  const CommandSpec* spec = nullptr;
  std::vector<std::string> resolved = parsed.mnemonics;
  if (!parsed.common && !parsed.absolute && !current_path_.empty()) {
    std::vector<std::string> relative = current_path_;
    relative.insert(relative.end(), parsed.mnemonics.begin(), parsed.mnemonics.end());
    spec = resolve(relative, parsed.query);
    if (spec != nullptr) resolved = std::move(relative);
  }
  if (spec == nullptr) spec = resolve(parsed.mnemonics, parsed.query);
  if (spec == nullptr) return command_error(kUndefinedHeader);
  if (!parsed.common) {
    resolved.pop_back();
    current_path_ = std::move(resolved);
  }
  return (this->*(spec->handler))(parsed.parameters);
}

const Instrument::CommandSpec* Instrument::resolve(const std::vector<std::string>& mnemonics,
                                                   bool query) const {
  for (const CommandSpec& spec : command_table()) {
    if (spec.query == query && spec.matches(mnemonics)) return &spec;
  }
  return nullptr;
}

ResponseChunk Instrument::read(size_t max_bytes, std::optional<uint8_t> term_char) {
  ResponseChunk chunk;
  const size_t remaining = output_.size() - output_pos_;
  size_t count = remaining < max_bytes ? remaining : max_bytes;
  if (term_char && count > 0) {
    const void* found = std::memchr(output_.data() + output_pos_, *term_char, count);
    if (found != nullptr) {
      count =
          static_cast<size_t>(static_cast<const char*>(found) - (output_.data() + output_pos_)) + 1;
      chunk.term_char = true;
    }
  }
  chunk.data = output_.substr(output_pos_, count);
  output_pos_ += count;
  if (output_pos_ == output_.size() && count > 0) {
    chunk.end = true;
    clear_output();
  }
  return chunk;
}

void Instrument::clear_output() {
  output_.clear();
  output_pos_ = 0;
}

void Instrument::report_query_unterminated() {
  push_error(kQueryUnterminated.code, kQueryUnterminated.text, kEsrQueryError);
}

void Instrument::report_input_overflow() {
  push_error(kTooMuchData.code, kTooMuchData.text, kEsrExecutionError);
}

uint8_t Instrument::status_byte() const {
  uint8_t status = 0;
  if (!errors_.empty()) status |= kStbErrorQueue;
  if (event_status_ != 0) status |= kStbEventStatus;
  return status;
}

void Instrument::push_error(int code, std::string_view text, uint8_t event_bits) {
  event_status_ |= event_bits;
  // A full queue keeps its oldest entries; the newest slot then tells that
  // something was lost.
  if (errors_.size() >= kErrorQueueCapacity) {
    errors_.back() = kQueueOverflow;
    return;
  }
  errors_.push_back(ErrorEntry{code, std::string(text)});
}

std::optional<ErrorEntry> Instrument::pop_error() {
  if (errors_.empty()) return std::nullopt;
  ErrorEntry entry = std::move(errors_.front());
  errors_.pop_front();
  refill_if_forever();
  return entry;
}

void Instrument::refill_if_forever() {
  if (config_.errors_forever && errors_.empty()) errors_.push_back(kPresetError);
}

std::string Instrument::format_error(const ErrorEntry& entry) const {
  std::string text = std::to_string(entry.code) + ",\"";
  for (char c : entry.text) {
    if (c == '"') text.push_back('"');
    text.push_back(c);
  }
  text.push_back('"');
  return text;
}

bool Instrument::check_no_parameters(const std::vector<Parameter>& parameters) {
  if (parameters.empty()) return true;
  push_error(kParameterNotAllowed.code, kParameterNotAllowed.text, kEsrCommandError);
  return false;
}

std::optional<std::string> Instrument::identify(const std::vector<Parameter>& parameters) {
  if (!check_no_parameters(parameters)) return std::nullopt;
  return identity_;
}

std::optional<std::string> Instrument::query_status_byte(const std::vector<Parameter>& parameters) {
  if (!check_no_parameters(parameters)) return std::nullopt;
  return std::to_string(status_byte());
}

std::optional<std::string> Instrument::query_event_status(
    const std::vector<Parameter>& parameters) {
  if (!check_no_parameters(parameters)) return std::nullopt;
  const uint8_t value = event_status_;
  event_status_ = 0;
  return std::to_string(value);
}

std::optional<std::string> Instrument::clear_status(const std::vector<Parameter>& parameters) {
  if (!check_no_parameters(parameters)) return std::nullopt;
  event_status_ = 0;
  errors_.clear();
  refill_if_forever();
  return std::nullopt;
}

std::optional<std::string> Instrument::operation_complete(
    const std::vector<Parameter>& parameters) {
  if (!check_no_parameters(parameters)) return std::nullopt;
  // Nothing here runs in the background, so every operation is complete.
  event_status_ |= kEsrOperationComplete;
  return std::nullopt;
}

std::optional<std::string> Instrument::query_operation_complete(
    const std::vector<Parameter>& parameters) {
  if (!check_no_parameters(parameters)) return std::nullopt;
  return std::string("1");
}

std::optional<std::string> Instrument::no_operation(const std::vector<Parameter>& parameters) {
  check_no_parameters(parameters);
  return std::nullopt;
}

std::optional<std::string> Instrument::next_error(const std::vector<Parameter>& parameters) {
  if (!check_no_parameters(parameters)) return std::nullopt;
  const std::optional<ErrorEntry> entry = pop_error();
  return format_error(entry ? *entry : kNoError);
}

std::optional<std::string> Instrument::all_errors(const std::vector<Parameter>& parameters) {
  if (!check_no_parameters(parameters)) return std::nullopt;
  if (errors_.empty()) return format_error(kNoError);
  std::string text;
  for (const ErrorEntry& entry : errors_) {
    if (!text.empty()) text.push_back(',');
    text += format_error(entry);
  }
  errors_.clear();
  refill_if_forever();
  return text;
}

std::optional<std::string> Instrument::load_state(const std::vector<Parameter>& parameters) {
  if (parameters.size() < 2) {
    push_error(kMissingParameter.code, kMissingParameter.text, kEsrCommandError);
    return std::nullopt;
  }
  if (parameters.size() > 2) {
    push_error(kParameterNotAllowed.code, kParameterNotAllowed.text, kEsrCommandError);
    return std::nullopt;
  }
  if (parameters[0].kind != Parameter::Kind::kNumber ||
      parameters[1].kind != Parameter::Kind::kString) {
    push_error(kDataTypeError.code, kDataTypeError.text, kEsrCommandError);
    return std::nullopt;
  }
  const std::optional<std::string> name = store_file_name(config_.family, parameters[1].text);
  if (!name || config_.store == nullptr || !config_.store->contains(*name)) {
    push_error(kFileNameNotFound.code, kFileNameNotFound.text, kEsrExecutionError);
    return std::nullopt;
  }
  loaded_setups_.push_back(*name);
  return std::nullopt;
}

std::optional<std::string> Instrument::select_menu_key(const std::vector<Parameter>& parameters) {
  if (parameters.empty()) {
    push_error(kMissingParameter.code, kMissingParameter.text, kEsrCommandError);
    return std::nullopt;
  }
  if (parameters.size() > 1) {
    push_error(kParameterNotAllowed.code, kParameterNotAllowed.text, kEsrCommandError);
    return std::nullopt;
  }
  if (parameters[0].kind != Parameter::Kind::kString) {
    push_error(kDataTypeError.code, kDataTypeError.text, kEsrCommandError);
    return std::nullopt;
  }
  selected_keys_.push_back(parameters[0].text);
  return std::nullopt;
}

}  // namespace sim
