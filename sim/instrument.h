// The simulated instrument's state and its IEEE 488.2 / SCPI commands: it
// takes complete messages, keeps the output queue, the error queue and the
// status registers of one box and hands out the response bytes. No I/O: the
// setup store is reached through an interface, so this module can be driven
// directly by tests and fuzzers.
#ifndef MORVELT_SIM_INSTRUMENT_H
#define MORVELT_SIM_INSTRUMENT_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/echo_dialogue.h"
#include "sim/family.h"
#include "sim/response.h"
#include "sim/scpi_errors.h"
#include "sim/scpi_parser.h"
#include "sim/setup_store.h"

namespace sim {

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
  // The echo instrument (sim/echo_dialogue.h) in front of the SCPI one.
  bool echo = false;
};

// An answer the echo instrument gives later: release_slow_answer(ticket)
// after delay_ms queues it.
struct SlowAnswer {
  uint32_t delay_ms = 0;
  uint64_t ticket = 0;
};

// Bytes handed out by one read of the output queue.
struct ResponseChunk {
  std::string data;
  // The response is finished with these bytes.
  bool end = false;
  // The read stopped on the caller's terminating character.
  bool term_char = false;
};

// A read's bytes as a response of their own: a long block's are made only
// as they are sent.
struct ResponsePiece {
  Response data;
  bool end = false;
  bool term_char = false;
};

class Instrument {
 public:
  static constexpr size_t kErrorQueueCapacity = 10;
  // How many of the latest setup loads and key selections are remembered
  // for a look from outside; older ones are forgotten, so a box that runs
  // for weeks does not grow.
  static constexpr size_t kHistoryLength = 16;
  // The output queue: a message whose responses outgrow it loses them all
  // (-430, as IEEE 488.2 has a box do when its output queue is full while
  // the message goes on), so one message cannot make it hold more.
  // Padding (--oversized-reply) comes on top.
  static constexpr size_t kOutputQueueCapacity = 1u << 20;
  // The largest block TEST:BLOCk? makes. Its data bytes are made as they
  // are read (sim/response.h), so they do not count against the output
  // queue's capacity.
  static constexpr size_t kMaxBlockSize = 64u << 20;

  // Standard event status register bits.
  static constexpr uint8_t kEsrOperationComplete = 0x01;
  static constexpr uint8_t kEsrQueryError = 0x04;
  static constexpr uint8_t kEsrDeviceError = 0x08;
  static constexpr uint8_t kEsrExecutionError = 0x10;
  static constexpr uint8_t kEsrCommandError = 0x20;

  // Status byte bits.
  static constexpr uint8_t kStbErrorQueue = 0x04;
  // MAV: the output queue holds response bytes.
  static constexpr uint8_t kStbMessageAvailable = 0x10;
  // ESB: an event status bit is set that *ESE enables.
  static constexpr uint8_t kStbEventStatus = 0x20;
  // MSS: a status byte bit is set that *SRE enables.
  static constexpr uint8_t kStbMasterSummary = 0x40;
  // RQS, the same bit in the status byte a service request carries.
  static constexpr uint8_t kStbRequestService = 0x40;

  // Enable registers at power-on. Every event reaches ESB until *ESE says
  // otherwise, so bit 5 tells whether the event register is non-zero, as
  // controllers that never write *ESE expect; no service request is enabled.
  static constexpr uint8_t kPowerOnEventEnable = 0xFF;
  static constexpr uint8_t kPowerOnServiceRequestEnable = 0x00;
  // The echo instrument powers on with message available enabled, as one
  // whose enable registers survive power-off (*PSC 0) would: its slow
  // answers request service without the controller asking for it.
  static constexpr uint8_t kEchoPowerOnServiceRequestEnable = kStbMessageAvailable;

  explicit Instrument(InstrumentConfig config);

  // Executes one complete message (as ended by END on the bus).
  void receive(std::string_view message);

  // Echo instrument: a SENDSLOWSRQ has come whose answer is not yet
  // scheduled; the transport that brought it schedules it (once).
  std::optional<SlowAnswer> take_slow_answer();
  // The slow answer `ticket` is due: it is queued now, unless a device clear
  // or a newer SENDSLOWSRQ has replaced it meanwhile.
  void release_slow_answer(uint64_t ticket);

  // A service request is raised when MSS goes from clear to set (IEEE
  // 488.2: a new reason for service); true once per request, for the
  // transports to tell their clients.
  bool take_service_request();

  bool has_response() const { return !output_.empty(); }
  // Takes at most max_bytes of the pending response, stopping after
  // term_char when one is given.
  ResponseChunk read(size_t max_bytes, std::optional<uint8_t> term_char);
  // The same read, its bytes not yet made.
  ResponsePiece read_piece(size_t max_bytes, std::optional<uint8_t> term_char);
  // Takes what is left of the pending response at once, its block still to
  // be made, for a transport that sends it on as its connection has room.
  Response take_response();

  // Device clear: drops the pending response (and, on the echo instrument,
  // the data gathered and an answer not yet given); status is kept.
  void clear_output();
  // The controller asked for a response when none was queued.
  void report_query_unterminated();
  // The input buffer overflowed before the message ended.
  void report_input_overflow();

