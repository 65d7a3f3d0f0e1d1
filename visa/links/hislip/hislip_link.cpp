#include "visa/links/hislip/hislip_link.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "visa/links/lan_open.h"
#include "visa/links/transports.h"

namespace visa {

namespace {

constexpr size_t kReceiveChunk = 64 * 1024;
// Data of unknown origin held back until its reply's own message id
// confirms it; a reply that needs more than this is given up.
constexpr size_t kMaxUnconfirmedReply = kMaxReadChunk;

// The bound of every I/O call: the session timeout and the transport's
// margin, which for HiSLIP is none (transports.h).
Deadline io_deadline_of(const IoSettings& io) {
  return io_deadline(io.timeout_ms, kHislipTransport.io_margin);
}

// A FatalError we send just before closing goes out if the socket takes it
// at once: a server that reads nothing must not hold up the close.
Deadline at_once() { return Deadline::after(std::chrono::milliseconds::zero()); }

}  // namespace

// One TCP connection of the link, cut into messages: whole ones, or a
// header first and then its payload as it comes, straight into where the
// caller wants it.
class HislipChannel {
 public:
  enum class Status { kOk, kTimeout, kClosed, kBadHeader };

  HislipChannel(std::unique_ptr<net::ByteStream> stream, uint64_t max_payload)
      : stream_(std::move(stream)),
        open_(stream_ != nullptr),
        decoder_(max_payload),
        buffer_(new uint8_t[kReceiveChunk]) {}

  // Safe from any thread; everything else only from whoever has the turn.
  bool usable() const { return open_; }
  void close() {
    open_ = false;
    stream_.reset();
  }

  // A new call: once its deadline has passed, the channel still takes what
  // the connection holds at that moment, once, and nothing after that.
  // This is what a zero timeout can do, and it bounds what a server that
  // never stops sending can make a call handle.
  void start_call() { late_receive_left_ = true; }

  // A message that went out in part leaves the stream out of step: the
  // channel is closed then, whatever the reason.
  Status send(const std::vector<uint8_t>& message, const Deadline& deadline) {
    if (!stream_) return Status::kClosed;
    size_t sent = 0;
    const net::NetStatus status = stream_->send(message.data(), message.size(), deadline, sent);
    if (status == net::NetStatus::kOk) return Status::kOk;
    if (status == net::NetStatus::kTimeout && sent == 0) return Status::kTimeout;
    close();
    return status == net::NetStatus::kTimeout ? Status::kTimeout : Status::kClosed;
  }

  // A payload beyond the maximum is as bad as a broken header: we told the
  // server our limit, and skipping up to 2^64 bytes is no way to recover.
  // The rest of a payload begun and not all taken is thrown away first.
  Status receive(hislip::Message& message, const Deadline& deadline) {
    drop_payload();
    for (;;) {
      if (!stream_) return Status::kClosed;
      if (const auto decoded = status_of(decoder_.next(message))) return *decoded;
      const Status filled = fill(deadline, kReceiveChunk);
      if (filled != Status::kOk) return filled;
    }
  }

  // The next message's header, the message left where it is: for
  // receive(), or for begin_payload() and receive_payload().
  Status peek(hislip::Header& header, const Deadline& deadline) {
    for (;;) {
      if (!stream_) return Status::kClosed;
      if (const auto decoded = status_of(decoder_.peek_header(header))) return *decoded;
      // Enough for a header and a short message, not so much of a long
      // one's payload that copying it out of the buffer would count.
      const Status filled = fill(deadline, kPeekChunk);
      if (filled != Status::kOk) return filled;
    }
  }
  void begin_payload() { decoder_.begin_payload(); }
  uint64_t payload_left() const { return decoder_.payload_left(); }
  void drop_payload() {
    if (decoder_.payload_left() > 0) decoder_.drop_payload();
  }
  // Up to `size` bytes of the payload begun, into `into`: those buffered,
  // the rest straight from the stream. Waits for all of them until the
  // deadline; received tells how many came, also on kTimeout.
  Status receive_payload(uint8_t* into, size_t size, const Deadline& deadline, size_t& received) {
    received = 0;
    const size_t wanted = static_cast<size_t>(std::min<uint64_t>(size, payload_left()));
    while (received < wanted) {
      const size_t taken = decoder_.take_payload(into + received, wanted - received);
      if (taken > 0) {
        received += taken;
        continue;
      }
      if (!stream_) return Status::kClosed;
      if (!may_receive(deadline)) return Status::kTimeout;
      size_t got = 0;
      const net::NetStatus status = stream_->receive(into + received, wanted - received, deadline, got);
      if (status == net::NetStatus::kTimeout) return Status::kTimeout;
      if (status != net::NetStatus::kOk) {
        close();
        return Status::kClosed;
      }
      decoder_.payload_received(got);
      received += got;
    }
    return Status::kOk;
  }

 private:
  // Reads beyond the header of a message not yet wanted whole.
  static constexpr size_t kPeekChunk = 4096;

