// A box's input buffer: the pieces of one message gathered until the piece
// that ends it (END on VXI-11, DataEnd on HiSLIP). The buffer is finite, as
// on a real box: a message that outgrows it is reported to the instrument
// and thrown away up to its end. No sockets and no clock.
#ifndef MORVELT_SIM_MESSAGE_INPUT_H
#define MORVELT_SIM_MESSAGE_INPUT_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "sim/instrument.h"

namespace sim {

class MessageInput {
 public:
  // Bound on one message gathered from pieces without END.
  static constexpr size_t kMaxMessageSize = 1u << 20;

  // Takes one piece; `end` says it finishes the message. Returns the whole
  // message once it is complete (possibly empty), nothing while it is not
  // or while an overlong one is being thrown away.
  std::optional<std::string> append(const uint8_t* data, size_t size, bool end,
                                    Instrument& instrument);
  // Device clear: the message under way is gone.
  void clear();
  // Bytes held for the message under way.
  size_t size() const { return pending_.size(); }

 private:
  std::string pending_;
  // The current message overflowed; the rest of it is thrown away up to END.
  bool discarding_ = false;
};

}  // namespace sim

#endif
