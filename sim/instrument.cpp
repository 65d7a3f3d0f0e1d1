#include "sim/instrument.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace sim {

namespace {

// What the queue holds at power-on with --errors, and what it refills with
// when it never empties.
const ErrorEntry& kPresetError = kSettingsConflict;

constexpr double kRegisterMax = 255;

std::string format_error(const ErrorEntry& entry) {
  std::string text = std::to_string(entry.code) + ",\"";
  for (char c : entry.text) {
    if (c == '"') text.push_back('"');
    text.push_back(c);
  }
  text.push_back('"');
  return text;
}

void remember(std::deque<std::string>& history, std::string entry) {
  if (history.size() >= Instrument::kHistoryLength) history.pop_front();
  history.push_back(std::move(entry));
}

}  // namespace

struct Instrument::Command {
  HeaderPattern pattern;
  Handler handler;
};

const std::vector<Instrument::Command>& Instrument::command_table() {
  static const std::vector<Command> table = {
      {HeaderPattern("*IDN?"), &Instrument::identify},
      {HeaderPattern("*STB?"), &Instrument::query_status_byte},
      {HeaderPattern("*ESR?"), &Instrument::query_event_status},
      {HeaderPattern("*ESE"), &Instrument::set_event_status_enable},
      {HeaderPattern("*ESE?"), &Instrument::query_event_status_enable},
      {HeaderPattern("*SRE"), &Instrument::set_service_request_enable},
      {HeaderPattern("*SRE?"), &Instrument::query_service_request_enable},
      {HeaderPattern("*CLS"), &Instrument::clear_status},
      {HeaderPattern("*OPC"), &Instrument::operation_complete},
      {HeaderPattern("*OPC?"), &Instrument::query_operation_complete},
      {HeaderPattern("*WAI"), &Instrument::no_operation},
      {HeaderPattern("*RST"), &Instrument::no_operation},
      {HeaderPattern("*TRG"), &Instrument::triggered},
      {HeaderPattern("TRIGger:COUNt?"), &Instrument::query_trigger_count},
      {HeaderPattern("SYSTem:REMote:STATe?"), &Instrument::query_remote_state},
      {HeaderPattern("SYSTem:ERRor[:NEXT]?"), &Instrument::next_error},
      {HeaderPattern("SYSTem:ERRor:ALL?"), &Instrument::all_errors},
      {HeaderPattern("MMEMory:SELect:ALL"), &Instrument::no_operation},
      {HeaderPattern("MMEMory:LOAD:STATe"), &Instrument::load_state},
      {HeaderPattern("DISPlay:MENU:KEY:SELect"), &Instrument::select_menu_key},
      {HeaderPattern("TEST:BLOCk?"), &Instrument::query_block},
  };
  return table;
}

Instrument::Instrument(InstrumentConfig config) : config_(std::move(config)) {
  identity_ = config_.identity ? *config_.identity : default_identity(config_.family);
  if (config_.echo) {
    echo_.emplace();
    service_request_enable_ = kEchoPowerOnServiceRequestEnable;
  }
  for (size_t i = 0; i < config_.preloaded_errors && i <= kErrorQueueCapacity; ++i) {
    push_error(kPresetError, 0);
  }
  refill_if_forever();
}

void Instrument::receive(std::string_view message) {
  if (echo_) {
    receive_echo(message);
  } else {
    if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
    // A newline outside quotes ends a message just as END does.
    for (std::string_view part : split_outside_quotes(message, '\n')) {
      execute_program_message(part);
    }
  }
  note_status();
}

void Instrument::receive_echo(std::string_view message) {
  while (!message.empty()) {
    const size_t newline = message.find('\n');
    const size_t length = newline == std::string_view::npos ? message.size() : newline + 1;
    const std::string_view line = message.substr(0, length);
    message.remove_prefix(length);
    EchoDialogue::Step step = echo_->take(line);
    if (step.kind == EchoDialogue::Step::Kind::kNotEcho) {
      execute_program_message(line.back() == '\n' ? line.substr(0, line.size() - 1) : line);
      continue;
    }
    // Like any message, a line for the echo throws away an unread answer.
    if (has_response()) {
      drop_output();
      push_error(kQueryInterrupted, kEsrQueryError);
    }
    switch (step.kind) {
      case EchoDialogue::Step::Kind::kAnswer:
        output_ = Response(std::move(step.answer));
        break;
      case EchoDialogue::Step::Kind::kSlowAnswer:
        slow_answer_ = std::move(step.answer);
        ++slow_answer_ticket_;
        slow_answer_scheduled_ = false;
        break;
      case EchoDialogue::Step::Kind::kTaken:
        if (step.overflow) report_input_overflow();
        break;
      case EchoDialogue::Step::Kind::kNotEcho:
        break;
    }
  }
}