  // Nothing while the decoder needs more bytes.
  static std::optional<Status> status_of(hislip::MessageDecoder::Result result) {
    switch (result) {
      case hislip::MessageDecoder::Result::kMessage:
        return Status::kOk;
      case hislip::MessageDecoder::Result::kBadHeader:
      case hislip::MessageDecoder::Result::kTooLarge:
        return Status::kBadHeader;
      case hislip::MessageDecoder::Result::kNeedMore:
        break;
    }
    return std::nullopt;
  }
  bool may_receive(const Deadline& deadline) {
    if (!deadline.expired()) return true;
    if (!late_receive_left_) return false;
    late_receive_left_ = false;
    return true;
  }
  // One receive of up to `room` bytes into the decoder.
  Status fill(const Deadline& deadline, size_t room) {
    if (!may_receive(deadline)) return Status::kTimeout;
    size_t received = 0;
    const net::NetStatus status = stream_->receive(buffer_.get(), room, deadline, received);
    if (status == net::NetStatus::kTimeout) return Status::kTimeout;
    if (status != net::NetStatus::kOk) {
      close();
      return Status::kClosed;
    }
    decoder_.append(buffer_.get(), received);
    return Status::kOk;
  }

  std::unique_ptr<net::ByteStream> stream_;
  std::atomic<bool> open_;
  hislip::MessageDecoder decoder_;
  bool late_receive_left_ = true;
  // Uninitialised: zeroing it would touch every page of it, which costs more
  // than all the exchanges of a short session.
  std::unique_ptr<uint8_t[]> buffer_;
};

namespace {

ViStatus connect_channel(const HislipLink::Connector& connect, const Deadline& deadline,
                         const std::shared_ptr<net::Interrupter>& interrupter,
                         std::unique_ptr<HislipChannel>& out) {
  std::unique_ptr<net::ByteStream> stream;
  const ViStatus status = status_of_connect(connect(deadline, stream));
  if (status == VI_SUCCESS) {
    stream->interrupt_with(interrupter);
    out = std::make_unique<HislipChannel>(std::move(stream), kHislipMaxMessage);
  }
  return status;
}

// The server's answer to one step of initialization. A server that ends the
// conversation (FatalError, Error, a closed connection) refuses us: the
// sub-address is unknown, or it serves no more clients.
ViStatus await_initialization(HislipChannel& channel, uint8_t expected, const Deadline& deadline,
                              hislip::Message& message) {
  switch (channel.receive(message, deadline)) {
    case HislipChannel::Status::kOk:
      break;
    case HislipChannel::Status::kTimeout:
      return VI_ERROR_TMO;
    case HislipChannel::Status::kClosed:
      return VI_ERROR_RSRC_NFOUND;
    case HislipChannel::Status::kBadHeader:
      channel.send(hislip::encode(hislip::kFatalError, hislip::kFatalBadHeader, 0), at_once());
      return VI_ERROR_IO;
  }
  if (message.type == expected) return VI_SUCCESS;
  if (message.type == hislip::kFatalError || message.type == hislip::kError) {
    return VI_ERROR_RSRC_NFOUND;
  }
  channel.send(hislip::encode(hislip::kFatalError, hislip::kFatalInvalidInitialization, 0),
               at_once());
  return VI_ERROR_IO;
}

}  // namespace

HislipLink::HislipLink(std::unique_ptr<HislipChannel> sync, std::unique_ptr<HislipChannel> async,
                       uint16_t session_id, bool overlapped)
    : sync_(std::move(sync)),
      async_(std::move(async)),
      session_id_(session_id),
      overlapped_(overlapped) {}

class HislipLink::AsyncUse {
 public:
  explicit AsyncUse(HislipLink& link) : link_(link) {
    if (link_.async_turn_.take()) link_.async_->start_call();
  }
  ~AsyncUse() { link_.async_turn_.give(); }
  AsyncUse(const AsyncUse&) = delete;
  AsyncUse& operator=(const AsyncUse&) = delete;

