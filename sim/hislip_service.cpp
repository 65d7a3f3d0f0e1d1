#include "sim/hislip_service.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>

#include "proto/ascii.h"

namespace sim {

namespace {

// What the stale-reply fault sends ahead of the true reply: taken for the
// answer, it would make any dialogue go wrong.
constexpr std::string_view kStaleReply = "-1,\"Stale reply\"\n";

template <typename T>
void move_all(std::vector<T>& to, std::vector<T>& from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

}  // namespace

void HislipOutcome::append(HislipOutcome other) {
  move_all(sends, other.sends);
  move_all(closes, other.closes);
  move_all(later, other.later);
  move_all(cancel, other.cancel);
  move_all(resume, other.resume);
  move_all(streams, other.streams);
  defer = defer || other.defer;
}

HislipService::HislipService(Instrument& instrument, HislipConfig config, MessageLog* log)
    : instrument_(instrument), config_(std::move(config)), log_(log) {}

uint64_t HislipService::max_payload() const {
  const uint64_t data = config_.max_message_size > hislip::kHeaderSize
                            ? config_.max_message_size - hislip::kHeaderSize
                            : 0;
  return std::max(data, kMaxControlPayload);
}

HislipService::Session* HislipService::session_of(uint64_t connection) {
  const auto id = session_ids_.find(connection);
  return id == session_ids_.end() ? nullptr : &sessions_.at(id->second);
}

const HislipService::Session* HislipService::session_of(uint64_t connection) const {
  const auto id = session_ids_.find(connection);
  return id == session_ids_.end() ? nullptr : &sessions_.at(id->second);
}

// Drawn at random: a client that knows the ids given so far cannot tell the
// next, so it cannot take another client's half-open session with an
// AsyncInitialize of its own.
uint16_t HislipService::new_session_id() {
  std::uniform_int_distribution<uint16_t> any(1, std::numeric_limits<uint16_t>::max());
  for (;;) {
    const uint16_t id = any(random_);
    if (sessions_.count(id) == 0) return id;
  }
}

void HislipService::recount(Session& session) {
  size_t held = session.input.size();
  // A block's data bytes are made as they are sent and are not held.
  for (const PendingReply& reply : session.replies) {
    held += std::min(reply.text.text_size(), reply.text.size() - reply.taken);
  }
  buffered_ = buffered_ - session.buffered + held;
  session.buffered = held;
}

size_t HislipService::buffered(uint64_t connection) const {
  const Session* session = session_of(connection);
  return session == nullptr ? 0 : session->buffered;
}

HislipOutcome HislipService::send(uint64_t connection, uint8_t type, uint8_t control,
                                  uint32_t parameter, std::string_view payload) {
  HislipOutcome out;
  out.sends.push_back(HislipSend{connection, hislip::encode(type, control, parameter, payload)});
  return out;
}

HislipOutcome HislipService::error(uint64_t connection, uint8_t code, std::string_view text) {
  return send(connection, hislip::kError, code, 0, text);
}

// FatalError goes out on both channels; then the connection ends.
HislipOutcome HislipService::fatal(uint64_t connection, uint8_t code, std::string_view text) {
  Session* session = session_of(connection);
  if (session == nullptr) {
    HislipOutcome out = send(connection, hislip::kFatalError, code, 0, text);
    out.closes.push_back(connection);
    return out;
  }
  HislipOutcome out = send(session->sync, hislip::kFatalError, code, 0, text);
  if (session->async != 0) out.append(send(session->async, hislip::kFatalError, code, 0, text));
  out.append(end_session(session->id));
  return out;
}

HislipOutcome HislipService::end_session(uint16_t id) {
  const auto found = sessions_.find(id);
  if (found == sessions_.end()) return {};
  Session& session = found->second;
  HislipOutcome out;
  out.closes.push_back(session.sync);
  session_ids_.erase(session.sync);
  if (session.async != 0) {
    out.closes.push_back(session.async);
    session_ids_.erase(session.async);
  }
  if (session.reply_token != 0) out.cancel.push_back(session.reply_token);
  if (session.waiting_lock) out.cancel.push_back(session.waiting_lock->token);
  waiting_for_lock_.erase(id);
  waiting_for_access_.erase(id);
  buffered_ -= session.buffered;
  // Its locks go with it; only then can others gain by its end.
  const bool held_locks = session.exclusive_lock || session.shared_lock;
  set_locks(session, false, std::nullopt);
  sessions_.erase(found);
  if (held_locks) out.append(locks_changed());
  return out;
}

HislipOutcome HislipService::unrecognized(uint64_t connection, uint8_t type) {
  if (hislip::is_vendor_specific(type)) {
    return error(connection, hislip::kErrorUnrecognizedVendorMessage,
                 "Unrecognized Vendor Defined Message");
  }
  return error(connection, hislip::kErrorUnrecognizedMessageType, "Unrecognized Message Type");
}

HislipOutcome HislipService::handle_bad_header(uint64_t connection) {
  return fatal(connection, hislip::kFatalBadHeader, "Poorly formed message header");
}

HislipOutcome HislipService::handle_too_large(uint64_t connection) {
  return error(connection, hislip::kErrorMessageTooLarge, "Message too large");
}

HislipOutcome HislipService::connection_closed(uint64_t connection) {
  Session* session = session_of(connection);
  if (session == nullptr) return {};
  return end_session(session->id);
}

HislipOutcome HislipService::refuse_connection(uint64_t connection) {
  return fatal(connection, hislip::kFatalTooManyClients,
               "Server refused connection due to maximum number of clients exceeded");
}

HislipOutcome HislipService::refuse_for_memory(uint64_t connection) {
  return fatal(connection, hislip::kFatalUnidentified, "Out of buffer space");
}

HislipOutcome HislipService::handle_message(uint64_t connection, const hislip::Message& message) {
  Session* session = session_of(connection);
  if (session == nullptr) {
    if (message.type == hislip::kInitialize) return initialize(connection, message);
    if (message.type == hislip::kAsyncInitialize) return async_initialize(connection, message);
    return fatal(connection, hislip::kFatalInvalidInitialization,
                 "Invalid Initialization Sequence");
  }
  if (connection == session->sync) {
    if (session->async == 0) {
      return fatal(connection, hislip::kFatalChannelsNotEstablished,
                   "Attempt to use connection without both channels established");
    }
    return synchronous(*session, message);
  }
  return asynchronous(*session, message);
}

HislipOutcome HislipService::initialize(uint64_t connection, const hislip::Message& message) {
  if (config_.fatal_on_initialize) {
    return fatal(connection, hislip::kFatalTooManyClients,
                 "Server refused connection due to maximum number of clients exceeded");
  }
  const std::string_view sub_address(reinterpret_cast<const char*>(message.payload.data()),
                                     message.payload.size());
  if (!sub_address.empty() && !ascii::equals_nocase(sub_address, config_.sub_address)) {
    return fatal(connection, hislip::kFatalInvalidInitialization, "Unknown sub-address");
  }
  if (sessions_.size() >= config_.max_sessions) return refuse_connection(connection);
  Session session;
  session.id = new_session_id();
  session.sync = connection;
  session.overlapped = config_.prefer_overlapped;
  sessions_.emplace(session.id, session);
  session_ids_.emplace(connection, session.id);
  return send(connection, hislip::kInitializeResponse,
              config_.prefer_overlapped ? hislip::kOverlapped : 0,
              hislip::pack_parameter(hislip::kProtocolVersion, session.id));
}

HislipOutcome HislipService::async_initialize(uint64_t connection, const hislip::Message& message) {
  const auto found = sessions_.find(static_cast<uint16_t>(message.parameter));
  if (message.parameter > std::numeric_limits<uint16_t>::max() || found == sessions_.end() ||
      found->second.async != 0) {
    return fatal(connection, hislip::kFatalInvalidInitialization, "Unknown session");
  }
  found->second.async = connection;
  session_ids_.emplace(connection, found->first);
  return send(connection, hislip::kAsyncInitializeResponse, 0, kServerVendor);
}

HislipOutcome HislipService::synchronous(Session& session, const hislip::Message& message) {
  switch (message.type) {
    case hislip::kData:
    case hislip::kDataEnd:
    case hislip::kTrigger: {
      // Between AsyncDeviceClear and DeviceClearComplete input is dropped.
      if (session.clearing) return {};
      // A locked box leaves the messages of others in its input buffer.
      if (!has_access(session)) {
        waiting_for_access_.insert(session.id);
        HislipOutcome out;
        out.defer = true;
        return out;
      }
      if (message.payload.size() + hislip::kHeaderSize > config_.max_message_size) {
        return error(session.sync, hislip::kErrorMessageTooLarge, "Message too large");
      }
      if ((message.control & hislip::kRmtDelivered) != 0) session.mav = false;
      session.last_received_id = message.parameter;
      if (message.type == hislip::kTrigger) {
        instrument_.trigger();
        return {};
      }
      return data(session, message);
    }
    case hislip::kDeviceClearComplete:
      return device_clear_complete(session, message);
    case hislip::kFatalError:
      return end_session(session.id);
    case hislip::kError:
      return {};
    case hislip::kInitialize:
      return fatal(session.sync, hislip::kFatalInvalidInitialization,
                   "Invalid Initialization Sequence");
    default:
      return unrecognized(session.sync, message.type);
  }
}

HislipOutcome HislipService::asynchronous(Session& session, const hislip::Message& message) {
  switch (message.type) {
    case hislip::kAsyncMaximumMessageSize: {
      uint64_t size = 0;
      if (!hislip::decode_maximum_message_size(message.payload, size)) {
        return error(session.async, hislip::kErrorUnidentified, "Size must be 8 bytes");
      }
      session.client_maximum = size;
      HislipOutcome out;
      out.sends.push_back(HislipSend{
          session.async, hislip::encode_maximum_message_size(
                             hislip::kAsyncMaximumMessageSizeResponse, config_.max_message_size)});
      return out;
    }
    case hislip::kAsyncLock:
      return lock(session, message);
    case hislip::kAsyncLockInfo:
      return lock_info(session);
    case hislip::kAsyncStatusQuery:
      return status_query(session, message);
    case hislip::kAsyncDeviceClear:
      return device_clear(session);
    case hislip::kAsyncRemoteLocalControl:
      if (message.control > hislip::kRemoteGoToLocal) {
        return error(session.async, hislip::kErrorUnrecognizedControlCode,
                     "Unrecognized control code");
      }
      remote_local_control(message.control);
      return send(session.async, hislip::kAsyncRemoteLocalResponse, 0, 0);
    case hislip::kFatalError:
      return end_session(session.id);
    case hislip::kError:
      return {};
    case hislip::kAsyncInitialize:
      return fatal(session.async, hislip::kFatalInvalidInitialization,
                   "Invalid Initialization Sequence");
    default:
      return unrecognized(session.async, message.type);
  }
}

HislipOutcome HislipService::data(Session& session, const hislip::Message& message) {
  std::optional<std::string> complete =
      session.input.append(message.payload.data(), message.payload.size(),
                           message.type == hislip::kDataEnd, instrument_);
  recount(session);
  if (!complete) return {};
  return execute(session, std::move(*complete), message.parameter);
}

HislipOutcome HislipService::execute(Session& session, std::string message, uint32_t message_id) {
  ++messages_received_;
  if (log_ != nullptr) log_->append(message);
  if (config_.drop_after != 0 && messages_received_ == config_.drop_after) {
    return end_session(session.id);
  }
  instrument_.receive(message);
  if (const std::optional<SlowAnswer> slow = instrument_.take_slow_answer()) {
    return slow_answer(session, *slow, message_id);
  }
  if (!instrument_.has_response() || config_.no_reply) return {};
  if (config_.reply_delay_ms == 0) return reply(session.id, message_id);
  // The session's later messages wait behind the slow reply.
  HislipOutcome::Later later;
  later.token = new_token();
  later.paused = session.sync;
  later.delay_ms = config_.reply_delay_ms;
  const uint16_t id = session.id;
  const uint64_t token = later.token;
  later.run = [this, id, token, message_id] {
    const auto found = sessions_.find(id);
    if (found == sessions_.end() || found->second.reply_token != token) return HislipOutcome();
    found->second.reply_token = 0;
    return reply(id, message_id);
  };
  session.reply_token = token;
  HislipOutcome out;
  out.later.push_back(std::move(later));
  return out;
}

HislipOutcome HislipService::slow_answer(Session& session, const SlowAnswer& slow,
                                         uint32_t message_id) {
  // The session goes on meanwhile; a device clear cancels the answer.
  HislipOutcome::Later later;
  later.token = new_token();
  later.delay_ms = slow.delay_ms;
  const uint16_t id = session.id;
  const uint64_t token = later.token;
  later.run = [this, id, token, ticket = slow.ticket, message_id] {
    instrument_.release_slow_answer(ticket);
    const auto found = sessions_.find(id);
    if (found == sessions_.end() || found->second.reply_token != token || config_.no_reply) {
      return HislipOutcome();
    }
    found->second.reply_token = 0;
    return reply(id, message_id);
  };
  session.reply_token = token;
  HislipOutcome out;
  out.later.push_back(std::move(later));
  return out;
}

HislipOutcome HislipService::service_request() {
  HislipOutcome out;
  for (const auto& entry : sessions_) {
    const Session& session = entry.second;
    if (session.async == 0) continue;
    // The status byte as the session sees it, with RQS.
    const uint8_t status =
        instrument_.status_byte(session.mav ? Instrument::kStbMessageAvailable : 0) |
        Instrument::kStbRequestService;
    out.append(send(session.async, hislip::kAsyncServiceRequest, status, 0));
  }
  return out;
}

HislipOutcome HislipService::reply(uint16_t session_id, uint32_t message_id) {
  const auto found = sessions_.find(session_id);
  // A device clear may have emptied the queue meanwhile.
  if (found == sessions_.end() || !instrument_.has_response()) return {};
  Session& session = found->second;

  // The client's maximum counts the header.
  size_t piece = std::numeric_limits<size_t>::max();
  if (session.client_maximum) {
    piece =
        *session.client_maximum > hislip::kHeaderSize + 1
            ? static_cast<size_t>(std::min<uint64_t>(*session.client_maximum - hislip::kHeaderSize,
                                                     std::numeric_limits<size_t>::max()))
            : 1;
  }
  if (config_.split_reply != 0) piece = std::min(piece, config_.split_reply);

  // Synchronized mode: every message of a reply names the message that
  // asked for it. Overlapped mode: our own count, one per message.
  if (config_.stale_reply && !session.overlapped) {
    session.replies.push_back(PendingReply{Response(std::string(kStaleReply)), 0, piece,
                                           message_id - hislip::kMessageIdStep, false});
  }
  PendingReply response{instrument_.take_response(), 0, piece, message_id, session.overlapped};
  if (session.overlapped) {
    // Status queries compare with the id of the reply's last message.
    const size_t size = response.text.size();
    const size_t messages = size == 0 ? 1 : (size - 1) / piece + 1;
    response.message_id = session.server_message_id;
    session.server_message_id += static_cast<uint32_t>(messages) * hislip::kMessageIdStep;
  }
  session.last_sent_id = session.overlapped
                             ? session.server_message_id - hislip::kMessageIdStep
                             : message_id;
  session.replies.push_back(std::move(response));
  session.mav = true;
  recount(session);
  HislipOutcome out;
  out.streams.push_back(session.sync);
  return out;
}

size_t HislipService::take_output(uint64_t connection, size_t budget, std::vector<uint8_t>& out) {
  Session* session = session_of(connection);
  if (session == nullptr || session->sync != connection) return 0;
  const size_t before = out.size();
  while (!session->replies.empty() && out.size() - before < budget) {
    PendingReply& reply = session->replies.front();
    if (reply.message_left == 0) {
      const size_t size = std::min(reply.piece, reply.text.size() - reply.taken);
      const bool last = reply.taken + size == reply.text.size();
      const uint32_t id = reply.message_id;
      if (reply.numbered) reply.message_id = hislip::next_message_id(id);
      const size_t at = out.size();
      out.resize(at + hislip::kHeaderSize);
      hislip::put_header(hislip::Header{last ? hislip::kDataEnd : hislip::kData, 0, id, size},
                         out.data() + at);
      reply.message_left = size;
      reply.last_message = last;
    }
    // A message larger than the budget (a client's maximum may be huge) is
    // made in parts, so no reply is ever made whole.
    const size_t room = budget > out.size() - before ? budget - (out.size() - before) : 0;
    const size_t part = std::min(reply.message_left, std::max<size_t>(room, 1));
    const size_t at = out.size();
    out.resize(at + part);
    reply.text.copy(reply.taken, part, out.data() + at);
    reply.taken += part;
    reply.message_left -= part;
    if (reply.message_left == 0 && reply.last_message) session->replies.pop_front();
  }
  recount(*session);
  return out.size() - before;
}

bool HislipService::has_output(uint64_t connection) const {
  const Session* session = session_of(connection);
  return session != nullptr && session->sync == connection && !session->replies.empty();
}

HislipOutcome HislipService::status_query(Session& session, const hislip::Message& message) {
  if ((message.control & hislip::kRmtDelivered) != 0) session.mav = false;
  bool available = false;
  if (!session.overlapped) {
    // A query that overtook the client's last message on the other channel
    // finds no reply to it yet.
    available = session.mav && message.parameter == session.last_received_id;
  } else {
    // The client names the last reply it took whole.
    available = message.parameter != session.last_sent_id;
  }
  // The reply left the box's output queue when it was sent: message
  // available is the session's, and so is its part in the summary bit.
  const uint8_t status =
      instrument_.status_byte(available ? Instrument::kStbMessageAvailable : 0);
  return send(session.async, hislip::kAsyncStatusResponse, status, 0);
}

HislipOutcome HislipService::device_clear(Session& session) {
  HislipOutcome out;
  // Transactions on this channel end now, without waiting.
  if (session.waiting_lock) {
    out.cancel.push_back(session.waiting_lock->token);
    session.waiting_lock.reset();
    waiting_for_lock_.erase(session.id);
    out.append(send(session.async, hislip::kAsyncLockResponse, hislip::kLockFailure, 0));
  }
  out.append(send(session.async, hislip::kAsyncDeviceClearAcknowledge,
                  config_.prefer_overlapped ? hislip::kOverlapped : 0, 0));
  if (session.reply_token != 0) {
    out.cancel.push_back(session.reply_token);
    session.reply_token = 0;
  }
  instrument_.clear_output();
  session.input.clear();
  // What is left of a reply under way is not sent; the client drops what
  // came of it up to DeviceClearAcknowledge. A message made in part is
  // finished first, so the stream stays in step.
  if (!session.replies.empty() && session.replies.front().message_left != 0) {
    session.replies.erase(session.replies.begin() + 1, session.replies.end());
    session.replies.front().last_message = true;
  } else {
    session.replies.clear();
  }
  recount(session);
  session.mav = false;
  session.clearing = true;
  // Whatever waits on the synchronous channel is to be read and dropped
  // now, lock or no lock, up to DeviceClearComplete.
  waiting_for_access_.erase(session.id);
  out.resume.push_back(session.sync);
  return out;
}

HislipOutcome HislipService::device_clear_complete(Session& session,
                                                   const hislip::Message& message) {
  session.clearing = false;
  // Both modes are served: the client's wish is granted.
  session.overlapped = (message.control & hislip::kOverlapped) != 0;
  session.server_message_id = hislip::kFirstMessageId;
  session.last_received_id = hislip::kMessageIdBeforeFirst;
  session.last_sent_id = hislip::kMessageIdBeforeFirst;
  return send(session.sync, hislip::kDeviceClearAcknowledge,
              session.overlapped ? hislip::kOverlapped : 0, 0);
}

// Each control code as the GPIB lines and commands it stands for would act.
void HislipService::remote_local_control(uint8_t control) {
  switch (control) {
    case hislip::kRemoteDisable:
      instrument_.remote_enable(false);
      break;
    case hislip::kRemoteEnable:
      instrument_.remote_enable(true);
      break;
    case hislip::kRemoteDisableGoToLocal:
      instrument_.go_to_local();
      instrument_.remote_enable(false);
      break;
    case hislip::kRemoteEnableGoToRemote:
      instrument_.remote_enable(true);
      instrument_.go_to_remote();
      break;
    case hislip::kRemoteEnableLockOutLocal:
      instrument_.remote_enable(true);
      instrument_.local_lockout();
      break;
    case hislip::kRemoteEnableGoToRemoteLockOutLocal:
      instrument_.remote_enable(true);
      instrument_.go_to_remote();
      instrument_.local_lockout();
      break;
    case hislip::kRemoteGoToLocal:
      instrument_.go_to_local();
      break;
    default:
      break;
  }
}

// From the counts of the locks held, whatever the number of sessions.
int HislipService::lock_verdict(const Session& session, const std::string& key) {
  ++sessions_examined_;
  const size_t own_shared = session.shared_lock ? 1 : 0;
  const bool other_exclusive = exclusive_holders_ > (session.exclusive_lock ? 1u : 0u);
  const size_t other_shared = shared_holders_ - own_shared;
  const auto with_key = shared_by_key_.find(key);
  const size_t other_with_key = (with_key == shared_by_key_.end() ? 0 : with_key->second) -
                                (session.shared_lock && *session.shared_lock == key ? 1 : 0);
  const bool other_shared_other_key = other_shared > other_with_key;
  if (key.empty()) {
    if (session.exclusive_lock) return -1;
    if (other_exclusive || (other_shared > 0 && !session.shared_lock)) return 0;
    return 1;
  }
  if (session.shared_lock || session.exclusive_lock) return -1;
  if (other_shared_other_key || (other_exclusive && other_with_key == 0)) return 0;
  return 1;
}

bool HislipService::has_access(const Session& session) {
  ++sessions_examined_;
  if (session.exclusive_lock) return true;
  if (exclusive_holders_ > 0) return false;
  return shared_holders_ == 0 || session.shared_lock;
}

void HislipService::set_locks(Session& session, bool exclusive, std::optional<std::string> shared) {
  const bool held = session.exclusive_lock || session.shared_lock;
  if (session.exclusive_lock) --exclusive_holders_;
  if (session.shared_lock) {
    --shared_holders_;
    const auto entry = shared_by_key_.find(*session.shared_lock);
    if (--entry->second == 0) shared_by_key_.erase(entry);
  }
  session.exclusive_lock = exclusive;
  session.shared_lock = std::move(shared);
  if (session.exclusive_lock) ++exclusive_holders_;
  if (session.shared_lock) {
    ++shared_holders_;
    ++shared_by_key_[*session.shared_lock];
  }
  const bool holds = session.exclusive_lock || session.shared_lock;
  lock_holders_ = lock_holders_ - (held ? 1 : 0) + (holds ? 1 : 0);
}

HislipOutcome HislipService::lock(Session& session, const hislip::Message& message) {
  if (message.control == hislip::kLockRelease) {
    uint8_t result = hislip::kLockError;
    if (session.exclusive_lock) {
      set_locks(session, false, session.shared_lock);
      result = hislip::kLockSuccess;
    } else if (session.shared_lock) {
      set_locks(session, false, std::nullopt);
      result = hislip::kLockSuccessShared;
    }
    HislipOutcome out = send(session.async, hislip::kAsyncLockResponse, result, 0);
    if (result != hislip::kLockError) out.append(locks_changed());
    return out;
  }
  if (message.control != hislip::kLockRequest) {
    return error(session.async, hislip::kErrorUnrecognizedControlCode, "Unrecognized control code");
  }
  const std::string key(message.payload.begin(), message.payload.end());
  const int verdict =
      key.size() > hislip::kMaxLockString || session.waiting_lock ? -1 : lock_verdict(session, key);
  if (verdict < 0) return send(session.async, hislip::kAsyncLockResponse, hislip::kLockError, 0);
  if (verdict > 0) {
    if (key.empty()) {
      set_locks(session, true, session.shared_lock);
    } else {
      set_locks(session, session.exclusive_lock, key);
    }
    HislipOutcome out = send(session.async, hislip::kAsyncLockResponse, hislip::kLockSuccess, 0);
    // A shared lock joined may let its own waiting messages go on.
    if (waiting_for_access_.count(session.id) != 0 && has_access(session)) {
      waiting_for_access_.erase(session.id);
      out.resume.push_back(session.sync);
    }
    return out;
  }
  // Held elsewhere: wait as long as the client said, no longer.
  if (message.parameter == 0) {
    return send(session.async, hislip::kAsyncLockResponse, hislip::kLockFailure, 0);
  }
  HislipOutcome::Later later;
  later.token = new_token();
  later.delay_ms = message.parameter;
  const uint16_t id = session.id;
  const uint64_t token = later.token;
  later.run = [this, id, token] { return lock_timed_out(id, token); };
  session.waiting_lock = LockRequest{token, key};
  waiting_for_lock_.insert(id);
  HislipOutcome out;
  out.later.push_back(std::move(later));
  return out;
}

HislipOutcome HislipService::lock_timed_out(uint16_t session_id, uint64_t token) {
  const auto found = sessions_.find(session_id);
  if (found == sessions_.end() || !found->second.waiting_lock ||
      found->second.waiting_lock->token != token) {
    return {};
  }
  found->second.waiting_lock.reset();
  waiting_for_lock_.erase(session_id);
  return send(found->second.async, hislip::kAsyncLockResponse, hislip::kLockFailure, 0);
}

HislipOutcome HislipService::lock_info(Session& session) {
  return send(session.async, hislip::kAsyncLockInfoResponse, exclusive_holders_ > 0 ? 1 : 0,
              static_cast<uint32_t>(lock_holders_));
}

HislipOutcome HislipService::locks_changed() {
  HislipOutcome out;
  // In the order of the session ids, as each grant bears on the next.
  for (auto id = waiting_for_lock_.begin(); id != waiting_for_lock_.end();) {
    ++sessions_examined_;
    Session& session = sessions_.at(*id);
    if (lock_verdict(session, session.waiting_lock->key) <= 0) {
      ++id;
      continue;
    }
    if (session.waiting_lock->key.empty()) {
      set_locks(session, true, session.shared_lock);
    } else {
      set_locks(session, session.exclusive_lock, session.waiting_lock->key);
    }
    out.cancel.push_back(session.waiting_lock->token);
    session.waiting_lock.reset();
    id = waiting_for_lock_.erase(id);
    out.append(send(session.async, hislip::kAsyncLockResponse, hislip::kLockSuccess, 0));
  }
  for (auto id = waiting_for_access_.begin(); id != waiting_for_access_.end();) {
    ++sessions_examined_;
    const Session& session = sessions_.at(*id);
    if (!has_access(session)) {
      ++id;
      continue;
    }
    out.resume.push_back(session.sync);
    id = waiting_for_access_.erase(id);
  }
  return out;
}

}  // namespace sim
