// A command line made from one table of options: the parser and the usage
// text are both made from the table, so an option added there is parsed and
// listed at once. morvelt-sim and the USB test bed's simulator each have a
// table of their own (of their own options struct), and share the entries
// that shape the instrument (instrument_options()).
#ifndef MORVELT_SIM_OPTION_TABLE_H
#define MORVELT_SIM_OPTION_TABLE_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/family.h"

namespace sim {

enum class OptionGroup { kSetting, kFault };

template <typename Options>
struct CommandLineOption {
  using Group = OptionGroup;
  // Without the leading "--".
  std::string_view name;
  // What the usage calls the value; empty for a flag, which takes none.
  std::string_view value_name;
  // The usage text, one or more lines ('\n' between them).
  std::string_view help;
  Group group = Group::kSetting;
  // Stores the value (empty for a flag); false when the value is refused,
  // with the reason in `error`. Null for --help, which is also spelt -h.
  bool (*apply)(const std::string& value, Options& options, std::string& error) = nullptr;
};

template <typename Options>
struct ParsedOptions {
  enum class Action { kRun, kHelp, kError };
  Action action = Action::kRun;
  Options options;
  // Why the command line was refused, for kError.
  std::string error;
};

// Values: decimal digits alone, within [min, max].
bool parse_unsigned(std::string_view text, uint64_t min, uint64_t max, uint64_t& value);

// Reads a decimal number for option `name` within [min, max] into `field`.
template <typename Field>
bool apply_number(const char* name, const std::string& value, uint64_t min, uint64_t max,
                  Field& field, std::string& error) {
  uint64_t number = 0;
  if (!parse_unsigned(value, min, max, number)) {
    error = std::string("--") + name + ": invalid value '" + value + "'";
    return false;
  }
  field = static_cast<Field>(number);
  return true;
}

bool apply_non_empty(const char* name, const std::string& value, std::optional<std::string>& field,
                     std::string& error);

// The most entries --errors preloads (the queue keeps 10 of them).
constexpr uint64_t kMaxPreloadedErrors = 1000000;

// The options that shape the simulated instrument itself, for any options
// struct with the fields `family`, `identity`, `store_dir` and
// `preloaded_errors`.
template <typename Options>
std::vector<CommandLineOption<Options>> instrument_options() {
  return {
      {"family", "PLQ|QN|PLT",
       "instrument family: identity and setup directory\n"
       "(default PLQ)",
       OptionGroup::kSetting,
       [](const std::string& value, Options& options, std::string& error) {
         const std::optional<Family> family = parse_family(value);
         if (!family) {
           error = "--family: expected PLQ, QN or PLT, got '" + value + "'";
           return false;
         }
         options.family = *family;
         return true;
       }},
      {"identity", "TEXT", "exact *IDN? reply (a newline is appended)", OptionGroup::kSetting,
       [](const std::string& value, Options& options, std::string&) {
         options.identity = value;
         return true;
       }},
      {"store", "DIR",
       "folder holding the setups MMEM:LOAD:STAT finds\n"
       "(default: none, every load fails)",
       OptionGroup::kSetting,
       [](const std::string& value, Options& options, std::string& error) {
         return apply_non_empty("store", value, options.store_dir, error);
       }},
      {"errors", "N", "start with N entries in the error queue", OptionGroup::kSetting,
       [](const std::string& value, Options& options, std::string& error) {
         return apply_number("errors", value, 0, kMaxPreloadedErrors, options.preloaded_errors,
                             error);
       }},
  };
}

template <typename Options>
CommandLineOption<Options> log_option() {
  return {"log", "FILE",
          "write every complete message received to FILE, one\n"
          "a line; bytes outside 0x20-0x7E as \\xNN, \\ as \\\\",
          OptionGroup::kSetting, [](const std::string& value, Options& options, std::string& error) {
            return apply_non_empty("log", value, options.log_file, error);
          }};
}

template <typename Options>
CommandLineOption<Options> help_option() {
  return {"help", "", "show this text", OptionGroup::kSetting, nullptr};
}

namespace option_text {

constexpr std::string_view kHelpShortForm = "-h";

// Splits "--name=value" and "--name value" alike: the name without its
// dashes, and the value when it follows an equals sign. False for an
// argument that is no long option.
bool split_long_option(std::string_view argument, std::string_view& name,
                       std::optional<std::string>& inline_value);
void append_usage_line(std::string_view name, std::string_view value_name, std::string_view help,
                       bool is_help, std::string& text);
std::string unknown_argument(const std::string& argument);

}  // namespace option_text

template <typename Options>
std::string usage_of(std::string_view head, const std::vector<CommandLineOption<Options>>& table,
                     std::string_view faults_head) {
  std::string text(head);
  for (const OptionGroup group : {OptionGroup::kSetting, OptionGroup::kFault}) {
    if (group == OptionGroup::kFault) text += faults_head;
    for (const CommandLineOption<Options>& option : table) {
      if (option.group != group) continue;
      option_text::append_usage_line(option.name, option.value_name, option.help,
                                     option.apply == nullptr, text);
    }
  }
  return text;
}

// `args` excludes the program name.
template <typename Options>
ParsedOptions<Options> parse_with(const std::vector<CommandLineOption<Options>>& table,
                                  const std::vector<std::string>& args) {
  using Parsed = ParsedOptions<Options>;
  Parsed parsed;
  const auto refuse = [](std::string error) {
    Parsed refused;
    refused.action = Parsed::Action::kError;
    refused.error = std::move(error);
    return refused;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    std::optional<std::string> inline_value;
    const CommandLineOption<Options>* option = nullptr;
    std::string_view name;
    for (const CommandLineOption<Options>& candidate : table) {
      if (candidate.apply == nullptr && arg == option_text::kHelpShortForm) option = &candidate;
    }
    if (option == nullptr && option_text::split_long_option(arg, name, inline_value)) {
      for (const CommandLineOption<Options>& candidate : table) {
        if (name == candidate.name) option = &candidate;
      }
    }
    if (option == nullptr) return refuse(option_text::unknown_argument(arg));
    const std::string dashed = "--" + std::string(option->name);
    if (option->value_name.empty()) {
      if (inline_value) return refuse(dashed + " takes no value");
      if (option->apply == nullptr) {
        parsed.action = Parsed::Action::kHelp;
        return parsed;
      }
      std::string error;
      option->apply("", parsed.options, error);
      continue;
    }
    std::string value;
    if (inline_value) {
      value = *inline_value;
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return refuse(dashed + " needs a value");
    }
    std::string error;
    if (!option->apply(value, parsed.options, error)) return refuse(error);
  }
  return parsed;
}

}  // namespace sim

#endif
