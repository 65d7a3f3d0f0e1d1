// The HiSLIP side of the simulated instrument: takes one decoded message
// from one connection and says what to send, to which connections, what to
// close and what to do later. No sockets and no clock here, as in
// Vxi11Service; the server carries the outcome out.
//
// Sessions: an Initialize on a fresh connection makes it the synchronous
// channel of a new session, an AsyncInitialize naming the session id makes
// another its asynchronous channel. Closing either ends the session and
// releases its locks. The instrument, its error queue and the message log
// are those of the VXI-11 side: one box, whichever protocol reaches it.
//
// Hostile clients in numbers: session ids are drawn at random, so nobody
// can name another client's session before it has its asynchronous
// channel; sessions are capped; the work an event does is bounded by the
// sessions it concerns (a lock released looks at the sessions waiting for
// one, a session ended without locks at nothing else); a reply is held
// once, as text, and cut into messages only as the connection takes them.
#ifndef MORVELT_SIM_HISLIP_SERVICE_H
#define MORVELT_SIM_HISLIP_SERVICE_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "proto/hislip.h"
#include "sim/instrument.h"
#include "sim/response.h"
#include "sim/message_input.h"
#include "sim/message_log.h"

namespace sim {

struct HislipConfig {
  // The largest message, header included, a client may send on the
  // synchronous channel; announced in AsyncMaximumMessageSizeResponse.
  uint64_t max_message_size = 1u << 20;
  // The one sub-address served (compared case-insensitively); an empty
  // sub-address asks for it too.
  std::string sub_address = "hislip0";
  // Faults, as for VXI-11: each reply is sent this long after the message
  // that asked for it; replies are never sent; the Nth complete message
  // (counted from 1 over the run) is logged, not executed, and its session
  // closed. 0 disables the count.
  uint32_t reply_delay_ms = 0;
  bool no_reply = false;
  uint64_t drop_after = 0;
  // Faults only HiSLIP has: replies in Data messages of at most this many
  // bytes before the DataEnd (0: as few messages as the client's maximum
  // allows); each reply preceded by a stale one carrying the message id
  // before the true one; Initialize answered with FatalError; overlapped
  // mode preferred at Initialize and at every device clear.
  size_t split_reply = 0;
  bool stale_reply = false;
  bool fatal_on_initialize = false;
  bool prefer_overlapped = false;
  // Sessions at once, half-open ones counted; an Initialize beyond them is
  // refused with FatalError (too many clients).
  static constexpr size_t kDefaultMaxSessions = 64;
  size_t max_sessions = kDefaultMaxSessions;
};

struct HislipSend {
  uint64_t connection = 0;
  std::vector<uint8_t> bytes;
};

struct HislipOutcome {
  // Work for later: `run` is called after delay_ms, and what it returns is
  // carried out then. While it waits, `paused` (when not 0) takes no
  // messages.
  struct Later {
    uint64_t token = 0;
    uint64_t paused = 0;
    uint32_t delay_ms = 0;
    std::function<HislipOutcome()> run;
  };

  // Sent in this order.
  std::vector<HislipSend> sends;
  // Closed after the sends.
  std::vector<uint64_t> closes;
  std::vector<Later> later;
  // Tokens of earlier Later entries that are no longer wanted.
  std::vector<uint64_t> cancel;
  // The message was not taken: offer it again, and the connection's later
  // messages after it, once the connection is resumed.
  bool defer = false;
  // Connections whose deferred messages may be offered again.
  std::vector<uint64_t> resume;
  // Connections with a reply to stream, after the sends: the server takes
  // it with take_output() as the connection has room for it.
  std::vector<uint64_t> streams;

  void append(HislipOutcome other);
};

class HislipService {
 public:
  // A sub-address, an Error or FatalError text, a lock string: every
  // message but Data and DataEnd fits this payload.
  static constexpr uint64_t kMaxControlPayload = 256;
  // Our vendor abbreviation in AsyncInitializeResponse.
  static constexpr uint16_t kServerVendor = hislip::vendor_id('M', 'S');

  HislipService(Instrument& instrument, HislipConfig config, MessageLog* log);

  // Largest payload a connection's decoder takes; a longer one is
  // handle_too_large().
  uint64_t max_payload() const;

  HislipOutcome handle_message(uint64_t connection, const hislip::Message& message);
  // The decoder met a header without the prologue: FatalError, and the
  // session ends.
  HislipOutcome handle_bad_header(uint64_t connection);
  // A payload above max_payload(): Error, and the server skips the payload.
  HislipOutcome handle_too_large(uint64_t connection);
  // The peer closed `connection`; its session ends with it.
  HislipOutcome connection_closed(uint64_t connection);
  // The server has no room for another connection: FatalError (too many
  // clients) on it, and it is closed.
  HislipOutcome refuse_connection(uint64_t connection);
  // The server's buffers are full and `connection` holds the most: its
  // session ends with a FatalError.
  HislipOutcome refuse_for_memory(uint64_t connection);

  // Appends the next messages of the reply being streamed on `connection`
  // to `out`: whole messages, about `budget` bytes (at least one message
  // when any is left). Returns how many bytes it appended.
  size_t take_output(uint64_t connection, size_t budget, std::vector<uint8_t>& out);
  // A reply is being streamed on `connection`: its next messages wait for it.
  bool has_output(uint64_t connection) const;

  // Bytes held for all sessions: input gathered and replies not yet taken.
  size_t buffered() const { return buffered_; }
  // What the session of `connection` holds of that.
  size_t buffered(uint64_t connection) const;

  // The instrument requests service: AsyncServiceRequest, carrying the
  // status byte with RQS, on every session's asynchronous channel.
  HislipOutcome service_request();