 private:
  HislipLink& link_;
};

HislipLink::~HislipLink() {
  relay_.detach();
  stop_watching();
}

ViStatus HislipLink::open(const ResourceName& name, const LinkOptions& options,
                          std::unique_ptr<Link>& out) {
  const Deadline deadline = Deadline::after(kOpenDeadline);
  const uint16_t port = name.port != 0 ? name.port : kHislipPort;
  const auto open_one = [&name, &options, port, &out](net::Address address,
                                                      const Deadline& until) {
    net::set_port(address, port);
    std::unique_ptr<HislipLink> opened;
    const ViStatus status = open_at(address, name.device, options, until, opened);
    if (status == VI_SUCCESS) out = std::move(opened);
    return status;
  };
  return open_at_each_address(name.host, name.host_is_literal, deadline, open_one);
}

ViStatus HislipLink::open_at(const net::Address& address, const std::string& sub_address,
                             const LinkOptions& options, const Deadline& deadline,
                             std::unique_ptr<HislipLink>& out) {
  const Connector connect = [&address](const Deadline& until,
                                       std::unique_ptr<net::ByteStream>& stream) {
    return net::connect_stream(address, until, stream);
  };
  const ViStatus status = open_over(connect, sub_address, options, deadline, out);
  if (status == VI_SUCCESS) out->peer_ = address;
  return status;
}

ViStatus HislipLink::open_over(const Connector& connect, const std::string& sub_address,
                               const LinkOptions& options, const Deadline& deadline,
                               std::unique_ptr<HislipLink>& out) {
  if (sub_address.size() > hislip::kMaxSubAddress) return VI_ERROR_RSRC_NFOUND;
  auto interrupter = std::make_shared<net::Interrupter>();
  std::unique_ptr<HislipChannel> sync;
  ViStatus status = connect_channel(connect, deadline, interrupter, sync);
  if (status != VI_SUCCESS) return status;
  if (sync->send(
          hislip::encode(hislip::kInitialize, 0,
                         hislip::pack_parameter(hislip::kProtocolVersion, kHislipClientVendor),
                         sub_address),
          deadline) != HislipChannel::Status::kOk) {
    return deadline.expired() ? VI_ERROR_TMO : VI_ERROR_RSRC_NFOUND;
  }
  hislip::Message message;
  status = await_initialization(*sync, hislip::kInitializeResponse, deadline, message);
  if (status != VI_SUCCESS) return status;
  const uint16_t session_id = hislip::lower_half(message.parameter);
  const uint16_t protocol_version = hislip::upper_half(message.parameter);
  const bool overlapped = (message.control & hislip::kOverlapped) != 0;

  std::unique_ptr<HislipChannel> async;
  status = connect_channel(connect, deadline, interrupter, async);
  if (status != VI_SUCCESS) return status;
  if (async->send(hislip::encode(hislip::kAsyncInitialize, 0, session_id), deadline) !=
      HislipChannel::Status::kOk) {
    return deadline.expired() ? VI_ERROR_TMO : VI_ERROR_RSRC_NFOUND;
  }
  status = await_initialization(*async, hislip::kAsyncInitializeResponse, deadline, message);
  if (status != VI_SUCCESS) {
    if (status == VI_ERROR_IO) {
      sync->send(hislip::encode(hislip::kFatalError, hislip::kFatalInvalidInitialization, 0),
                 at_once());
    }
    return status;
  }

  std::unique_ptr<HislipLink> link(
      new HislipLink(std::move(sync), std::move(async), session_id, overlapped));
  link->interrupter_ = std::move(interrupter);
  link->protocol_version_ = protocol_version;
  status = link->complete_open(options, deadline);
  if (status == VI_SUCCESS) {
    out = std::move(link);
    return VI_SUCCESS;
  }
  link->drop(std::nullopt);
  // One rule for every step of opening, as for Initialize above: a server
  // that answers with an error (Error, FatalError, a lock error) or hangs
  // up refuses the session; time running out is a timeout, the Errors we
  // could not send in it included; a lock held elsewhere is that; what
  // breaks the protocol is an I/O error.
  if (link->errors_unsent_) return VI_ERROR_TMO;
  if (status == VI_ERROR_CONN_LOST) return VI_ERROR_RSRC_NFOUND;
  if (status == VI_ERROR_IO && link->error_received_) return VI_ERROR_RSRC_NFOUND;
  return status;
}

ViStatus HislipLink::complete_open(const LinkOptions& options, const Deadline& deadline) {
  ViStatus status = exchange_maximum_message_size(deadline);
  if (status != VI_SUCCESS) return status;
  if (options.lock_device) {
    // Waiting for a lock held elsewhere is what the caller asked for, on
    // top of the open deadline; the server is asked to wait no longer.
    const std::chrono::milliseconds lock_wait = options.lock_wait();
    status = request_lock(std::string(), static_cast<uint32_t>(lock_wait.count()),
                          deadline.later_by(lock_wait));
    if (status != VI_SUCCESS) return status;
  }
  if (overlapped_) {
    // The mode is only negotiated by a device clear; we ask for
    // synchronized mode there, and live with overlapped mode if the server
    // insists.
    status = device_clear(deadline);
  }
  return status;
}

bool HislipLink::usable() const { return sync_->usable() && async_->usable(); }

void HislipLink::start_call() { sync_->start_call(); }

void HislipLink::drop(std::optional<uint8_t> fatal_code) {
  AsyncUse use(*this);
  if (fatal_code) {
    const std::vector<uint8_t> fatal = hislip::encode(hislip::kFatalError, *fatal_code, 0);
    sync_->send(fatal, at_once());
    async_->send(fatal, at_once());
  }
  sync_->close();
  async_->close();
  forget_reply();
}

ViStatus HislipLink::send_on(HislipChannel& channel, const std::vector<uint8_t>& message,
                             const Deadline& deadline) {
  switch (channel.send(message, deadline)) {
    case HislipChannel::Status::kOk:
      return VI_SUCCESS;
    case HislipChannel::Status::kTimeout:
      // Half a message on the wire cannot be taken back.
      if (!channel.usable()) drop(std::nullopt);
      return VI_ERROR_TMO;
    default:
      drop(std::nullopt);
      return VI_ERROR_CONN_LOST;
  }
}

ViStatus HislipLink::answer_error(HislipChannel& channel, uint8_t code,
                                  const Deadline& deadline) {
  const HislipChannel::Status status =
      channel.send(hislip::encode(hislip::kError, code, 0), deadline);
  if (status == HislipChannel::Status::kOk) return VI_SUCCESS;
  // An Error we owe and cannot send leaves the server waiting for what we
  // never send: the session ends, as after a FatalError.
  errors_unsent_ = status == HislipChannel::Status::kTimeout;
  drop(std::nullopt);
  return VI_ERROR_CONN_LOST;
}

ViStatus HislipLink::receive_on(HislipChannel& channel, hislip::Message& message,
                                const Deadline& deadline) {
  for (;;) {
    switch (channel.receive(message, deadline)) {
      case HislipChannel::Status::kOk:
        break;
      case HislipChannel::Status::kTimeout:
        return VI_ERROR_TMO;
      case HislipChannel::Status::kClosed:
        drop(std::nullopt);
        return VI_ERROR_CONN_LOST;
      case HislipChannel::Status::kBadHeader:
        drop(hislip::kFatalBadHeader);
        return VI_ERROR_IO;
    }
    if (message.type == hislip::kFatalError) {
      // The server closes the connection after it; so do we.
      drop(std::nullopt);
      return VI_ERROR_CONN_LOST;
    }
    if (message.type == hislip::kError) {
      error_received_ = true;
      return VI_ERROR_IO;
    }
    if (hislip::is_defined_type(message.type) && !hislip::is_vendor_specific(message.type)) {
      return VI_SUCCESS;
    }
    const ViStatus answered =
        answer_error(channel,
                     hislip::is_vendor_specific(message.type)
                         ? hislip::kErrorUnrecognizedVendorMessage
                         : hislip::kErrorUnrecognizedMessageType,
                     deadline);
    if (answered != VI_SUCCESS) return answered;
    if (deadline.expired()) return VI_ERROR_TMO;
  }
}

ViStatus HislipLink::receive_sync(hislip::Message& message, const Deadline& deadline) {
  for (;;) {
    const ViStatus status = receive_on(*sync_, message, deadline);
    if (status != VI_SUCCESS) return status;
    switch (message.type) {
      case hislip::kData:
      case hislip::kDataEnd:
      case hislip::kInterrupted:
      case hislip::kDeviceClearAcknowledge:
        return VI_SUCCESS;
      default: {
        // A message the server has no business sending here: answered and
        // passed over, as the protocol's error transaction has it.
        const ViStatus answered =
            answer_error(*sync_, hislip::kErrorUnrecognizedMessageType, deadline);
        if (answered != VI_SUCCESS) return answered;
        if (deadline.expired()) return VI_ERROR_TMO;
      }
    }
  }
}

ViStatus HislipLink::receive_async(hislip::Message& message, const Deadline& deadline) {
  return receive_on(*async_, message, deadline);
}

ViStatus HislipLink::await_async(uint8_t expected, hislip::Message& message,
                                 const Deadline& deadline) {
  for (;;) {
    const ViStatus status = receive_async(message, deadline);
    if (status != VI_SUCCESS) return status;
    if (message.type == hislip::kAsyncStatusResponse && late_status_responses_ > 0) {
      --late_status_responses_;
    } else if (message.type == expected) {
      return VI_SUCCESS;
    } else {
      switch (message.type) {
        case hislip::kAsyncServiceRequest:
          // For the watcher to pass on once this operation is done.
          srq_pending_ = true;
          break;
        case hislip::kAsyncInterrupted:
        case hislip::kAsyncStatusResponse:
        case hislip::kAsyncLockResponse:
        case hislip::kAsyncLockInfoResponse:
        case hislip::kAsyncRemoteLocalResponse:
        case hislip::kAsyncMaximumMessageSizeResponse:
        case hislip::kAsyncDeviceClearAcknowledge:
          // Unasked for, or late: nothing we wait for now.
          break;
        default: {
          const ViStatus answered =
              answer_error(*async_, hislip::kErrorUnrecognizedMessageType, deadline);
          if (answered != VI_SUCCESS) return answered;
        }
      }
    }
    // Passed over: the call's deadline still holds.
    if (deadline.expired()) return VI_ERROR_TMO;
  }
}

ViStatus HislipLink::exchange_maximum_message_size(const Deadline& deadline) {
  AsyncUse use(*this);
  ViStatus status = send_on(
      *async_,
      hislip::encode_maximum_message_size(hislip::kAsyncMaximumMessageSize, kHislipMaxMessage),
      deadline);
  if (status != VI_SUCCESS) return status;
  hislip::Message message;
  status = await_async(hislip::kAsyncMaximumMessageSizeResponse, message, deadline);
  if (status != VI_SUCCESS) return status;
  uint64_t server_maximum = 0;
  // The server's limit counts the header: a limit with no room for a byte
  // of data leaves nothing we could send.
  if (!hislip::decode_maximum_message_size(message.payload, server_maximum) ||
      server_maximum <= hislip::kHeaderSize) {
    drop(hislip::kFatalUnidentified);
    return VI_ERROR_IO;
  }
  max_write_payload_ = std::min<uint64_t>(server_maximum - hislip::kHeaderSize, kMaxWriteFragment);
  return VI_SUCCESS;
}

ViStatus HislipLink::request_lock(const std::string& key, uint32_t lock_timeout_ms,
                                  const Deadline& deadline) {
  AsyncUse use(*this);
  // An empty lock string asks for the exclusive lock.
  ViStatus status = send_on(
      *async_, hislip::encode(hislip::kAsyncLock, hislip::kLockRequest, lock_timeout_ms, key),
      deadline);
  if (status != VI_SUCCESS) return status;
  hislip::Message message;
  status = await_async(hislip::kAsyncLockResponse, message, deadline);
  if (status != VI_SUCCESS) return status;
  switch (message.control) {
    case hislip::kLockSuccess:
      (key.empty() ? holds_exclusive_ : holds_shared_) = true;
      return VI_SUCCESS;
    case hislip::kLockFailure:
      return VI_ERROR_RSRC_LOCKED;
    case hislip::kLockError:
      error_received_ = true;
      return VI_ERROR_IO;
    default:
      return VI_ERROR_IO;
  }
}

ViStatus HislipLink::release_lock(uint8_t& released, const Deadline& deadline) {
  released = hislip::kLockError;
  ViStatus status = send_on(
      *async_, hislip::encode(hislip::kAsyncLock, hislip::kLockRelease, last_sent_id_), deadline);
  if (status != VI_SUCCESS) return status;
  hislip::Message message;
  status = await_async(hislip::kAsyncLockResponse, message, deadline);
  if (status != VI_SUCCESS) return status;
  released = message.control;
  return VI_SUCCESS;
}

ViStatus HislipLink::device_lock(const IoSettings&, bool exclusive, const std::string& key,
                                 const Deadline& deadline) {
  if (!usable()) return VI_ERROR_CONN_LOST;
  start_call();
  if (!exclusive && holds_exclusive_) {
    deferred_shared_key_ = key;
    return VI_SUCCESS;
  }
  const int left = deadline.wait_ms();
  const uint32_t lock_timeout = left < 0 ? 0 : static_cast<uint32_t>(left);
  return request_lock(exclusive ? std::string() : key, lock_timeout,
                      deadline.later_by(kLockAnswerMargin));
}

ViStatus HislipLink::device_unlock(const IoSettings&, bool exclusive) {
  if (!usable()) return VI_ERROR_CONN_LOST;
  start_call();
  if (!exclusive && deferred_shared_key_) {
    deferred_shared_key_.reset();
    return VI_SUCCESS;
  }
  const Deadline deadline = Deadline::after(kLockAnswerMargin);
  uint8_t released = hislip::kLockError;
  const ViStatus status = release_lock(released, deadline);
  if (status != VI_SUCCESS) return status;
  // The server says which lock went; a server that holds none for us
  // ("error") leaves nothing to give up.
  if (released == hislip::kLockSuccess) holds_exclusive_ = false;
  if (released == hislip::kLockSuccessShared) holds_shared_ = false;
  if (released == hislip::kLockError) holds_exclusive_ = holds_shared_ = false;
  if (exclusive && deferred_shared_key_) {
    // The shared lock asked for under the exclusive one is due now; it is
    // ours unless another process took the lock in between.
    const std::string key = std::move(*deferred_shared_key_);
    deferred_shared_key_.reset();
    return request_lock(key, 0, Deadline::after(kLockAnswerMargin));
  }
  return VI_SUCCESS;
}

ViStatus HislipLink::device_clear(const Deadline& deadline) {
  AsyncUse use(*this);
  // A clear that stops half way leaves the two sides in different states:
  // the protocol ends the connection then.
  const auto give_up = [this](ViStatus status) {
    if (usable()) drop(hislip::kFatalUnidentified);
    return status;
  };
  ViStatus status = send_on(*async_, hislip::encode(hislip::kAsyncDeviceClear, 0, 0), deadline);
  if (status != VI_SUCCESS) return give_up(status);
  hislip::Message message;
  status = await_async(hislip::kAsyncDeviceClearAcknowledge, message, deadline);
  if (status != VI_SUCCESS) return give_up(status);
  forget_reply();
  // We ask for synchronized mode: the feature bit left clear.
  status = send_on(*sync_, hislip::encode(hislip::kDeviceClearComplete, 0, 0), deadline);
  if (status != VI_SUCCESS) return give_up(status);
  // Data still on its way from before the clear is thrown away.
  for (;;) {
    status = receive_sync(message, deadline);
    if (status != VI_SUCCESS) return give_up(status);
    if (message.type == hislip::kDeviceClearAcknowledge) break;
    if (deadline.expired()) return give_up(VI_ERROR_TMO);
  }
  overlapped_ = (message.control & hislip::kOverlapped) != 0;
  next_message_id_ = hislip::kFirstMessageId;
  last_sent_id_ = hislip::kMessageIdBeforeFirst;
  rmt_delivered_ = false;
  reply_outstanding_ = false;
  forget_reply();
  return VI_SUCCESS;
}

void HislipLink::forget_reply() {
  reply_.clear();
  reply_pos_ = 0;
  unconfirmed_ = 0;
  reply_complete_ = false;
  if (direct_open_) sync_->drop_payload();
  direct_open_ = false;
  direct_end_ = false;
  direct_in_reply_ = false;
}

LinkFraming HislipLink::framing() const {
  return {kHislipTransport.marks_end, kHislipTransport.io_margin};
}

ViStatus HislipLink::before_new_message(const Deadline& deadline) {
  // In overlapped mode replies carry no id of ours: one given up on (timed
  // out, or left part read) would be taken for the next answer.
  if (overlapped_ && (reply_outstanding_ || !reply_.empty() || direct_open_)) {
    const ViStatus cleared = device_clear(deadline);
    if (cleared != VI_SUCCESS) return cleared;
  }
  // A new message makes any reply not yet read obsolete.
  if (!overlapped_) forget_reply();
  return VI_SUCCESS;
}

ViStatus HislipLink::send(const uint8_t* data, size_t count, bool end, const IoSettings&,
                          const Deadline& deadline, size_t& written) {
  written = 0;
  if (!usable()) return VI_ERROR_CONN_LOST;
  start_call();
  const ViStatus ready = before_new_message(deadline);
  if (ready != VI_SUCCESS) return ready;
  while (written < count) {
    const size_t fragment =
        static_cast<size_t>(std::min<uint64_t>(count - written, max_write_payload_));
    const bool last = written + fragment == count;
    const uint8_t type = last && end ? hislip::kDataEnd : hislip::kData;
    const uint8_t control = rmt_delivered_ ? hislip::kRmtDelivered : 0;
    const ViStatus status =
        send_on(*sync_, hislip::encode(type, control, next_message_id_, data + written, fragment),
                deadline);
    if (status != VI_SUCCESS) return status;
    rmt_delivered_ = false;
    last_sent_id_ = next_message_id_;
    next_message_id_ = hislip::next_message_id(next_message_id_);
    written += fragment;
  }
  return VI_SUCCESS;
}

HislipLink::Taken HislipLink::take_data(hislip::Message& message) {
  bool confirmed = true;
  if (!overlapped_) {
    // Synchronized mode: a reply names the message that asked for it.
    // Anything else answers an earlier query and goes, with whatever was
    // gathered and not handed out. A Data may say it does not know: its
    // bytes wait for one that does, and are never handed out before.
    const bool unknown =
        message.type == hislip::kData && message.parameter == hislip::kUnknownMessageId;
    if (message.parameter != last_sent_id_ && !unknown) {
      reply_.resize(reply_pos_);
      unconfirmed_ = 0;
      return Taken::kStale;
    }
    confirmed = !unknown;
    if (!confirmed && unconfirmed_ + message.payload.size() > kMaxUnconfirmedReply) {
      return Taken::kBeyondHold;
    }
  }
  const size_t size = message.payload.size();
  if (reply_pos_ == reply_.size()) {
    // Nothing gathered: the payload becomes the reply as it is, one copy of
    // a large reply fewer.
    reply_.swap(message.payload);
    reply_pos_ = 0;
  } else {
    reply_.insert(reply_.end(), message.payload.begin(), message.payload.end());
  }
  unconfirmed_ = confirmed ? 0 : unconfirmed_ + size;
  if (message.type == hislip::kDataEnd) reply_complete_ = true;
  return Taken::kTaken;
}

ViStatus HislipLink::receive(uint8_t* buffer, size_t capacity, const IoSettings&,
                             const Deadline& deadline, size_t& received, bool& end) {
  received = 0;
  end = false;
  if (!usable()) return VI_ERROR_CONN_LOST;
  start_call();
  for (;;) {
    const size_t available =
        std::min<size_t>(reply_.size() - unconfirmed_ - reply_pos_, capacity);
    if (available > 0) std::memcpy(buffer, reply_.data() + reply_pos_, available);
    reply_pos_ += available;
    received = available;
    if (reply_complete_ && reply_pos_ == reply_.size()) {
      forget_reply();
      rmt_delivered_ = true;
      end = true;
      return VI_SUCCESS;
    }
    if (received > 0) return VI_SUCCESS;

    // With nothing held, a Data or DataEnd of the reply goes from the
    // channel straight into the caller's buffer.
    if (reply_pos_ == reply_.size() && !direct_open_) {
      hislip::Header header;
      if (sync_->peek(header, deadline) == HislipChannel::Status::kOk &&
          takes_directly(header)) {
        sync_->begin_payload();
        // All handed out: reply_ is free to keep what the caller has no
        // room for.
        reply_.clear();
        reply_pos_ = 0;
        direct_open_ = true;
        direct_end_ = header.type == hislip::kDataEnd;
      }
    }
    if (direct_open_) {
      const ViStatus status = receive_directly(buffer, capacity, deadline, received, end);
      if (status != VI_SUCCESS || received > 0 || end) return status;
      // Taken whole into reply_, or an empty Data: on, as after take_data.
      continue;
    }

    // Anything else as a whole message (what the peek left undecided too:
    // the failure it met is met again here, and reported).
    hislip::Message message;
    const ViStatus status = receive_sync(message, deadline);
    if (status != VI_SUCCESS) {
      if (status == VI_ERROR_TMO && overlapped_) reply_outstanding_ = true;
      return status;
    }
    switch (message.type) {
      case hislip::kData:
      case hislip::kDataEnd:
        switch (take_data(message)) {
          case Taken::kTaken:
            continue;
          case Taken::kStale:
            break;
          case Taken::kBeyondHold:
            // Unconfirmed data can neither be handed out nor held any
            // longer, and the rest of that reply is still on its way: the
            // device is cleared, so the next query starts clean.
            forget_reply();
            device_clear(deadline);
            return VI_ERROR_IO;
        }
        break;
      case hislip::kInterrupted:
        // The server dropped the reply it was sending: what we hold of it
        // goes too.
        forget_reply();
        break;
      default:
        // DeviceClearAcknowledge outside a clear: nothing to act on.
        break;
    }
    // Passed over: the call's deadline still holds.
    if (deadline.expired()) return VI_ERROR_TMO;
  }
}

bool HislipLink::takes_directly(const hislip::Header& header) const {
  if (header.type != hislip::kData && header.type != hislip::kDataEnd) return false;
  // Synchronized mode: only a reply naming our last message; one of unknown
  // origin waits to be confirmed, an earlier one is dropped (take_data).
  return overlapped_ || header.parameter == last_sent_id_;
}

ViStatus HislipLink::receive_directly(uint8_t* buffer, size_t capacity, const Deadline& deadline,
                                      size_t& received, bool& end) {
  // As with a whole message, nothing of it is handed out before all of it
  // is in: what came of one cut short waits in reply_, held back, and the
  // read after this one goes on gathering it there.
  const auto cut_short = [this](HislipChannel::Status status) {
    unconfirmed_ = reply_.size();
    direct_in_reply_ = true;
    if (status == HislipChannel::Status::kClosed) {
      drop(std::nullopt);
      return VI_ERROR_CONN_LOST;
    }
    if (overlapped_) reply_outstanding_ = true;
    return VI_ERROR_TMO;
  };
  size_t first = 0;
  if (!direct_in_reply_) {
    // The caller's part, straight into the caller's buffer.
    first = static_cast<size_t>(std::min<uint64_t>(sync_->payload_left(), capacity));
    size_t got = 0;
    const HislipChannel::Status status = sync_->receive_payload(buffer, first, deadline, got);
    if (got < first) {
      reply_.assign(buffer, buffer + got);
      reply_pos_ = 0;
      return cut_short(status);
    }
  }
  // What the caller has no room for is kept for the next read, as it
  // comes: never more than the message announced, within our maximum.
  while (sync_->payload_left() > 0) {
    const size_t held = reply_.size();
    const size_t part = static_cast<size_t>(std::min<uint64_t>(sync_->payload_left(), kReceiveChunk));
    reply_.resize(held + part);
    size_t got = 0;
    const HislipChannel::Status status =
        sync_->receive_payload(reply_.data() + held, part, deadline, got);
    reply_.resize(held + got);
    if (got < part) {
      if (!direct_in_reply_) reply_.insert(reply_.begin(), buffer, buffer + first);
      return cut_short(status);
    }
  }
  direct_open_ = false;
  direct_in_reply_ = false;
  unconfirmed_ = 0;
  if (direct_end_) reply_complete_ = true;
  received = first;
  if (reply_complete_ && reply_pos_ == reply_.size()) {
    forget_reply();
    rmt_delivered_ = true;
    end = true;
  }
  return VI_SUCCESS;
}

ViStatus HislipLink::clear(const IoSettings& io) {
  if (!usable()) return VI_ERROR_CONN_LOST;
  start_call();
  return device_clear(io_deadline_of(io));
}

ViStatus HislipLink::read_status_byte(const IoSettings& io, uint8_t& status_byte) {
  status_byte = 0;
  if (!usable()) return VI_ERROR_CONN_LOST;
  start_call();
  const Deadline deadline = io_deadline_of(io);
  AsyncUse use(*this);
  const uint8_t control = rmt_delivered_ ? hislip::kRmtDelivered : 0;
  ViStatus status =
      send_on(*async_, hislip::encode(hislip::kAsyncStatusQuery, control, last_sent_id_), deadline);
  if (status != VI_SUCCESS) return status;
  rmt_delivered_ = false;
  hislip::Message message;
  status = await_async(hislip::kAsyncStatusResponse, message, deadline);
  if (status == VI_ERROR_TMO) ++late_status_responses_;
  if (status != VI_SUCCESS) return status;
  status_byte = message.control;
  return VI_SUCCESS;
}

ViStatus HislipLink::assert_trigger(const IoSettings& io) {
  if (!usable()) return VI_ERROR_CONN_LOST;
  start_call();
  const Deadline deadline = io_deadline_of(io);
  ViStatus status = before_new_message(deadline);
  if (status != VI_SUCCESS) return status;
  // A Trigger counts as a message: it takes the next message id.
  const uint8_t control = rmt_delivered_ ? hislip::kRmtDelivered : 0;
  status = send_on(*sync_, hislip::encode(hislip::kTrigger, control, next_message_id_), deadline);
  if (status != VI_SUCCESS) return status;
  rmt_delivered_ = false;
  last_sent_id_ = next_message_id_;
  next_message_id_ = hislip::next_message_id(next_message_id_);
  return VI_SUCCESS;
}

// AsyncRemoteLocalControl's control codes are VISA's REN modes, one for one.
static_assert(hislip::kRemoteDisable == VI_GPIB_REN_DEASSERT &&
                  hislip::kRemoteEnable == VI_GPIB_REN_ASSERT &&
                  hislip::kRemoteDisableGoToLocal == VI_GPIB_REN_DEASSERT_GTL &&
                  hislip::kRemoteEnableGoToRemote == VI_GPIB_REN_ASSERT_ADDRESS &&
                  hislip::kRemoteEnableLockOutLocal == VI_GPIB_REN_ASSERT_LLO &&
                  hislip::kRemoteEnableGoToRemoteLockOutLocal == VI_GPIB_REN_ASSERT_ADDRESS_LLO &&
                  hislip::kRemoteGoToLocal == VI_GPIB_REN_ADDRESS_GTL,
              "HiSLIP remote/local control codes");

ViStatus HislipLink::control_ren(const IoSettings& io, uint16_t mode) {
  if (mode > hislip::kRemoteGoToLocal) return VI_ERROR_INV_MODE;
  if (!usable()) return VI_ERROR_CONN_LOST;
  start_call();
  const Deadline deadline = io_deadline_of(io);
  ViStatus status = send_on(*async_,
                            hislip::encode(hislip::kAsyncRemoteLocalControl,
                                           static_cast<uint8_t>(mode), last_sent_id_),
                            deadline);
  if (status != VI_SUCCESS) return status;
  hislip::Message message;
  return await_async(hislip::kAsyncRemoteLocalResponse, message, deadline);
}

void HislipLink::describe(LinkFacts& facts) const {
  facts.tcpip_address = net::address_text(peer_);
  // VISA's version format: major << 20 | minor << 8.
  facts.hislip.version = static_cast<uint32_t>(protocol_version_ >> 8) << 20 |
                         static_cast<uint32_t>(protocol_version_ & 0xFF) << 8;
  facts.hislip.overlapped = overlapped_;
  facts.hislip.max_message_kb = static_cast<uint32_t>(kHislipMaxPayload / 1024);
}

ViStatus HislipLink::close() {
  relay_.detach();
  stop_watching();
  // Closing the connections is all the protocol asks: the server releases
  // the session's locks with them. Nothing here waits.
  drop(std::nullopt);
  return VI_SUCCESS;
}

ViStatus HislipLink::enable_service_requests(ServiceRequestListener& listener,
                                             const IoSettings&) {
  if (!usable()) return VI_ERROR_CONN_LOST;
  if (watcher_.running()) {
    relay_.attach(listener);
    return VI_SUCCESS;
  }
  {
    // Requests raised while none were enabled are not passed on: those an
    // operation met, and those waiting on the channel now.
    AsyncUse use(*this);
    for (;;) {
      hislip::Message message;
      const HislipChannel::Status status = async_->receive(message, at_once());
      if (status == HislipChannel::Status::kTimeout) break;
      if (status == HislipChannel::Status::kBadHeader) {
        drop(hislip::kFatalBadHeader);
        return VI_ERROR_IO;
      }
      if (status != HislipChannel::Status::kOk || !async_->usable()) {
        drop(std::nullopt);
        return VI_ERROR_CONN_LOST;
      }
      take_unasked(message);
      if (!async_->usable()) {
        drop(std::nullopt);
        return VI_ERROR_CONN_LOST;
      }
    }
    srq_pending_ = false;
  }
  relay_.attach(listener);
  async_turn_.stop(false);
  if (!watcher_.start([this] { watch(); })) {
    relay_.detach();
    return VI_ERROR_SYSTEM_ERROR;
  }
  return VI_SUCCESS;
}

ViStatus HislipLink::disable_service_requests(const IoSettings&) {
  relay_.detach();
  // The messages that come meanwhile wait on the channel for the next
  // operation, which passes over them.
  stop_watching();
  return VI_SUCCESS;
}

void HislipLink::stop_watching() {
  async_turn_.stop(true);
  watcher_.join();
}

void HislipLink::watch() {
  for (;;) {
    if (srq_pending_.exchange(false)) relay_.deliver();
    if (!async_turn_.watcher_take()) return;
    bool go_on = async_->usable();
    // A request an operation left is passed on before anything is read.
    if (go_on && !srq_pending_) {
      async_->start_call();
      hislip::Message message;
      switch (async_->receive(message, Deadline::after(kWatchSlice))) {
        case HislipChannel::Status::kOk:
          take_unasked(message);
          break;
        case HislipChannel::Status::kTimeout:
          break;
        case HislipChannel::Status::kClosed:
          go_on = false;
          break;
        case HislipChannel::Status::kBadHeader:
          // As an operation would: FatalError, and the channel is done.
          // The next operation finds the link lost.
          async_->send(hislip::encode(hislip::kFatalError, hislip::kFatalBadHeader, 0),
                       at_once());
          async_->close();
          go_on = false;
          break;
      }
      go_on = go_on && async_->usable();
    }
    async_turn_.watcher_give();
    if (!go_on) {
      if (srq_pending_.exchange(false)) relay_.deliver();
      return;
    }
  }
}

void HislipLink::take_unasked(const hislip::Message& message) {
  switch (message.type) {
    case hislip::kAsyncServiceRequest:
      srq_pending_ = true;
      return;
    case hislip::kAsyncStatusResponse:
      if (late_status_responses_ > 0) --late_status_responses_;
      return;
    case hislip::kFatalError:
      // The server closes the connection after it; the next operation
      // finds the link lost.
      async_->close();
      return;
    case hislip::kError:
    case hislip::kAsyncInterrupted:
    case hislip::kAsyncLockResponse:
    case hislip::kAsyncLockInfoResponse:
    case hislip::kAsyncRemoteLocalResponse:
    case hislip::kAsyncMaximumMessageSizeResponse:
    case hislip::kAsyncDeviceClearAcknowledge:
      // Late, or answering nothing anybody waits for now.
      return;
    default: {
      // Unknown, vendor-specific or on the wrong channel: the Error we owe,
      // or the channel ends when it cannot go out in time.
      const uint8_t code = hislip::is_vendor_specific(message.type)
                               ? hislip::kErrorUnrecognizedVendorMessage
                               : hislip::kErrorUnrecognizedMessageType;
      if (async_->send(hislip::encode(hislip::kError, code, 0), Deadline::after(kWatchSlice)) !=
          HislipChannel::Status::kOk) {
        async_->close();
      }
    }
  }
}

}  // namespace visa
