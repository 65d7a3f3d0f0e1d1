// The instrument on a raw TCP socket (a LAN instrument's SCPI-RAW port):
// bytes in, answers out, with no framing but the newline. A line is one
// complete message; its answer goes back as soon as it is made, so the
// client reads it whenever it likes. There is no END, no device clear and
// no status byte on this transport, and no service request either. No
// sockets and no clock here, as in Vxi11Service; the server carries the
// outcome out.
#ifndef MORVELT_SIM_SOCKET_SERVICE_H
#define MORVELT_SIM_SOCKET_SERVICE_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <vector>

#include "sim/instrument.h"
#include "sim/message_input.h"
#include "sim/message_log.h"
#include "sim/response.h"

namespace sim {

// The port LAN instruments serve SCPI on over a raw socket.
constexpr uint16_t kScpiRawPort = 5025;

struct SocketOutcome {
  // Work for later: `run` after delay_ms, its outcome for the same
  // connection carried out then.
  struct Later {
    uint32_t delay_ms = 0;
    std::function<SocketOutcome()> run;
  };
  // Bytes for the connection, now.
  std::vector<uint8_t> send;
  // Answers were queued: take_output() has bytes for the connection.
  bool answered = false;
  std::vector<Later> later;
};

class SocketService {
 public:
  SocketService(Instrument& instrument, MessageLog* log);

  SocketOutcome receive(uint64_t connection, const uint8_t* data, size_t size);
  void connection_closed(uint64_t connection);

  size_t connection_count() const { return inputs_.size(); }
  // Bytes of the line under way on `connection` and of its answers not yet
  // sent (a block's data bytes are made as they are sent and not held).
  size_t buffered(uint64_t connection) const;

  // Appends up to `budget` bytes of the answers queued for `connection` to
  // `out`, made now; returns how many.
  size_t take_output(uint64_t connection, size_t budget, std::vector<uint8_t>& out);
  bool has_output(uint64_t connection) const;

 private:
  // Executes one line and takes its answer out of the instrument.
  void execute(uint64_t connection, const std::string& line, SocketOutcome& out);
  void take_answer(uint64_t connection, SocketOutcome& out);
  // A slow answer, due now: queued behind answers still under way, else
  // sent whole (it is text, bounded as every message is).
  SocketOutcome release_slow_answer(uint64_t connection, uint64_t ticket);

  Instrument& instrument_;
  MessageLog* log_;
  // A line under way, per connection, bounded as every input buffer is.
  std::map<uint64_t, MessageInput> inputs_;
  // Answers not yet sent, per connection; the front one partly sent.
  struct PendingAnswer {
    Response response;
    size_t sent = 0;
  };
  std::map<uint64_t, std::deque<PendingAnswer>> answers_;
};

}  // namespace sim

#endif