  // The status byte as *STB? reports it, read without going through the
  // output queue (what a serial poll, VXI-11 device_read_stb, answers).
  // Bit 6 is MSS in both; RQS, set in the same bit, goes only with a
  // service request (take_service_request()), to the transports that can
  // carry one. `held_outside` are bits a transport keeps for
  // itself (HiSLIP's message available: its replies leave the output queue
  // as they are sent); they count towards MSS as the box's own do.
  uint8_t status_byte(uint8_t held_outside = 0) const;
  // A trigger, from *TRG or a transport's own trigger message (VXI-11
  // device_trigger, HiSLIP Trigger, USB488 TRIGGER): counted, for
  // TRIGger:COUNt? to report, as nothing here waits for one.
  void trigger() { ++triggers_; }
  uint64_t triggers() const { return triggers_; }

  // Remote and local as IEEE 488.1 keeps them, driven by the transports'
  // remote/local controls; SYSTem:REMote:STATe? reports the state (LOCS,
  // REMS, LWLS, RWLS). Nothing of the box depends on it: it has no panel.
  // REN false: local, and lockout gone.
  void remote_enable(bool asserted);
  // Addressed to listen while REN is true (what a USB488 message does).
  void addressed();
  void go_to_remote() { remote_ = true; }
  void go_to_local() { remote_ = false; }
  void local_lockout() { lockout_ = true; }
  const char* remote_state() const;

  uint8_t event_status() const { return event_status_; }
  uint8_t event_status_enable() const { return event_status_enable_; }
  uint8_t service_request_enable() const { return service_request_enable_; }
  const std::deque<ErrorEntry>& error_queue() const { return errors_; }
  // The latest kHistoryLength of each, oldest first.
  const std::deque<std::string>& loaded_setups() const { return loaded_setups_; }
  const std::deque<std::string>& selected_keys() const { return selected_keys_; }

 private:
  using Parameters = std::vector<Parameter>;
  using Handler = std::optional<std::string> (Instrument::*)(const Parameters&);
  struct Command;

  void execute_program_message(std::string_view message);
  // The echo instrument's share of a message, line by line.
  void receive_echo(std::string_view message);
  void drop_output();
  // Notes a rise of MSS after anything that may change the status byte.
  void note_status();
  // Returns the query response, if the unit produced one.
  std::optional<std::string> execute_unit(std::string_view unit);
  // Records a command error; the next unit starts again from the root.
  std::nullopt_t command_error(const ErrorEntry& error);
  const Command* resolve(const std::vector<std::string>& mnemonics, bool query) const;

  void push_error(const ErrorEntry& error, uint8_t event_bits);
  std::optional<ErrorEntry> pop_error();
  void refill_if_forever();
  // True when the parameters are exactly of `kinds`, in that order; else
  // the first of missing (-109), too many (-108) or a wrong type (-104) is
  // queued.
  bool check_parameters(const Parameters& parameters, std::initializer_list<Parameter::Kind> kinds);
  bool check_no_parameters(const Parameters& parameters) {
    return check_parameters(parameters, {});
  }
  // The one <NRf> an enable register is set from, rounded; nothing (and the
  // error queued) when it is missing, of another type or beyond 0 to 255.
  std::optional<uint8_t> register_value(const Parameters& parameters);

  std::optional<std::string> identify(const Parameters& parameters);
  std::optional<std::string> query_status_byte(const Parameters& parameters);
  std::optional<std::string> query_event_status(const Parameters& parameters);
  std::optional<std::string> set_event_status_enable(const Parameters& parameters);
  std::optional<std::string> query_event_status_enable(const Parameters& parameters);
  std::optional<std::string> set_service_request_enable(const Parameters& parameters);
  std::optional<std::string> query_service_request_enable(const Parameters& parameters);
  std::optional<std::string> clear_status(const Parameters& parameters);
  std::optional<std::string> operation_complete(const Parameters& parameters);
  std::optional<std::string> query_operation_complete(const Parameters& parameters);
  std::optional<std::string> no_operation(const Parameters& parameters);
  std::optional<std::string> next_error(const Parameters& parameters);
  std::optional<std::string> all_errors(const Parameters& parameters);
  std::optional<std::string> load_state(const Parameters& parameters);
  std::optional<std::string> select_menu_key(const Parameters& parameters);
  std::optional<std::string> triggered(const Parameters& parameters);
  std::optional<std::string> query_trigger_count(const Parameters& parameters);
  std::optional<std::string> query_remote_state(const Parameters& parameters);
  std::optional<std::string> query_block(const Parameters& parameters);

  static const std::vector<Command>& command_table();

  InstrumentConfig config_;
  std::string identity_;
  Response output_;
  // The data size of a block the unit just executed asked for; its header
  // is the unit's response.
  std::optional<size_t> block_requested_;
  // A unit of the message being executed has produced a response: it sits
  // in the output queue for the units after it, though the message is not
  // finished yet.
  bool response_under_way_ = false;
  std::deque<ErrorEntry> errors_;
  uint8_t event_status_ = 0;
  uint8_t event_status_enable_ = kPowerOnEventEnable;
  uint8_t service_request_enable_ = kPowerOnServiceRequestEnable;
  // Header path that a following unit of the same message continues from.
  std::vector<std::string> current_path_;
  std::deque<std::string> loaded_setups_;
  std::deque<std::string> selected_keys_;
  std::optional<EchoDialogue> echo_;
  // The echo instrument's answer due later, and whether a transport has
  // scheduled it.
  std::optional<std::string> slow_answer_;
  uint64_t slow_answer_ticket_ = 0;
  bool slow_answer_scheduled_ = false;
  bool summary_ = false;
  bool service_requested_ = false;
  uint64_t triggers_ = 0;
  bool remote_enabled_ = false;
  bool remote_ = false;
  bool lockout_ = false;
};

}  // namespace sim

#endif