std::optional<SlowAnswer> Instrument::take_slow_answer() {
  if (!slow_answer_ || slow_answer_scheduled_) return std::nullopt;
  slow_answer_scheduled_ = true;
  return SlowAnswer{EchoDialogue::kSlowAnswerDelayMs, slow_answer_ticket_};
}

void Instrument::release_slow_answer(uint64_t ticket) {
  if (!slow_answer_ || ticket != slow_answer_ticket_) return;
  // An answer given meanwhile and not read stays ahead of this one.
  output_.append(*slow_answer_);
  slow_answer_.reset();
  note_status();
}

bool Instrument::take_service_request() {
  const bool requested = service_requested_;
  service_requested_ = false;
  return requested;
}

void Instrument::note_status() {
  const bool summary = (status_byte() & kStbMasterSummary) != 0;
  if (summary && !summary_) service_requested_ = true;
  summary_ = summary;
}

void Instrument::execute_program_message(std::string_view message) {
  if (trim_white_space(message).empty()) return;
  if (has_response()) {
    drop_output();
    push_error(kQueryInterrupted, kEsrQueryError);
  }
  current_path_.clear();
  Response response;
  bool deadlocked = false;
  for (std::string_view unit : split_outside_quotes(message, ';')) {
    if (trim_white_space(unit).empty()) continue;
    block_requested_.reset();
    std::optional<std::string> unit_response = execute_unit(unit);
    if (!unit_response || deadlocked) continue;
    if (response_under_way_) response.push_back(';');
    response.append(*unit_response);
    response_under_way_ = true;
    // One generated block per response: a second would have to be held.
    const bool second_block = block_requested_ && response.has_block();
    if (block_requested_ && !second_block) response.append_block(*block_requested_);
    if (response.text_size() > kOutputQueueCapacity || second_block) {
      // The rest of the message still runs; its responses go nowhere.
      push_error(kQueryDeadlocked, kEsrQueryError);
      response.clear();
      response_under_way_ = false;
      deadlocked = true;
    }
  }
  if (!response_under_way_) return;
  response_under_way_ = false;
  response.pad_to(config_.reply_pad_size);
  response.push_back('\n');
  output_ = std::move(response);
}

std::nullopt_t Instrument::command_error(const ErrorEntry& error) {
  push_error(error, kEsrCommandError);
  current_path_.clear();
  return std::nullopt;
}

std::optional<std::string> Instrument::execute_unit(std::string_view unit) {
  ProgramUnit parsed;
  if (const ErrorEntry* error = parse_unit(unit, parsed)) return command_error(*error);

  // A header without a leading colon continues from the previous unit's
  // path; failing that, it is taken from the root.
  const Command* command = nullptr;
  std::vector<std::string> resolved = parsed.mnemonics;
  if (!parsed.common && !parsed.absolute && !current_path_.empty()) {
    std::vector<std::string> relative = current_path_;
    relative.insert(relative.end(), parsed.mnemonics.begin(), parsed.mnemonics.end());
    command = resolve(relative, parsed.query);
    if (command != nullptr) resolved = std::move(relative);
  }
  if (command == nullptr) command = resolve(parsed.mnemonics, parsed.query);
  if (command == nullptr) return command_error(kUndefinedHeader);
  if (!parsed.common) {
    resolved.pop_back();
    current_path_ = std::move(resolved);
  }
  return (this->*(command->handler))(parsed.parameters);
}

const Instrument::Command* Instrument::resolve(const std::vector<std::string>& mnemonics,
                                               bool query) const {
  for (const Command& command : command_table()) {
    if (command.pattern.query() == query && command.pattern.matches(mnemonics)) return &command;
  }
  return nullptr;
}

ResponseChunk Instrument::read(size_t max_bytes, std::optional<uint8_t> term_char) {
  const ResponsePiece piece = read_piece(max_bytes, term_char);
  ResponseChunk chunk;
  chunk.data.resize(piece.data.size());
  piece.data.copy(0, chunk.data.size(), reinterpret_cast<uint8_t*>(&chunk.data[0]));
  chunk.end = piece.end;
  chunk.term_char = piece.term_char;
  return chunk;
}

