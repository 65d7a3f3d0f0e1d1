// The simulated instrument's IEEE 488.2 / SCPI side: it takes complete
// messages, keeps the output, error and event status state of one box and
// hands out the response bytes. No I/O: the setup store is reached through
// an interface, so this module can be driven directly by tests and fuzzers.
#ifndef MORVELT_SIM_SCPI_H
#define MORVELT_SIM_SCPI_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The folder that stands in for the instrument's setup directory.
class SetupStore {
 public:
  virtual ~SetupStore() = default;
  // True when `file_name` (already checked to be a plain name) is a regular
  // file in the store.
  virtual bool contains(const std::string& file_name) const = 0;
};

struct ErrorEntry {
  int code = 0;
  std::string text;
  bool operator==(const ErrorEntry& other) const {
    return code == other.code && text == other.text;
  }
};

struct InstrumentConfig {
  Family family = Family::kPLQ;
  // Exact *IDN? reply without the newline; none means the family's default.
  std::optional<std::string> identity;
  // Entries put into the error queue at power-on.
  size_t preloaded_errors = 0;
  // The error queue refills itself whenever it would become empty.
  bool errors_forever = false;
  // When non-zero, every response is padded with blanks to this many bytes
  // before its newline.
  size_t reply_pad_size = 0;
  // No store: every setup load fails.
  const SetupStore* store = nullptr;
};

// Bytes handed out by one read of the output queue.
struct ResponseChunk {
  std::string data;
  // The response is finished with these bytes.
  bool end = false;
  // The read stopped on the caller's terminating character.
  bool term_char = false;
};

class Instrument {
 public:
  static constexpr size_t kErrorQueueCapacity = 10;

  // Standard event status register bits.
  static constexpr uint8_t kEsrOperationComplete = 0x01;
  static constexpr uint8_t kEsrQueryError = 0x04;
  static constexpr uint8_t kEsrDeviceError = 0x08;
  static constexpr uint8_t kEsrExecutionError = 0x10;
  static constexpr uint8_t kEsrCommandError = 0x20;

  // Status byte bits.
  static constexpr uint8_t kStbErrorQueue = 0x04;
  static constexpr uint8_t kStbEventStatus = 0x20;

  explicit Instrument(InstrumentConfig config);

  // Executes one complete message (as ended by END on the bus).
  void receive(std::string_view message);

  bool has_response() const { return output_pos_ < output_.size(); }
  // Takes at most max_bytes of the pending response, stopping after
  // term_char when one is given.
  ResponseChunk read(size_t max_bytes, std::optional<uint8_t> term_char);

  // Device clear: drops the pending response; status is kept.
  void clear_output();
  // The controller asked for a response when none was queued.
  void report_query_unterminated();
  // The input buffer overflowed before the message ended.
  void report_input_overflow();

  uint8_t status_byte() const;
  uint8_t event_status() const { return event_status_; }
  const std::deque<ErrorEntry>& error_queue() const { return errors_; }
  const std::vector<std::string>& loaded_setups() const { return loaded_setups_; }
  const std::vector<std::string>& selected_keys() const { return selected_keys_; }

 private:
  struct Parameter {
    enum class Kind { kNumber, kString, kCharacter };
    Kind kind = Kind::kCharacter;
    std::string text;
  };
  struct CommandSpec;
  struct ParsedUnit;
  using Handler = std::optional<std::string> (Instrument::*)(const std::vector<Parameter>&);

  void execute_program_message(std::string_view message);
  // Returns the query response, if the unit produced one.
  std::optional<std::string> execute_unit(std::string_view unit);
  // Each returns null when the text is well formed, else the command error
  // it makes.
  static const ErrorEntry* parse_unit(std::string_view unit, ParsedUnit& parsed);
  static const ErrorEntry* parse_parameters(std::string_view text,
                                            std::vector<Parameter>& parameters);
  // Records a command error; the next unit starts again from the root.
  std::nullopt_t command_error(const ErrorEntry& error);
  const CommandSpec* resolve(const std::vector<std::string>& mnemonics, bool query) const;

  void push_error(int code, std::string_view text, uint8_t event_bits);
  std::optional<ErrorEntry> pop_error();
  void refill_if_forever();
  std::string format_error(const ErrorEntry& entry) const;
  bool check_no_parameters(const std::vector<Parameter>& parameters);

  std::optional<std::string> identify(const std::vector<Parameter>& parameters);
  std::optional<std::string> query_status_byte(const std::vector<Parameter>& parameters);
  std::optional<std::string> query_event_status(const std::vector<Parameter>& parameters);
  std::optional<std::string> clear_status(const std::vector<Parameter>& parameters);
  std::optional<std::string> operation_complete(const std::vector<Parameter>& parameters);
  std::optional<std::string> query_operation_complete(const std::vector<Parameter>& parameters);
  std::optional<std::string> no_operation(const std::vector<Parameter>& parameters);
  std::optional<std::string> next_error(const std::vector<Parameter>& parameters);
  std::optional<std::string> all_errors(const std::vector<Parameter>& parameters);
  std::optional<std::string> load_state(const std::vector<Parameter>& parameters);
  std::optional<std::string> select_menu_key(const std::vector<Parameter>& parameters);

  static const std::vector<CommandSpec>& command_table();

  InstrumentConfig config_;
  std::string identity_;
  std::string output_;
  size_t output_pos_ = 0;
  std::deque<ErrorEntry> errors_;
  uint8_t event_status_ = 0;
  // Header path that a following unit of the same message continues from.
  std::vector<std::string> current_path_;
  std::vector<std::string> loaded_setups_;
  std::vector<std::string> selected_keys_;
};

}  // namespace sim

#endif
