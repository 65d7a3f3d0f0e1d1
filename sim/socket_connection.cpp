#include "sim/socket_connection.h"

#include <utility>

namespace sim {

void SocketConnection::carry_out(SocketOutcome outcome) {
  if (!outcome.send.empty()) host_.send(id_, outcome.send);
  if (outcome.answered) pump();
  for (SocketOutcome::Later& later : outcome.later) {
    // The answer arrives whether or not its client is still there; the
    // host drops what is sent to a connection that has closed.
    host_.after(later.delay_ms, kNoConnection,
                [&host = host_, id = id_, run = std::move(later.run)] {
                  const SocketOutcome answered = run();
                  if (!answered.send.empty()) host.send(id, answered.send);
                });
  }
}

void SocketConnection::pump() {
  while (host_.is_open(id_)) {
    const size_t room = host_.room(id_);
    // No room: writable() calls again once the peer has taken some.
    if (room == 0) return;
    output_.clear();
    if (service_.take_output(id_, room, output_) == 0) {
      // The answers are out: the lines after them may be read.
      host_.resume(id_);
      return;
    }
    // The socket is full: writable() calls again once it takes more.
    if (!host_.hand_over(id_, output_)) return;
  }
}

}  // namespace sim
