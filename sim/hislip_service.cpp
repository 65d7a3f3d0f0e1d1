#include "sim/hislip_service.h"

#include <algorithm>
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
  for (auto& entry : sessions_) {
    if (entry.second.sync == connection || entry.second.async == connection) return &entry.second;
  }
  return nullptr;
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
  const Session& session = found->second;
  HislipOutcome out;
  out.closes.push_back(session.sync);
  if (session.async != 0) out.closes.push_back(session.async);
  if (session.reply_token != 0) out.cancel.push_back(session.reply_token);
  if (session.waiting_lock) out.cancel.push_back(session.waiting_lock->token);
  // Its locks go with it.
  sessions_.erase(found);
  out.append(locks_changed());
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
  while (next_session_id_ == 0 || sessions_.count(next_session_id_) != 0) ++next_session_id_;
  Session session;
  session.id = next_session_id_++;
  session.sync = connection;
  session.overlapped = config_.prefer_overlapped;
  sessions_.emplace(session.id, session);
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
        HislipOutcome out;
        out.defer = true;
        return out;
      }
      if (message.payload.size() + hislip::kHeaderSize > config_.max_message_size) {
        return error(session.sync, hislip::kErrorMessageTooLarge, "Message too large");
      }
      if ((message.control & hislip::kRmtDelivered) != 0) session.mav = false;
      session.last_received_id = message.parameter;
      // A trigger reaches no function of this box.
      if (message.type == hislip::kTrigger) return {};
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
      // Remote and local make no difference to a box without a panel.
      if (message.control > hislip::kRemoteGoToLocal) {
        return error(session.async, hislip::kErrorUnrecognizedControlCode,
                     "Unrecognized control code");
      }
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
  const std::string response =
      instrument_.read(std::numeric_limits<size_t>::max(), std::nullopt).data;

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

  HislipOutcome out;
  // Synchronized mode: every message of a reply names the message that
  // asked for it. Overlapped mode: our own count, one per message.
  const auto next_id = [&session, message_id] {
    if (!session.overlapped) return message_id;
    const uint32_t id = session.server_message_id;
    session.server_message_id = hislip::next_message_id(id);
    return id;
  };
  const auto send_in_pieces = [&](std::string_view text, const std::function<uint32_t()>& id) {
    size_t at = 0;
    do {
      const size_t size = std::min(piece, text.size() - at);
      const bool last = at + size == text.size();
      const uint32_t message = id();
      out.append(send(session.sync, last ? hislip::kDataEnd : hislip::kData, 0, message,
                      text.substr(at, size)));
      if (last) session.last_sent_id = message;
      at += size;
    } while (at < text.size());
  };
  if (config_.stale_reply && !session.overlapped) {
    const uint32_t stale = message_id - hislip::kMessageIdStep;
    send_in_pieces(kStaleReply, [stale] { return stale; });
  }
  send_in_pieces(response, next_id);
  session.mav = true;
  return out;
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
  session.mav = false;
  session.clearing = true;
  // Whatever waits on the synchronous channel is to be read and dropped
  // now, lock or no lock, up to DeviceClearComplete.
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

int HislipService::lock_verdict(const Session& session, const std::string& key) const {
  bool other_exclusive = false;
  bool other_shared = false;
  bool other_shared_with_key = false;
  bool other_shared_other_key = false;
  for (const auto& entry : sessions_) {
    const Session& other = entry.second;
    if (other.id == session.id) continue;
    other_exclusive = other_exclusive || other.exclusive_lock;
    if (other.shared_lock) {
      other_shared = true;
      (*other.shared_lock == key ? other_shared_with_key : other_shared_other_key) = true;
    }
  }
  if (key.empty()) {
    if (session.exclusive_lock) return -1;
    if (other_exclusive || (other_shared && !session.shared_lock)) return 0;
    return 1;
  }
  if (session.shared_lock || session.exclusive_lock) return -1;
  if (other_shared_other_key || (other_exclusive && !other_shared_with_key)) return 0;
  return 1;
}

bool HislipService::has_access(const Session& session) const {
  if (session.exclusive_lock) return true;
  bool any_lock = false;
  for (const auto& entry : sessions_) {
    const Session& other = entry.second;
    if (other.id != session.id && other.exclusive_lock) return false;
    any_lock = any_lock || other.exclusive_lock || other.shared_lock;
  }
  return !any_lock || session.shared_lock;
}

HislipOutcome HislipService::lock(Session& session, const hislip::Message& message) {
  if (message.control == hislip::kLockRelease) {
    uint8_t result = hislip::kLockError;
    if (session.exclusive_lock) {
      session.exclusive_lock = false;
      result = hislip::kLockSuccess;
    } else if (session.shared_lock) {
      session.shared_lock.reset();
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
      session.exclusive_lock = true;
    } else {
      session.shared_lock = key;
    }
    return send(session.async, hislip::kAsyncLockResponse, hislip::kLockSuccess, 0);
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
  return send(found->second.async, hislip::kAsyncLockResponse, hislip::kLockFailure, 0);
}

HislipOutcome HislipService::lock_info(Session& session) {
  bool exclusive = false;
  uint32_t holders = 0;
  for (const auto& entry : sessions_) {
    exclusive = exclusive || entry.second.exclusive_lock;
    if (entry.second.exclusive_lock || entry.second.shared_lock) ++holders;
  }
  return send(session.async, hislip::kAsyncLockInfoResponse, exclusive ? 1 : 0, holders);
}

HislipOutcome HislipService::locks_changed() {
  HislipOutcome out;
  for (auto& entry : sessions_) {
    Session& session = entry.second;
    if (!session.waiting_lock || lock_verdict(session, session.waiting_lock->key) <= 0) continue;
    if (session.waiting_lock->key.empty()) {
      session.exclusive_lock = true;
    } else {
      session.shared_lock = session.waiting_lock->key;
    }
    out.cancel.push_back(session.waiting_lock->token);
    session.waiting_lock.reset();
    out.append(send(session.async, hislip::kAsyncLockResponse, hislip::kLockSuccess, 0));
  }
  for (const auto& entry : sessions_) {
    if (has_access(entry.second)) out.resume.push_back(entry.second.sync);
  }
  return out;
}

}  // namespace sim
