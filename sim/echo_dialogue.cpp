#include "sim/echo_dialogue.h"

#include "proto/ascii.h"
#include "sim/scpi_parser.h"

namespace sim {

bool EchoDialogue::is_word(std::string_view line, std::string_view word) {
  return ascii::equals_nocase(trim_white_space(line), word);
}

EchoDialogue::Step EchoDialogue::take(std::string_view line) {
  Step step;
  if (is_word(line, kReceive) || is_word(line, kReceiveSlow)) {
    // A new RECEIVE starts afresh, whatever came before it.
    receiving_ = true;
    data_.clear();
    step.kind = Step::Kind::kTaken;
    return step;
  }
  if (!receiving_) return step;
  const bool slow = is_word(line, kSendSlow);
  if (slow || is_word(line, kSend)) {
    receiving_ = false;
    step.kind = slow ? Step::Kind::kSlowAnswer : Step::Kind::kAnswer;
    step.answer.swap(data_);
    return step;
  }
  step.kind = Step::Kind::kTaken;
  if (data_.size() + line.size() > kMaxData) {
    step.overflow = true;
    return step;
  }
  data_.append(line);
  return step;
}

void EchoDialogue::clear() {
  receiving_ = false;
  data_.clear();
}

}  // namespace sim