  size_t session_count() const { return sessions_.size(); }
  // Sessions looked at, for all the events so far: tests watch that each
  // event's work is bounded by the sessions it concerns.
  uint64_t sessions_examined() const { return sessions_examined_; }

 private:
  struct LockRequest {
    uint64_t token = 0;
    std::string key;  // empty: exclusive
  };

  // A reply on its way out, cut into messages as they are taken.
  struct PendingReply {
    Response text;
    size_t taken = 0;
    // Data bytes per message.
    size_t piece = 0;
    // The id of the next message; in overlapped mode each message has the
    // next of the session's own ids, counted out when the reply was made.
    uint32_t message_id = 0;
    bool numbered = false;
    // Data bytes of the message under way not yet made, and whether it is
    // the reply's last (DataEnd).
    size_t message_left = 0;
    bool last_message = false;
  };

  struct Session {
    uint16_t id = 0;
    uint64_t sync = 0;
    uint64_t async = 0;  // 0 until AsyncInitialize
    bool overlapped = false;
    // The largest message the client takes, header included; none until
    // it says.
    std::optional<uint64_t> client_maximum;
    // Synchronized mode: the last Data, DataEnd or Trigger received, whose
    // id a reply carries. Overlapped mode: our own count of replies sent.
    uint32_t last_received_id = hislip::kMessageIdBeforeFirst;
    uint32_t server_message_id = hislip::kFirstMessageId;
    uint32_t last_sent_id = hislip::kMessageIdBeforeFirst;
    // Message available: a reply went out and the client has not said it
    // took it (RMT-delivered).
    bool mav = false;
    // Between AsyncDeviceClear and DeviceClearComplete.
    bool clearing = false;
    // Each session has its own input buffer, bounded as the VXI-11 side's.
    MessageInput input;
    // A delayed reply's pending work.
    uint64_t reply_token = 0;
    // Replies not yet taken whole, oldest first.
    std::deque<PendingReply> replies;
    // What this session counts for in buffered_.
    size_t buffered = 0;
    bool exclusive_lock = false;
    std::optional<std::string> shared_lock;
    std::optional<LockRequest> waiting_lock;
  };

  Session* session_of(uint64_t connection);
  const Session* session_of(uint64_t connection) const;
  uint16_t new_session_id();
  // Brings buffered_ up to date with what the session holds now.
  void recount(Session& session);
  HislipOutcome send(uint64_t connection, uint8_t type, uint8_t control, uint32_t parameter,
                     std::string_view payload = {});
  HislipOutcome fatal(uint64_t connection, uint8_t code, std::string_view text);
  HislipOutcome error(uint64_t connection, uint8_t code, std::string_view text);
  HislipOutcome end_session(uint16_t id);
  HislipOutcome unrecognized(uint64_t connection, uint8_t type);

  HislipOutcome initialize(uint64_t connection, const hislip::Message& message);
  HislipOutcome async_initialize(uint64_t connection, const hislip::Message& message);
  HislipOutcome synchronous(Session& session, const hislip::Message& message);
  HislipOutcome asynchronous(Session& session, const hislip::Message& message);

  HislipOutcome data(Session& session, const hislip::Message& message);
  HislipOutcome execute(Session& session, std::string message, uint32_t message_id);
  HislipOutcome reply(uint16_t session_id, uint32_t message_id);
  // The echo instrument's slow answer to the message `message_id`.
  HislipOutcome slow_answer(Session& session, const SlowAnswer& slow, uint32_t message_id);
  HislipOutcome status_query(Session& session, const hislip::Message& message);
  HislipOutcome device_clear(Session& session);
  HislipOutcome device_clear_complete(Session& session, const hislip::Message& message);

  // AsyncRemoteLocalControl, on the instrument's remote/local state.
  void remote_local_control(uint8_t control);
  HislipOutcome lock(Session& session, const hislip::Message& message);
  HislipOutcome lock_info(Session& session);
  HislipOutcome lock_timed_out(uint16_t session_id, uint64_t token);
  // May this session's synchronous messages be served while locks are held?
  bool has_access(const Session& session);
  // Grants waiting lock requests that can now be granted, and resumes the
  // synchronous channels that may go on; after any release.
  HislipOutcome locks_changed();
  // 1 granted, 0 must wait, -1 an error (already held).
  int lock_verdict(const Session& session, const std::string& key);
  // Every change of a session's locks goes through here, which keeps the
  // counts the verdicts are drawn from.
  void set_locks(Session& session, bool exclusive, std::optional<std::string> shared);

  uint64_t new_token() { return ++last_token_; }

  Instrument& instrument_;
  HislipConfig config_;
  MessageLog* log_;
  std::map<uint16_t, Session> sessions_;
  // Each channel's session.
  std::unordered_map<uint64_t, uint16_t> session_ids_;
  std::random_device random_;
  uint64_t last_token_ = 0;
  uint64_t messages_received_ = 0;
  size_t buffered_ = 0;
  uint64_t sessions_examined_ = 0;
  // Locks held, counted: sessions holding the exclusive lock (at most one),
  // holding a shared lock, holding either; shared locks by key.
  size_t exclusive_holders_ = 0;
  size_t shared_holders_ = 0;
  size_t lock_holders_ = 0;
  std::map<std::string, size_t> shared_by_key_;
  // Sessions with a lock request waiting, and sessions whose synchronous
  // messages wait for access: the only ones a release concerns.
  std::set<uint16_t> waiting_for_lock_;
  std::set<uint16_t> waiting_for_access_;
};

}  // namespace sim

#endif
