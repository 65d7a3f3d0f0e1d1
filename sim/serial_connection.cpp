#include "sim/serial_connection.h"

#include <utility>

namespace sim {

void SerialConnection::carry_out(ConnectionHost& host, uint64_t id, SocketOutcome outcome) {
  if (!outcome.send.empty()) host.send(id, outcome.send);
  for (SocketOutcome::Later& later : outcome.later) {
    host.after(later.delay_ms, kNoConnection, [&host, id, run = std::move(later.run)] {
      carry_out(host, id, run());
    });
  }
}

}  // namespace sim
