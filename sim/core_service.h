// The VXI-11 core channel of the simulated instrument: decodes one RPC call
// record and says what to send back and when. No sockets and no clock here;
// the server carries the outcome out, which keeps the timing rules testable.
#ifndef MORVELT_SIM_CORE_SERVICE_H
#define MORVELT_SIM_CORE_SERVICE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "sim/message_log.h"
#include "sim/instrument.h"
#include "visa/oncrpc.h"

namespace sim {

struct CoreConfig {
  // Announced by create_link.
  uint32_t max_recv_size = 4096;
  // Fault: every device_read is answered this long after it arrives.
  uint32_t read_delay_ms = 0;
  // Fault: device_read calls are never answered.
  bool no_read_reply = false;
  // Fault: the message with this number (counting from 1 over the whole
  // run) is logged, not executed, not answered, and its connection closed.
  // 0 disables it.
  uint64_t drop_after = 0;
};

struct CallOutcome {
  enum class Kind {
    kReply,            // send `reply` now
    kReplyLater,       // after delay_ms, send what make_reply() returns
    kNoReply,          // swallow the call
    kCloseConnection,  // end the connection without answering
  };
  Kind kind = Kind::kNoReply;
  // An RPC reply message, not yet framed.
  std::vector<uint8_t> reply;
  uint32_t delay_ms = 0;
  std::function<std::vector<uint8_t>()> make_reply;
};

class CoreService {
 public:
  // Bound on one message gathered from writes without END: a box has a
  // finite input buffer.
  static constexpr size_t kMaxMessageSize = 1u << 20;
  // Room for the RPC header, two 400-byte authenticators and the write
  // arguments around a write of max_recv_size bytes.
  static constexpr size_t kRecordOverhead = 1024;

  CoreService(Instrument& instrument, CoreConfig config, MessageLog* log);

  // Largest call record a connection may carry; larger ones end it.
  size_t max_record_size() const { return config_.max_recv_size + kRecordOverhead; }

  // `connection` identifies the transport the record came on; links are
  // tied to it and vanish with it.
  CallOutcome handle_call(uint64_t connection, const std::vector<uint8_t>& record);
  void connection_closed(uint64_t connection);

  size_t link_count() const { return links_.size(); }

 private:
  struct ReadRequest {
    uint32_t xid = 0;
    uint32_t request_size = 0;
    uint32_t io_timeout_ms = 0;
    bool term_char_set = false;
    uint8_t term_char = 0;
  };

  bool valid_link(uint32_t link) const { return links_.count(link) != 0; }

  CallOutcome create_link(uint64_t connection, uint32_t xid, oncrpc::XdrReader& in);
  CallOutcome device_write(uint32_t xid, oncrpc::XdrReader& in);
  CallOutcome device_read(uint32_t xid, oncrpc::XdrReader& in);
  CallOutcome device_read_stb(uint32_t xid, oncrpc::XdrReader& in);
  CallOutcome device_clear(uint32_t xid, oncrpc::XdrReader& in);
  // Calls the simulated box accepts without doing anything; `argument_words`
  // counts the 32-bit arguments after the link id.
  CallOutcome accept_link_call(uint32_t xid, oncrpc::XdrReader& in, size_t argument_words);
  CallOutcome enable_srq(uint32_t xid, oncrpc::XdrReader& in);
  CallOutcome docmd(uint32_t xid, oncrpc::XdrReader& in);
  CallOutcome destroy_link(uint32_t xid, oncrpc::XdrReader& in);

  std::vector<uint8_t> read_reply(const ReadRequest& request);

  Instrument& instrument_;
  CoreConfig config_;
  MessageLog* log_;
  // Link id -> connection that created it.
  std::map<uint32_t, uint64_t> links_;
  uint32_t next_link_id_ = 1;
  // One input buffer for the whole box, whichever link writes to it.
  std::string pending_input_;
  // The current message overflowed; the rest of it is thrown away up to END.
  bool discarding_input_ = false;
  uint64_t messages_received_ = 0;
};

}  // namespace sim

#endif
