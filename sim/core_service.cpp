#include "sim/core_service.h"

#include "visa/vxi11_proto.h"

namespace sim {

namespace {

// No abort channel is offered; clients read port 0 as "none".
constexpr uint32_t kNoAbortPort = 0;
// Procedure 0 of every ONC RPC program does nothing and answers at once.
constexpr uint32_t kProcNull = 0;

std::vector<uint8_t> accepted(uint32_t xid) {
  oncrpc::XdrWriter out;
  oncrpc::put_accepted_reply(out, xid, oncrpc::kSuccess);
  return std::move(out.bytes());
}

std::vector<uint8_t> refused(uint32_t xid, oncrpc::AcceptStat status) {
  oncrpc::XdrWriter out;
  oncrpc::put_accepted_reply(out, xid, status);
  return std::move(out.bytes());
}

std::vector<uint8_t> device_error_reply(uint32_t xid, int32_t error) {
  oncrpc::XdrWriter out;
  oncrpc::put_accepted_reply(out, xid, oncrpc::kSuccess);
  out.put_i32(error);
  return std::move(out.bytes());
}

std::vector<uint8_t> read_error_reply(uint32_t xid, int32_t error) {
  oncrpc::XdrWriter out;
  oncrpc::put_accepted_reply(out, xid, oncrpc::kSuccess);
  out.put_i32(error);
  out.put_i32(0);
  out.put_opaque("", 0);
  return std::move(out.bytes());
}

CallOutcome reply_now(std::vector<uint8_t> reply) {
  CallOutcome outcome;
  outcome.kind = CallOutcome::Kind::kReply;
  outcome.reply = std::move(reply);
  return outcome;
}

CallOutcome reply_later(uint32_t delay_ms, std::function<std::vector<uint8_t>()> make_reply) {
  CallOutcome outcome;
  outcome.kind = CallOutcome::Kind::kReplyLater;
  outcome.delay_ms = delay_ms;
  outcome.make_reply = std::move(make_reply);
  return outcome;
}

CallOutcome garbage_args(uint32_t xid) { return reply_now(refused(xid, oncrpc::kGarbageArgs)); }

CallOutcome outcome_of_kind(CallOutcome::Kind kind) {
  CallOutcome outcome;
  outcome.kind = kind;
  return outcome;
}

bool skip_words(oncrpc::XdrReader& in, size_t count) {
  uint32_t word = 0;
  for (size_t i = 0; i < count; ++i) {
    if (!in.get_u32(word)) return false;
  }
  return true;
}

}  // namespace

CoreService::CoreService(Instrument& instrument, CoreConfig config, MessageLog* log)
    : instrument_(instrument), config_(config), log_(log) {}

CallOutcome CoreService::handle_call(uint64_t connection, const std::vector<uint8_t>& record) {
  oncrpc::XdrReader in(record);
  oncrpc::CallHeader header;
  if (!oncrpc::get_call_header(in, header)) {
    return outcome_of_kind(CallOutcome::Kind::kCloseConnection);
  }
  if (header.rpc_version != oncrpc::kRpcVersion) {
    oncrpc::XdrWriter out;
    oncrpc::put_rpc_mismatch_reply(out, header.xid);
    return reply_now(std::move(out.bytes()));
  }
  if (header.program != vxi11::kCoreProgram) {
    return reply_now(refused(header.xid, oncrpc::kProgUnavail));
  }
  if (header.version != vxi11::kVersion) {
    oncrpc::XdrWriter out;
    oncrpc::put_prog_mismatch_reply(out, header.xid, vxi11::kVersion, vxi11::kVersion);
    return reply_now(std::move(out.bytes()));
  }
  const uint32_t xid = header.xid;
  switch (header.procedure) {
    case kProcNull:
      return reply_now(accepted(xid));
    case vxi11::kProcCreateLink:
      return create_link(connection, xid, in);
    case vxi11::kProcDeviceWrite:
      return device_write(xid, in);
    case vxi11::kProcDeviceRead:
      return device_read(xid, in);
    case vxi11::kProcDeviceReadStb:
      return device_read_stb(xid, in);
    case vxi11::kProcDeviceClear:
      return device_clear(xid, in);
    case vxi11::kProcDeviceTrigger:
    case vxi11::kProcDeviceRemote:
    case vxi11::kProcDeviceLocal:
      // flags, lock_timeout, io_timeout
      return accept_link_call(xid, in, 3);
    case vxi11::kProcDeviceLock:
      // flags, lock_timeout
      return accept_link_call(xid, in, 2);
    case vxi11::kProcDeviceUnlock:
      return accept_link_call(xid, in, 0);
    case vxi11::kProcDeviceEnableSrq:
      return enable_srq(xid, in);
    case vxi11::kProcDeviceDocmd:
      return docmd(xid, in);
    case vxi11::kProcDestroyLink:
      return destroy_link(xid, in);
    case vxi11::kProcCreateIntrChan:
      // Service requests are never raised, so no interrupt channel is made.
      if (!skip_words(in, 5)) return garbage_args(xid);
      return reply_now(device_error_reply(xid, vxi11::kErrOperationNotSupported));
    case vxi11::kProcDestroyIntrChan:
      return reply_now(device_error_reply(xid, vxi11::kErrChannelNotEstablished));
    default:
      return reply_now(refused(xid, oncrpc::kProcUnavail));
  }
}

void CoreService::connection_closed(uint64_t connection) {
  for (auto it = links_.begin(); it != links_.end();) {
    if (it->second == connection) {
      it = links_.erase(it);
    } else {
      ++it;
    }
  }
}

CallOutcome CoreService::create_link(uint64_t connection, uint32_t xid, oncrpc::XdrReader& in) {
  int32_t client_id = 0;
  bool lock_device = false;
  uint32_t lock_timeout = 0;
  std::string device_name;
  if (!in.get_i32(client_id) || !in.get_bool(lock_device) || !in.get_u32(lock_timeout) ||
      !in.get_string(device_name, max_record_size())) {
    return garbage_args(xid);
  }
  // Link ids wrap only after four billion links; skip any still in use.
  while (next_link_id_ == 0 || links_.count(next_link_id_) != 0) ++next_link_id_;
  const uint32_t link = next_link_id_++;
  links_[link] = connection;

  oncrpc::XdrWriter out;
  oncrpc::put_accepted_reply(out, xid, oncrpc::kSuccess);
  out.put_i32(vxi11::kErrNone);
  out.put_u32(link);
  out.put_u32(kNoAbortPort);
  out.put_u32(config_.max_recv_size);
  return reply_now(std::move(out.bytes()));
}

CallOutcome CoreService::device_write(uint32_t xid, oncrpc::XdrReader& in) {
  uint32_t link = 0;
  uint32_t io_timeout = 0;
  uint32_t lock_timeout = 0;
  uint32_t flags = 0;
  std::vector<uint8_t> data;
  if (!in.get_u32(link) || !in.get_u32(io_timeout) || !in.get_u32(lock_timeout) ||
      !in.get_u32(flags) || !in.get_opaque(data, max_record_size())) {
    return garbage_args(xid);
  }
  oncrpc::XdrWriter out;
  oncrpc::put_accepted_reply(out, xid, oncrpc::kSuccess);
  if (!valid_link(link)) {
    out.put_i32(vxi11::kErrInvalidLink);
    out.put_u32(0);
    return reply_now(std::move(out.bytes()));
  }
  out.put_i32(vxi11::kErrNone);
  out.put_u32(static_cast<uint32_t>(data.size()));

  const bool end = (flags & vxi11::kFlagEnd) != 0;
  if (discarding_input_) {
    if (end) discarding_input_ = false;
    return reply_now(std::move(out.bytes()));
  }
  pending_input_.append(data.begin(), data.end());
  if (pending_input_.size() > kMaxMessageSize) {
    instrument_.report_input_overflow();
    pending_input_.clear();
    discarding_input_ = !end;
    return reply_now(std::move(out.bytes()));
  }
  if (!end) return reply_now(std::move(out.bytes()));

  std::string message;
  message.swap(pending_input_);
  ++messages_received_;
  if (log_ != nullptr) log_->append(message);
  if (config_.drop_after != 0 && messages_received_ == config_.drop_after) {
    return outcome_of_kind(CallOutcome::Kind::kCloseConnection);
  }
  instrument_.receive(message);
  return reply_now(std::move(out.bytes()));
}

CallOutcome CoreService::device_read(uint32_t xid, oncrpc::XdrReader& in) {
  uint32_t link = 0;
  uint32_t lock_timeout = 0;
  uint32_t flags = 0;
  uint32_t term_char = 0;
  ReadRequest request;
  request.xid = xid;
  if (!in.get_u32(link) || !in.get_u32(request.request_size) ||
      !in.get_u32(request.io_timeout_ms) || !in.get_u32(lock_timeout) || !in.get_u32(flags) ||
      !in.get_u32(term_char)) {
    return garbage_args(xid);
  }
  if (!valid_link(link)) return reply_now(read_error_reply(xid, vxi11::kErrInvalidLink));
  if (config_.no_read_reply) return outcome_of_kind(CallOutcome::Kind::kNoReply);
  request.term_char_set = (flags & vxi11::kFlagTermCharSet) != 0;
  request.term_char = static_cast<uint8_t>(term_char);

  const auto timed_out = [xid] { return read_error_reply(xid, vxi11::kErrIoTimeout); };
  if (!instrument_.has_response()) {
    // A real box notices the read of nothing at once, then keeps the bus
    // waiting until the controller's timeout runs out.
    instrument_.report_query_unterminated();
    return reply_later(request.io_timeout_ms, timed_out);
  }
  if (config_.read_delay_ms == 0) return reply_now(read_reply(request));
  if (config_.read_delay_ms > request.io_timeout_ms) {
    // The slow response stays queued for a later read.
    return reply_later(request.io_timeout_ms, timed_out);
  }
  return reply_later(config_.read_delay_ms, [this, request] { return read_reply(request); });
}

std::vector<uint8_t> CoreService::read_reply(const ReadRequest& request) {
  // A clear from another link may have emptied the queue while we waited.
  if (!instrument_.has_response()) return read_error_reply(request.xid, vxi11::kErrIoTimeout);
  std::optional<uint8_t> term_char;
  if (request.term_char_set) term_char = request.term_char;
  const ResponseChunk chunk = instrument_.read(request.request_size, term_char);
  int32_t reason = 0;
  if (chunk.end) reason |= vxi11::kReasonEnd;
  if (chunk.term_char) reason |= vxi11::kReasonTermChar;
  if (!chunk.end && chunk.data.size() == request.request_size) {
    reason |= vxi11::kReasonRequestCount;
  }
  oncrpc::XdrWriter out;
  oncrpc::put_accepted_reply(out, request.xid, oncrpc::kSuccess);
  out.put_i32(vxi11::kErrNone);
  out.put_i32(reason);
  out.put_opaque(chunk.data.data(), chunk.data.size());
  return std::move(out.bytes());
}

CallOutcome CoreService::device_read_stb(uint32_t xid, oncrpc::XdrReader& in) {
  uint32_t link = 0;
  if (!in.get_u32(link) || !skip_words(in, 3)) return garbage_args(xid);
  oncrpc::XdrWriter out;
  oncrpc::put_accepted_reply(out, xid, oncrpc::kSuccess);
  if (!valid_link(link)) {
    out.put_i32(vxi11::kErrInvalidLink);
    out.put_u32(0);
  } else {
    out.put_i32(vxi11::kErrNone);
    out.put_u32(instrument_.status_byte());
  }
  return reply_now(std::move(out.bytes()));
}

CallOutcome CoreService::device_clear(uint32_t xid, oncrpc::XdrReader& in) {
  uint32_t link = 0;
  if (!in.get_u32(link) || !skip_words(in, 3)) return garbage_args(xid);
  if (!valid_link(link)) return reply_now(device_error_reply(xid, vxi11::kErrInvalidLink));
  instrument_.clear_output();
  pending_input_.clear();
  discarding_input_ = false;
  return reply_now(device_error_reply(xid, vxi11::kErrNone));
}

CallOutcome CoreService::accept_link_call(uint32_t xid, oncrpc::XdrReader& in,
                                          size_t argument_words) {
  uint32_t link = 0;
  if (!in.get_u32(link) || !skip_words(in, argument_words)) return garbage_args(xid);
  return reply_now(
      device_error_reply(xid, valid_link(link) ? vxi11::kErrNone : vxi11::kErrInvalidLink));
}

CallOutcome CoreService::enable_srq(uint32_t xid, oncrpc::XdrReader& in) {
  // Device_EnableSrqParms: handle<40>.
  constexpr size_t kMaxSrqHandle = 40;
  uint32_t link = 0;
  bool enable = false;
  if (!in.get_u32(link) || !in.get_bool(enable) || !in.skip_opaque(kMaxSrqHandle)) {
    return garbage_args(xid);
  }
  return reply_now(
      device_error_reply(xid, valid_link(link) ? vxi11::kErrNone : vxi11::kErrInvalidLink));
}

CallOutcome CoreService::docmd(uint32_t xid, oncrpc::XdrReader& in) {
  uint32_t link = 0;
  bool network_order = false;
  if (!in.get_u32(link) || !skip_words(in, 4) || !in.get_bool(network_order) ||
      !skip_words(in, 1) || !in.skip_opaque(max_record_size())) {
    return garbage_args(xid);
  }
  oncrpc::XdrWriter out;
  oncrpc::put_accepted_reply(out, xid, oncrpc::kSuccess);
  out.put_i32(valid_link(link) ? vxi11::kErrOperationNotSupported : vxi11::kErrInvalidLink);
  out.put_opaque("", 0);
  return reply_now(std::move(out.bytes()));
}

CallOutcome CoreService::destroy_link(uint32_t xid, oncrpc::XdrReader& in) {
  uint32_t link = 0;
  if (!in.get_u32(link)) return garbage_args(xid);
  if (links_.erase(link) == 0) return reply_now(device_error_reply(xid, vxi11::kErrInvalidLink));
  return reply_now(device_error_reply(xid, vxi11::kErrNone));
}

}  // namespace sim