ResponsePiece Instrument::read_piece(size_t max_bytes, std::optional<uint8_t> term_char) {
  ResponsePiece piece;
  const size_t remaining = output_.size();
  size_t count = remaining < max_bytes ? remaining : max_bytes;
  if (term_char && count > 0) {
    const size_t found = output_.find(*term_char, 0, count);
    if (found != Response::kNotFound) {
      count = found + 1;
      piece.term_char = true;
    }
  }
  piece.data = output_.take_front(count);
  if (count == remaining && count > 0) {
    piece.end = true;
    drop_output();
  }
  note_status();
  return piece;
}

Response Instrument::take_response() {
  Response response = std::move(output_);
  drop_output();
  note_status();
  return response;
}

void Instrument::clear_output() {
  drop_output();
  if (echo_) echo_->clear();
  slow_answer_.reset();
  note_status();
}

void Instrument::drop_output() {
  // Its room too: a large response read once is not held for good.
  output_.clear();
}

void Instrument::report_query_unterminated() {
  push_error(kQueryUnterminated, kEsrQueryError);
  note_status();
}

void Instrument::report_input_overflow() {
  push_error(kTooMuchData, kEsrExecutionError);
  note_status();
}

uint8_t Instrument::status_byte(uint8_t held_outside) const {
  uint8_t status = held_outside;
  if (!errors_.empty()) status |= kStbErrorQueue;
  if (has_response() || response_under_way_) status |= kStbMessageAvailable;
  if ((event_status_ & event_status_enable_) != 0) status |= kStbEventStatus;
  if ((status & service_request_enable_) != 0) status |= kStbMasterSummary;
  return status;
}

