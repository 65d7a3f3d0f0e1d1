#include "sim/socket_connection.h"

#include <utility>

namespace sim {

void SocketConnection::carry_out(SocketOutcome outcome) {
  if (!outcome.send.empty()) host_.send(id_, outcome.send);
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

}  // namespace sim
