// The VXI-11 core channel of the simulated instrument: decodes one RPC call
// record and says what to send back and when. No sockets and no clock here;
// the server carries the outcome out, which keeps the timing rules testable.
#ifndef MORVELT_SIM_VXI11_SERVICE_H
#define MORVELT_SIM_VXI11_SERVICE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "proto/oncrpc.h"
#include "proto/vxi11.h"
#include "sim/instrument.h"
#include "sim/message_input.h"
#include "sim/message_log.h"

namespace sim {

struct Vxi11Config {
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

// Where a client wants its device_intr_srq calls: an IPv4 host and TCP port
// (create_intr_chan).
struct InterruptChannel {
  uint32_t host_address = 0;
  uint16_t port = 0;
};

// One device_intr_srq call for the interrupt channel of a core channel
// connection: an RPC message, not yet framed.
struct InterruptCall {
  uint64_t connection = 0;
  std::vector<uint8_t> message;
};

// The rest of a reply too long to be made whole (a read of a long
// response): the read's data bytes, made as they are sent, then the XDR
// padding.
struct ReplyTail {
  Response data;
  size_t padding = 0;
};

struct CallOutcome {
  enum class Kind {
    kReply,            // send `reply` now
    kReplyLater,       // after delay_ms, send what make_reply() returns
    kAwaitLock,        // as soon as resume_when() holds, carry out what
                       // resume() returns; if delay_ms passes first, send
                       // `reply` (the refusal) instead
    kNoReply,          // swallow the call
    kCloseConnection,  // end the connection without answering
  };
  Kind kind = Kind::kNoReply;
  // An RPC reply message, not yet framed; with a tail, its head only.
  std::vector<uint8_t> reply;
  std::optional<ReplyTail> tail;
  uint32_t delay_ms = 0;
  std::function<std::vector<uint8_t>()> make_reply;
  std::function<bool()> resume_when;
  std::function<CallOutcome()> resume;
  // Besides the above, when set: work that nothing waits for, due after
  // background_delay_ms (the echo instrument's slow answer arriving).
  std::function<void()> background;
  uint32_t background_delay_ms = 0;
  // Besides the above, when set: the connection's interrupt channel is to
  // be opened (create_intr_chan), or closed (destroy_intr_chan).
  std::optional<InterruptChannel> open_interrupt_channel;
  bool close_interrupt_channel = false;
};

// The reply made whole: its head, then its tail's bytes, if it has one.
std::vector<uint8_t> whole_reply(CallOutcome outcome);

class Vxi11Service {
 public:
  // Room for the RPC header, two 400-byte authenticators and the write
  // arguments around a write of max_recv_size bytes.
  static constexpr size_t kRecordOverhead = 1024;
  // A client opens one link per session; a connection asking for more than
  // this is refused with "out of resources", so links cannot pile up.
  static constexpr size_t kMaxLinksPerConnection = 16;
  // The one device this box serves, as a LAN instrument names it.
  static constexpr const char* kDeviceName = "inst0";

  Vxi11Service(Instrument& instrument, Vxi11Config config, MessageLog* log);

  // Largest call record a connection may carry; larger ones end it.
  size_t max_record_size() const { return config_.max_recv_size + kRecordOverhead; }

  // `connection` identifies the transport the record came on; links are
  // tied to it: only it may use them, and they vanish with it.
  CallOutcome handle_call(uint64_t connection, const std::vector<uint8_t>& record);
  // Destroys the connection's links and interrupt channel, and gives up the
  // lock they held.
  void connection_closed(uint64_t connection);
  // The instrument requests service. VXI-11 tells a client so with
  // device_intr_srq, a one-way call on the interrupt channel the client had
  // made with create_intr_chan, once for each of its links that asked with
  // device_enable_srq, carrying the handle that link gave.
  std::vector<InterruptCall> service_requested();

  size_t link_count() const { return links_.size(); }
  // Connections that hold links.
  size_t connection_count() const;

 private:
  struct ReadRequest {
    uint32_t xid = 0;
    uint32_t request_size = 0;
    uint32_t io_timeout_ms = 0;
    bool term_char_set = false;
    uint8_t term_char = 0;
  };

  // The context of the call being handled.
  struct Context {
    uint64_t connection = 0;
    uint32_t xid = 0;
    const std::vector<uint8_t>* record = nullptr;
  };

  static constexpr int32_t kNoLink = 0;

  bool owns(uint64_t connection, int32_t link) const;
  // True when a link other than `link` holds the lock.
  bool locked_out(int32_t link) const { return lock_holder_ != kNoLink && lock_holder_ != link; }
  // The call cannot go on while another link holds the lock: refuse it now,
  // or, when the client allows a wait, hold it until the lock is given up
  // (then it is handled afresh) or lock_timeout passes (then refused).
  CallOutcome wait_for_lock(const Context& call, int32_t link, bool may_wait, uint32_t lock_timeout,
                            std::vector<uint8_t> refusal);

  CallOutcome create_link(const Context& call, const oncrpc::Call& decoded);
  CallOutcome device_write(const Context& call, const oncrpc::Call& decoded);
  CallOutcome device_read(const Context& call, const oncrpc::Call& decoded);
  // device_readstb, device_trigger, device_clear, device_remote, device_local.
  CallOutcome generic_call(const Context& call, const oncrpc::Call& decoded, uint32_t procedure);
  CallOutcome device_lock(const Context& call, const oncrpc::Call& decoded);
  CallOutcome device_unlock(const Context& call, const oncrpc::Call& decoded);
  CallOutcome enable_srq(const Context& call, const oncrpc::Call& decoded);
  CallOutcome create_intr_chan(const Context& call, const oncrpc::Call& decoded);
  CallOutcome destroy_intr_chan(const Context& call);
  CallOutcome docmd(const Context& call, const oncrpc::Call& decoded);
  CallOutcome destroy_link(const Context& call, const oncrpc::Call& decoded);

  void remove_link(int32_t link);
  // A read's reply; one whose data is long comes with a tail, made as it
  // is sent, rather than whole.
  CallOutcome read_reply(const ReadRequest& request);

  Instrument& instrument_;
  Vxi11Config config_;
  MessageLog* log_;
  // Link id -> connection that created it.
  std::map<int32_t, uint64_t> links_;
  int32_t next_link_id_ = 1;
  // The link holding the device lock, or kNoLink.
  int32_t lock_holder_ = kNoLink;
  // The interrupt channels: the program and version each connection's
  // client serves them with, and the handles of the links that enabled
  // service requests.
  struct InterruptTarget {
    uint32_t program = 0;
    uint32_t version = 0;
  };
  std::map<uint64_t, InterruptTarget> interrupt_channels_;
  std::map<int32_t, std::string> srq_handles_;
  uint32_t next_interrupt_xid_ = 1;
  // One input buffer for the whole box, whichever link writes to it.
  MessageInput input_;
  uint64_t messages_received_ = 0;
};

}  // namespace sim

#endif
