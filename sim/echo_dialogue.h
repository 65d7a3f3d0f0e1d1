// The echo instrument (morvelt-sim --echo): the dialogue that pyvisa's
// instrument-assisted tests hold with their instrument. A controller writes
// RECEIVE, then the data, in as many messages as it likes, then SEND; the
// instrument answers with the data, byte for byte as it came. RCVSLOWSRQ,
// the data and SENDSLOWSRQ do the same, but the answer comes only after a
// while, which (message available being enabled for service requests)
// makes the instrument request service. Every other line is for the SCPI
// instrument (*IDN? and the rest).
//
// It works on lines: a line ends after a newline, or with the message
// (END) on transports that have one. Pure logic: no instrument, no sockets,
// no clock; sim::Instrument runs it and does the waiting's bookkeeping.
#ifndef MORVELT_SIM_ECHO_DIALOGUE_H
#define MORVELT_SIM_ECHO_DIALOGUE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace sim {

class EchoDialogue {
 public:
  // The words, compared without regard to case or surrounding white space.
  static constexpr std::string_view kReceive = "RECEIVE";
  static constexpr std::string_view kSend = "SEND";
  static constexpr std::string_view kReceiveSlow = "RCVSLOWSRQ";
  static constexpr std::string_view kSendSlow = "SENDSLOWSRQ";
  // How long a slow answer takes.
  static constexpr uint32_t kSlowAnswerDelayMs = 500;
  // The most data kept for one answer, as much as one message may carry.
  static constexpr size_t kMaxData = 1u << 20;

  struct Step {
    enum class Kind {
      kNotEcho,     // a line for the SCPI instrument
      kTaken,       // RECEIVE or RCVSLOWSRQ, or a line of data kept
      kAnswer,      // SEND: answer `answer` now
      kSlowAnswer,  // SENDSLOWSRQ: answer `answer` after kSlowAnswerDelayMs
    };
    Kind kind = Kind::kNotEcho;
    std::string answer;
    // kTaken: the data outgrew kMaxData; this line was dropped.
    bool overflow = false;
  };

  // One line, with its newline when it had one.
  Step take(std::string_view line);
  // Device clear: back to waiting for RECEIVE, the data dropped.
  void clear();
  bool receiving() const { return receiving_; }

  // The line is `word`, give or take case and surrounding white space.
  static bool is_word(std::string_view line, std::string_view word);

 private:
  bool receiving_ = false;
  std::string data_;
};

}  // namespace sim

#endif
