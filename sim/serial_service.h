// The instrument on a serial line (a pseudo-terminal's master side): bytes
// in, answers out, one line a message, as on a raw socket (SocketService
// does the lines); on top, what a serial line can do to the replies on the
// way out: lose their newline, garble their bytes, carry them at a slow
// baud rate. No file descriptors and no clock here: pacing is work for
// later, which the server's timers carry out.
#ifndef MORVELT_SIM_SERIAL_SERVICE_H
#define MORVELT_SIM_SERIAL_SERVICE_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/socket_service.h"

namespace sim {

struct SerialFaults {
  bool no_term_char = false;
  bool garble = false;
  uint32_t baud = 0;  // 0: at once
};

class SerialService {
 public:
  SerialService(SocketService& lines, SerialFaults faults) : lines_(lines), faults_(faults) {}

  SocketOutcome receive(uint64_t connection, const uint8_t* data, size_t size);
  void connection_closed(uint64_t connection) { lines_.connection_closed(connection); }
  size_t buffered(uint64_t connection) const { return lines_.buffered(connection); }

 private:
  // The outcome as the line delivers it, work for later included.
  SocketOutcome on_the_line(uint64_t connection, SocketOutcome outcome) const;
  // bytes from `from` on, at the emulated baud rate: a piece now, the rest
  // later.
  SocketOutcome paced(std::vector<uint8_t> bytes, size_t from) const;

  SocketService& lines_;
  const SerialFaults faults_;
};

}  // namespace sim

#endif