void Instrument::push_error(const ErrorEntry& error, uint8_t event_bits) {
  event_status_ |= event_bits;
  // A full queue keeps its oldest entries; the newest slot then tells that
  // something was lost.
  if (errors_.size() >= kErrorQueueCapacity) {
    errors_.back() = kQueueOverflow;
    return;
  }
  errors_.push_back(error);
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

bool Instrument::check_parameters(const Parameters& parameters,
                                  std::initializer_list<Parameter::Kind> kinds) {
  if (parameters.size() < kinds.size()) {
    push_error(kMissingParameter, kEsrCommandError);
    return false;
  }
  if (parameters.size() > kinds.size()) {
    push_error(kParameterNotAllowed, kEsrCommandError);
    return false;
  }
  size_t i = 0;
  for (const Parameter::Kind kind : kinds) {
    if (parameters[i++].kind != kind) {
      push_error(kDataTypeError, kEsrCommandError);
      return false;
    }
  }
  return true;
}

std::optional<uint8_t> Instrument::register_value(const Parameters& parameters) {
  if (!check_parameters(parameters, {Parameter::Kind::kNumber})) return std::nullopt;
  // The parser let only decimal numbers through, so strtod reads all of it.
  const double value = std::strtod(parameters[0].text.c_str(), nullptr);
  // <NRf> is rounded to the nearest integer before the range is checked.
  if (!(value > -0.5 && value < kRegisterMax + 0.5)) {
    push_error(kDataOutOfRange, kEsrExecutionError);
    return std::nullopt;
  }
  return static_cast<uint8_t>(std::lround(value));
}

std::optional<std::string> Instrument::identify(const Parameters& parameters) {
  if (!check_no_parameters(parameters)) return std::nullopt;
  return identity_;
}

std::optional<std::string> Instrument::query_status_byte(const Parameters& parameters) {
  if (!check_no_parameters(parameters)) return std::nullopt;
  // This response is not queued yet, so MAV shows only what units before
  // this one in the same message have queued.
  return std::to_string(status_byte());
}

std::optional<std::string> Instrument::query_event_status(const Parameters& parameters) {
  if (!check_no_parameters(parameters)) return std::nullopt;
  const uint8_t value = event_status_;
  event_status_ = 0;
  return std::to_string(value);
}

std::optional<std::string> Instrument::set_event_status_enable(const Parameters& parameters) {
  if (const std::optional<uint8_t> value = register_value(parameters)) {
    event_status_enable_ = *value;
  }
  return std::nullopt;
}

std::optional<std::string> Instrument::query_event_status_enable(const Parameters& parameters) {
  if (!check_no_parameters(parameters)) return std::nullopt;
  return std::to_string(event_status_enable_);
}

std::optional<std::string> Instrument::set_service_request_enable(const Parameters& parameters) {
  // Bit 6 cannot enable itself: MSS summarises the other bits.
  if (const std::optional<uint8_t> value = register_value(parameters)) {
    service_request_enable_ = static_cast<uint8_t>(*value & ~kStbMasterSummary);
  }
  return std::nullopt;
}

std::optional<std::string> Instrument::query_service_request_enable(const Parameters& parameters) {
  if (!check_no_parameters(parameters)) return std::nullopt;
  return std::to_string(service_request_enable_);
}

std::optional<std::string> Instrument::clear_status(const Parameters& parameters) {
  if (!check_no_parameters(parameters)) return std::nullopt;
  // The enable registers are settings, not status: *CLS keeps them.
  event_status_ = 0;
  errors_.clear();
  refill_if_forever();
  return std::nullopt;
}

std::optional<std::string> Instrument::operation_complete(const Parameters& parameters) {
  if (!check_no_parameters(parameters)) return std::nullopt;
  // Nothing here runs in the background, so every operation is complete.
  event_status_ |= kEsrOperationComplete;
  return std::nullopt;
}

std::optional<std::string> Instrument::query_operation_complete(const Parameters& parameters) {
  if (!check_no_parameters(parameters)) return std::nullopt;
  return std::string("1");
}

std::optional<std::string> Instrument::triggered(const Parameters& parameters) {
  if (check_no_parameters(parameters)) trigger();
  return std::nullopt;
}

std::optional<std::string> Instrument::query_trigger_count(const Parameters& parameters) {
  if (!check_no_parameters(parameters)) return std::nullopt;
  return std::to_string(triggers_);
}

std::optional<std::string> Instrument::query_remote_state(const Parameters& parameters) {
  if (!check_no_parameters(parameters)) return std::nullopt;
  return std::string(remote_state());
}

void Instrument::remote_enable(bool asserted) {
  remote_enabled_ = asserted;
  if (!asserted) {
    remote_ = false;
    lockout_ = false;
  }
}

void Instrument::addressed() {
  if (remote_enabled_) remote_ = true;
}

const char* Instrument::remote_state() const {
  if (remote_) return lockout_ ? "RWLS" : "REMS";
  return lockout_ ? "LWLS" : "LOCS";
}

std::optional<std::string> Instrument::no_operation(const Parameters& parameters) {
  check_no_parameters(parameters);
  return std::nullopt;
}

std::optional<std::string> Instrument::next_error(const Parameters& parameters) {
  if (!check_no_parameters(parameters)) return std::nullopt;
  const std::optional<ErrorEntry> entry = pop_error();
  return format_error(entry ? *entry : kNoError);
}

std::optional<std::string> Instrument::all_errors(const Parameters& parameters) {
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

std::optional<std::string> Instrument::load_state(const Parameters& parameters) {
  if (!check_parameters(parameters, {Parameter::Kind::kNumber, Parameter::Kind::kString})) {
    return std::nullopt;
  }
  std::optional<std::string> name = store_file_name(config_.family, parameters[1].text);
  if (!name || config_.store == nullptr || !config_.store->contains(*name)) {
    push_error(kFileNameNotFound, kEsrExecutionError);
    return std::nullopt;
  }
  remember(loaded_setups_, std::move(*name));
  return std::nullopt;
}

std::optional<std::string> Instrument::select_menu_key(const Parameters& parameters) {
  if (!check_parameters(parameters, {Parameter::Kind::kString})) return std::nullopt;
  remember(selected_keys_, parameters[0].text);
  return std::nullopt;
}

std::optional<std::string> Instrument::query_block(const Parameters& parameters) {
  if (!check_parameters(parameters, {Parameter::Kind::kNumber})) return std::nullopt;
  const double value = std::strtod(parameters[0].text.c_str(), nullptr);
  if (!(value > -0.5 && value < static_cast<double>(kMaxBlockSize) + 0.5)) {
    push_error(kDataOutOfRange, kEsrExecutionError);
    return std::nullopt;
  }
  const size_t size = static_cast<size_t>(std::llround(value));
  block_requested_ = size;
  // IEEE 488.2 definite-length block: '#', the count of length digits, the
  // length, then the data bytes.
  const std::string length = std::to_string(size);
  return "#" + std::to_string(length.size()) + length;
}

}  // namespace sim
