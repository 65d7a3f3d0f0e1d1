#include "sim/vxi11_service.h"

#include <algorithm>
#include <optional>
#include <set>

#include "proto/ascii.h"

namespace sim {

namespace {

// No abort channel is offered; clients read port 0 as "none".
constexpr uint32_t kNoAbortPort = 0;
// A read reply with more data than this is sent as it is made, in pieces,
// rather than made whole: a 1 MiB read would otherwise pass through several
// fresh megabyte buffers, each faulted in anew.
constexpr size_t kLongestWholeRead = 64 * 1024;

using oncrpc::DecodeStatus;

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

CallOutcome outcome_of_kind(CallOutcome::Kind kind) {
  CallOutcome outcome;
  outcome.kind = kind;
  return outcome;
}

CallOutcome garbage_args(uint32_t xid) {
  return reply_now(oncrpc::encode_accepted_reply(xid, oncrpc::kGarbageArgs));
}

std::vector<uint8_t> results_reply(uint32_t xid, const std::vector<uint8_t>& results) {
  return oncrpc::encode_success_reply(xid, results);
}

std::vector<uint8_t> device_error_reply(uint32_t xid, int32_t error) {
  return results_reply(xid, vxi11::encode_device_error(error));
}

std::vector<uint8_t> write_error_reply(uint32_t xid, int32_t error) {
  return results_reply(xid, vxi11::encode_device_write_result(vxi11::WriteResult{error, 0}));
}

std::vector<uint8_t> read_error_reply(uint32_t xid, int32_t error) {
  vxi11::ReadResult result;
  result.error = error;
  return results_reply(xid, vxi11::encode_device_read_result(result));
}

std::vector<uint8_t> read_stb_reply(uint32_t xid, int32_t error, uint8_t status_byte) {
  const vxi11::ReadStbResult result{error, status_byte};
  return results_reply(xid, vxi11::encode_device_read_stb_result(result));
}

std::vector<uint8_t> docmd_error_reply(uint32_t xid, int32_t error) {
  vxi11::DocmdResult result;
  result.error = error;
  return results_reply(xid, vxi11::encode_device_docmd_result(result));
}

std::vector<uint8_t> create_link_error_reply(uint32_t xid, int32_t error) {
  vxi11::CreateLinkResult result;
  result.error = error;
  return results_reply(xid, vxi11::encode_create_link_result(result));
}

}  // namespace

Vxi11Service::Vxi11Service(Instrument& instrument, Vxi11Config config, MessageLog* log)
    : instrument_(instrument), config_(config), log_(log) {}

CallOutcome Vxi11Service::handle_call(uint64_t connection, const std::vector<uint8_t>& record) {
  oncrpc::Call decoded;
  if (oncrpc::decode_call(record.data(), record.size(), decoded) != DecodeStatus::kOk) {
    return outcome_of_kind(CallOutcome::Kind::kCloseConnection);
  }
  const oncrpc::CallHeader& header = decoded.header;
  if (header.rpc_version != oncrpc::kRpcVersion) {
    return reply_now(oncrpc::encode_rpc_mismatch_reply(header.xid));
  }
  if (header.program != vxi11::kCoreProgram) {
    return reply_now(oncrpc::encode_accepted_reply(header.xid, oncrpc::kProgUnavail));
  }
  if (header.version != vxi11::kVersion) {
    return reply_now(
        oncrpc::encode_prog_mismatch_reply(header.xid, vxi11::kVersion, vxi11::kVersion));
  }
  const Context call{connection, header.xid, &record};
  switch (header.procedure) {
    case oncrpc::kProcNull:
      return reply_now(oncrpc::encode_success_reply(call.xid, {}));
    case vxi11::kProcCreateLink:
      return create_link(call, decoded);
    case vxi11::kProcDeviceWrite:
      return device_write(call, decoded);
    case vxi11::kProcDeviceRead:
      return device_read(call, decoded);
    case vxi11::kProcDeviceReadStb:
    case vxi11::kProcDeviceTrigger:
    case vxi11::kProcDeviceClear:
    case vxi11::kProcDeviceRemote:
    case vxi11::kProcDeviceLocal:
      return generic_call(call, decoded, header.procedure);
    case vxi11::kProcDeviceLock:
      return device_lock(call, decoded);
    case vxi11::kProcDeviceUnlock:
      return device_unlock(call, decoded);
    case vxi11::kProcDeviceEnableSrq:
      return enable_srq(call, decoded);
    case vxi11::kProcDeviceDocmd:
      return docmd(call, decoded);
    case vxi11::kProcDestroyLink:
      return destroy_link(call, decoded);
    case vxi11::kProcCreateIntrChan:
      return create_intr_chan(call, decoded);
    case vxi11::kProcDestroyIntrChan:
      return destroy_intr_chan(call);
    default:
      return reply_now(oncrpc::encode_accepted_reply(call.xid, oncrpc::kProcUnavail));
  }
}

void Vxi11Service::connection_closed(uint64_t connection) {
  for (auto it = links_.begin(); it != links_.end();) {
    if (it->second == connection) {
      if (lock_holder_ == it->first) lock_holder_ = kNoLink;
      srq_handles_.erase(it->first);
      it = links_.erase(it);
    } else {
      ++it;
    }
  }
  interrupt_channels_.erase(connection);
}

std::vector<InterruptCall> Vxi11Service::service_requested() {
  std::vector<InterruptCall> calls;
  for (const auto& entry : srq_handles_) {
    const uint64_t connection = links_.at(entry.first);
    const auto channel = interrupt_channels_.find(connection);
    // Enabled on a link whose client made no channel: nowhere to call.
    if (channel == interrupt_channels_.end()) continue;
    calls.push_back(InterruptCall{
        connection, oncrpc::encode_call(next_interrupt_xid_++, channel->second.program,
                                        channel->second.version, vxi11::kProcDeviceIntrSrq,
                                        vxi11::encode_device_intr_srq(entry.second))});
  }
  return calls;
}

size_t Vxi11Service::connection_count() const {
  std::set<uint64_t> connections;
  for (const auto& entry : links_) connections.insert(entry.second);
  return connections.size();
}

bool Vxi11Service::owns(uint64_t connection, int32_t link) const {
  const auto found = links_.find(link);
  return found != links_.end() && found->second == connection;
}

void Vxi11Service::remove_link(int32_t link) {
  const auto found = links_.find(link);
  if (found == links_.end()) return;
  if (lock_holder_ == link) lock_holder_ = kNoLink;
  srq_handles_.erase(link);
  links_.erase(found);
}

CallOutcome Vxi11Service::wait_for_lock(const Context& call, int32_t link, bool may_wait,
                                       uint32_t lock_timeout, std::vector<uint8_t> refusal) {
  if (!may_wait || lock_timeout == 0) return reply_now(std::move(refusal));
  CallOutcome outcome;
  outcome.kind = CallOutcome::Kind::kAwaitLock;
  outcome.delay_ms = lock_timeout;
  outcome.reply = std::move(refusal);
  outcome.resume_when = [this, link] { return !locked_out(link); };
  outcome.resume = [this, connection = call.connection, record = *call.record] {
    return handle_call(connection, record);
  };
  return outcome;
}

CallOutcome Vxi11Service::create_link(const Context& call, const oncrpc::Call& decoded) {
  vxi11::CreateLinkArgs args;
  if (vxi11::decode_create_link_args(decoded.args, decoded.args_size, args) != DecodeStatus::kOk) {
    return garbage_args(call.xid);
  }
  // Device names are compared as a LAN instrument does: inst0 in any case.
  if (!ascii::equals_nocase(args.device, kDeviceName)) {
    return reply_now(create_link_error_reply(call.xid, vxi11::kErrDeviceNotAccessible));
  }
  const auto owned = std::count_if(links_.begin(), links_.end(), [&call](const auto& entry) {
    return entry.second == call.connection;
  });
  if (static_cast<size_t>(owned) >= kMaxLinksPerConnection) {
    return reply_now(create_link_error_reply(call.xid, vxi11::kErrOutOfResources));
  }
  if (args.lock_device && locked_out(kNoLink)) {
    // create_link has no waitlock flag: a non-zero lock_timeout is the wish
    // to wait.
    return wait_for_lock(call, kNoLink, true, args.lock_timeout,
                         create_link_error_reply(call.xid, vxi11::kErrDeviceLocked));
  }
  // Link ids wrap only after two billion links; skip any still in use.
  while (next_link_id_ <= kNoLink || links_.count(next_link_id_) != 0) {
    next_link_id_ = next_link_id_ <= kNoLink ? kNoLink + 1 : next_link_id_ + 1;
  }
  const int32_t link = next_link_id_++;
  links_[link] = call.connection;
  if (args.lock_device) lock_holder_ = link;

  vxi11::CreateLinkResult result;
  result.error = vxi11::kErrNone;
  result.link_id = link;
  result.abort_port = kNoAbortPort;
  result.max_recv_size = config_.max_recv_size;
  return reply_now(results_reply(call.xid, vxi11::encode_create_link_result(result)));
}

CallOutcome Vxi11Service::device_write(const Context& call, const oncrpc::Call& decoded) {
  vxi11::DeviceWriteArgs args;
  if (vxi11::decode_device_write_args(decoded.args, decoded.args_size, args) != DecodeStatus::kOk) {
    return garbage_args(call.xid);
  }
  if (!owns(call.connection, args.link_id)) {
    return reply_now(write_error_reply(call.xid, vxi11::kErrInvalidLink));
  }
  if (locked_out(args.link_id)) {
    return wait_for_lock(call, args.link_id, (args.flags & vxi11::kFlagWaitLock) != 0,
                         args.lock_timeout, write_error_reply(call.xid, vxi11::kErrDeviceLocked));
  }
  const std::vector<uint8_t> taken =
      results_reply(call.xid, vxi11::encode_device_write_result(vxi11::WriteResult{
                                  vxi11::kErrNone, static_cast<uint32_t>(args.size)}));

  const std::optional<std::string> message =
      input_.append(args.data, args.size, (args.flags & vxi11::kFlagEnd) != 0, instrument_);
  if (!message) return reply_now(taken);

  ++messages_received_;
  if (log_ != nullptr) log_->append(*message);
  if (config_.drop_after != 0 && messages_received_ == config_.drop_after) {
    return outcome_of_kind(CallOutcome::Kind::kCloseConnection);
  }
  instrument_.receive(*message);
  CallOutcome outcome = reply_now(taken);
  if (const std::optional<SlowAnswer> slow = instrument_.take_slow_answer()) {
    outcome.background_delay_ms = slow->delay_ms;
    outcome.background = [this, ticket = slow->ticket] { instrument_.release_slow_answer(ticket); };
  }
  return outcome;
}

CallOutcome Vxi11Service::device_read(const Context& call, const oncrpc::Call& decoded) {
  vxi11::DeviceReadArgs args;
  if (vxi11::decode_device_read_args(decoded.args, decoded.args_size, args) != DecodeStatus::kOk) {
    return garbage_args(call.xid);
  }
  const uint32_t xid = call.xid;
  if (!owns(call.connection, args.link_id)) {
    return reply_now(read_error_reply(xid, vxi11::kErrInvalidLink));
  }
  if (locked_out(args.link_id)) {
    return wait_for_lock(call, args.link_id, (args.flags & vxi11::kFlagWaitLock) != 0,
                         args.lock_timeout, read_error_reply(xid, vxi11::kErrDeviceLocked));
  }
  if (config_.no_read_reply) return outcome_of_kind(CallOutcome::Kind::kNoReply);
  ReadRequest request;
  request.xid = xid;
  request.request_size = args.request_size;
  request.io_timeout_ms = args.io_timeout;
  request.term_char_set = (args.flags & vxi11::kFlagTermCharSet) != 0;
  request.term_char = args.term_char;

  const auto timed_out = [xid] { return read_error_reply(xid, vxi11::kErrIoTimeout); };
  if (!instrument_.has_response()) {
    // A real box notices the read of nothing at once, then keeps the bus
    // waiting until the controller's timeout runs out.
    instrument_.report_query_unterminated();
    return reply_later(request.io_timeout_ms, timed_out);
  }
  if (config_.read_delay_ms == 0) return read_reply(request);
  if (config_.read_delay_ms > request.io_timeout_ms) {
    // The slow response stays queued for a later read.
    return reply_later(request.io_timeout_ms, timed_out);
  }
  return reply_later(config_.read_delay_ms,
                     [this, request] { return whole_reply(read_reply(request)); });
}

std::vector<uint8_t> whole_reply(CallOutcome outcome) {
  if (!outcome.tail) return std::move(outcome.reply);
  const size_t at = outcome.reply.size();
  const size_t data_size = outcome.tail->data.size();
  // resize() writes the padding's zeros.
  outcome.reply.resize(at + data_size + outcome.tail->padding);
  outcome.tail->data.copy(0, data_size, outcome.reply.data() + at);
  return std::move(outcome.reply);
}

CallOutcome Vxi11Service::read_reply(const ReadRequest& request) {
  // A clear from another link may have emptied the queue while we waited.
  if (!instrument_.has_response()) {
    return reply_now(read_error_reply(request.xid, vxi11::kErrIoTimeout));
  }
  std::optional<uint8_t> term_char;
  if (request.term_char_set) term_char = request.term_char;
  ResponsePiece piece = instrument_.read_piece(request.request_size, term_char);
  vxi11::ReadResult result;
  result.error = vxi11::kErrNone;
  if (piece.end) result.reason |= vxi11::kReasonEnd;
  if (piece.term_char) result.reason |= vxi11::kReasonTermChar;
  if (!piece.end && piece.data.size() == request.request_size) {
    result.reason |= vxi11::kReasonRequestCount;
  }
  result.size = piece.data.size();
  CallOutcome outcome =
      reply_now(results_reply(request.xid, vxi11::encode_device_read_result_head(result)));
  outcome.tail = ReplyTail{std::move(piece.data), oncrpc::xdr_padding(result.size)};
  if (result.size <= kLongestWholeRead) return reply_now(whole_reply(std::move(outcome)));
  return outcome;
}

CallOutcome Vxi11Service::generic_call(const Context& call, const oncrpc::Call& decoded,
                                      uint32_t procedure) {
  vxi11::DeviceGenericArgs args;
  if (vxi11::decode_device_generic_args(decoded.args, decoded.args_size, args) !=
      DecodeStatus::kOk) {
    return garbage_args(call.xid);
  }
  const bool read_stb = procedure == vxi11::kProcDeviceReadStb;
  const auto error_reply = [&call, read_stb](int32_t error) {
    return read_stb ? read_stb_reply(call.xid, error, 0) : device_error_reply(call.xid, error);
  };
  if (!owns(call.connection, args.link_id)) return reply_now(error_reply(vxi11::kErrInvalidLink));
  if (locked_out(args.link_id)) {
    return wait_for_lock(call, args.link_id, (args.flags & vxi11::kFlagWaitLock) != 0,
                         args.lock_timeout, error_reply(vxi11::kErrDeviceLocked));
  }
  if (read_stb) {
    return reply_now(read_stb_reply(call.xid, vxi11::kErrNone, instrument_.status_byte()));
  }
  if (procedure == vxi11::kProcDeviceClear) {
    instrument_.clear_output();
    input_.clear();
  }
  if (procedure == vxi11::kProcDeviceTrigger) instrument_.trigger();
  // device_remote: REN asserted and the device addressed; device_local:
  // its local controls enabled again.
  if (procedure == vxi11::kProcDeviceRemote) {
    instrument_.remote_enable(true);
    instrument_.go_to_remote();
  }
  if (procedure == vxi11::kProcDeviceLocal) instrument_.go_to_local();
  return reply_now(error_reply(vxi11::kErrNone));
}

CallOutcome Vxi11Service::device_lock(const Context& call, const oncrpc::Call& decoded) {
  vxi11::DeviceLockArgs args;
  if (vxi11::decode_device_lock_args(decoded.args, decoded.args_size, args) != DecodeStatus::kOk) {
    return garbage_args(call.xid);
  }
  if (!owns(call.connection, args.link_id)) {
    return reply_now(device_error_reply(call.xid, vxi11::kErrInvalidLink));
  }
  // Locks do not nest: asking again for a lock already held is refused as
  // any second request for the device is.
  if (lock_holder_ == args.link_id) {
    return reply_now(device_error_reply(call.xid, vxi11::kErrDeviceLocked));
  }
  if (locked_out(args.link_id)) {
    return wait_for_lock(call, args.link_id, (args.flags & vxi11::kFlagWaitLock) != 0,
                         args.lock_timeout, device_error_reply(call.xid, vxi11::kErrDeviceLocked));
  }
  lock_holder_ = args.link_id;
  return reply_now(device_error_reply(call.xid, vxi11::kErrNone));
}

CallOutcome Vxi11Service::device_unlock(const Context& call, const oncrpc::Call& decoded) {
  int32_t link = 0;
  if (vxi11::decode_link_args(decoded.args, decoded.args_size, link) != DecodeStatus::kOk) {
    return garbage_args(call.xid);
  }
  if (!owns(call.connection, link)) {
    return reply_now(device_error_reply(call.xid, vxi11::kErrInvalidLink));
  }
  if (lock_holder_ != link) return reply_now(device_error_reply(call.xid, vxi11::kErrNoLockHeld));
  lock_holder_ = kNoLink;
  return reply_now(device_error_reply(call.xid, vxi11::kErrNone));
}

CallOutcome Vxi11Service::enable_srq(const Context& call, const oncrpc::Call& decoded) {
  vxi11::DeviceEnableSrqArgs args;
  if (vxi11::decode_device_enable_srq_args(decoded.args, decoded.args_size, args) !=
      DecodeStatus::kOk) {
    return garbage_args(call.xid);
  }
  if (!owns(call.connection, args.link_id)) {
    return reply_now(device_error_reply(call.xid, vxi11::kErrInvalidLink));
  }
  // The handle goes back with every device_intr_srq while enabled.
  if (args.enable) {
    srq_handles_[args.link_id] = args.handle;
  } else {
    srq_handles_.erase(args.link_id);
  }
  return reply_now(device_error_reply(call.xid, vxi11::kErrNone));
}

CallOutcome Vxi11Service::create_intr_chan(const Context& call, const oncrpc::Call& decoded) {
  vxi11::CreateIntrChanArgs args;
  if (vxi11::decode_create_intr_chan_args(decoded.args, decoded.args_size, args) !=
      DecodeStatus::kOk) {
    return garbage_args(call.xid);
  }
  // One channel per connection, shared by its links.
  if (interrupt_channels_.count(call.connection) != 0) {
    return reply_now(device_error_reply(call.xid, vxi11::kErrChannelAlreadyEstablished));
  }
  // Calls go over TCP only.
  if (args.family != vxi11::kAddrTcp) {
    return reply_now(device_error_reply(call.xid, vxi11::kErrOperationNotSupported));
  }
  interrupt_channels_[call.connection] = InterruptTarget{args.program, args.version};
  CallOutcome outcome = reply_now(device_error_reply(call.xid, vxi11::kErrNone));
  outcome.open_interrupt_channel = InterruptChannel{args.host_address, args.host_port};
  return outcome;
}

CallOutcome Vxi11Service::destroy_intr_chan(const Context& call) {
  if (interrupt_channels_.erase(call.connection) == 0) {
    return reply_now(device_error_reply(call.xid, vxi11::kErrChannelNotEstablished));
  }
  CallOutcome outcome = reply_now(device_error_reply(call.xid, vxi11::kErrNone));
  outcome.close_interrupt_channel = true;
  return outcome;
}

CallOutcome Vxi11Service::docmd(const Context& call, const oncrpc::Call& decoded) {
  vxi11::DeviceDocmdArgs args;
  if (vxi11::decode_device_docmd_args(decoded.args, decoded.args_size, args) != DecodeStatus::kOk) {
    return garbage_args(call.xid);
  }
  if (!owns(call.connection, args.link_id)) {
    return reply_now(docmd_error_reply(call.xid, vxi11::kErrInvalidLink));
  }
  if (locked_out(args.link_id)) {
    return wait_for_lock(call, args.link_id, (args.flags & vxi11::kFlagWaitLock) != 0,
                         args.lock_timeout, docmd_error_reply(call.xid, vxi11::kErrDeviceLocked));
  }
  // Bus commands are for gateways; an instrument has none.
  return reply_now(docmd_error_reply(call.xid, vxi11::kErrOperationNotSupported));
}

CallOutcome Vxi11Service::destroy_link(const Context& call, const oncrpc::Call& decoded) {
  int32_t link = 0;
  if (vxi11::decode_link_args(decoded.args, decoded.args_size, link) != DecodeStatus::kOk) {
    return garbage_args(call.xid);
  }
  if (!owns(call.connection, link)) {
    return reply_now(device_error_reply(call.xid, vxi11::kErrInvalidLink));
  }
  remove_link(link);
  return reply_now(device_error_reply(call.xid, vxi11::kErrNone));
}

}  // namespace sim
