// A HiSLIP link (IVI-6.1, protocol version 1.0): the synchronous and the
// asynchronous channel to one sub-address of a server, in synchronized mode.
// Opening initializes both channels, exchanges the maximum message sizes,
// takes the lock when asked and, when the server starts in overlapped mode,
// asks for synchronized mode with a device clear. Every wait is bounded.
#ifndef MORVELT_VISA_HISLIP_LINK_H
#define MORVELT_VISA_HISLIP_LINK_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "proto/hislip.h"
#include "visa/api/visa_abi.h"
#include "visa/links/link.h"
#include "visa/links/resource_name.h"
#include "visa/links/service_request_relay.h"
#include "visa/net/deadline.h"
#include "visa/net/net.h"
#include "visa/net/tcp.h"
#include "visa/net/worker_thread.h"

namespace visa {

// The HiSLIP port registered with IANA, for a sub-address without one.
constexpr uint16_t kHislipPort = hislip::kPort;
// Our vendor abbreviation in Initialize.
constexpr uint16_t kHislipClientVendor = hislip::vendor_id('M', 'V');
// The largest message we take from a server, header included; announced
// with AsyncMaximumMessageSize. A server that counts only the payload
// against it still fits: a payload up to this size is accepted.
constexpr uint64_t kHislipMaxPayload = 1u << 20;
constexpr uint64_t kHislipMaxMessage = kHislipMaxPayload + hislip::kHeaderSize;

class HislipChannel;

// Whose turn it is on a channel that two threads use: the link's
// operations (one at a time, the session's I/O lock sees to that) and a
// watcher of the link's own, which reads the channel while no operation
// wants it. An operation never waits longer than the watcher's current
// turn; the watcher lets every waiting operation go first.
class ChannelTurn {
 public:
  // The operation's side. Turns nest within one operation (a device clear
  // inside a read); true for the outermost.
  bool take() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (operation_depth_ > 0) {
      ++operation_depth_;
      return false;
    }
    ++operations_waiting_;
    changed_.wait(lock, [this] { return !watcher_has_; });
    --operations_waiting_;
    operation_depth_ = 1;
    return true;
  }
  void give() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--operation_depth_ == 0) changed_.notify_all();
  }
  // The watcher's side: false once it is to stop.
  bool watcher_take() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] {
      return stopping_ || (operation_depth_ == 0 && operations_waiting_ == 0);
    });
    if (stopping_) return false;
    watcher_has_ = true;
    return true;
  }
  void watcher_give() {
    std::lock_guard<std::mutex> lock(mutex_);
    watcher_has_ = false;
    changed_.notify_all();
  }
  void stop(bool stopping) {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = stopping;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int operation_depth_ = 0;
  int operations_waiting_ = 0;
  bool watcher_has_ = false;
  bool stopping_ = false;
};

class HislipLink : public Link {
 public:
  // Tries every address of the resource's host in turn, at the resource's
  // port or the HiSLIP port.
  static ViStatus open(const ResourceName& name, const LinkOptions& options,
                       std::unique_ptr<Link>& out);
  static ViStatus open_at(const net::Address& address, const std::string& sub_address,
                          const LinkOptions& options, const Deadline& deadline,
                          std::unique_ptr<HislipLink>& out);
  // Makes one connection to the server: the synchronous channel's first,
  // then the asynchronous one's.
  using Connector = std::function<net::NetStatus(const Deadline& deadline,
                                                 std::unique_ptr<net::ByteStream>& out)>;
  // open_at over connections made by connect: TCP, or a test's streams.
  static ViStatus open_over(const Connector& connect, const std::string& sub_address,
                            const LinkOptions& options, const Deadline& deadline,
                            std::unique_ptr<HislipLink>& out);

  ~HislipLink() override;

  LinkFraming framing() const override;
  // Data messages within the server's maximum, the last a DataEnd when end.
  ViStatus send(const uint8_t* data, size_t count, bool end, const IoSettings& io,
                const Deadline& deadline, size_t& sent) override;
  // What has come of the reply to our last message, once some has; end
  // with its DataEnd.
  ViStatus receive(uint8_t* buffer, size_t capacity, const IoSettings& io,
                   const Deadline& deadline, size_t& received, bool& end) override;
  // The device clear transaction; message ids start again.
  ViStatus clear(const IoSettings& io) override;
  ViStatus read_status_byte(const IoSettings& io, uint8_t& status_byte) override;
  // AsyncLock: the exclusive lock (an empty lock string) or the shared one
  // (the access key as the lock string), the server waiting what is left
  // of deadline. A session that holds the exclusive lock cannot also ask
  // for a shared one: that request waits for the exclusive lock to go.
  ViStatus device_lock(const IoSettings& io, bool exclusive, const std::string& key,
                       const Deadline& deadline) override;
  // AsyncLock release: the server gives up our exclusive lock, if we hold
  // it, else our shared one.
  ViStatus device_unlock(const IoSettings& io, bool exclusive) override;
  // A Trigger message on the synchronous channel: a Data without bytes.
  ViStatus assert_trigger(const IoSettings& io) override;
  // AsyncRemoteLocalControl: its control codes are VISA's REN modes.
  ViStatus control_ren(const IoSettings& io, uint16_t mode) override;
  // Closes both channels: the server releases our lock with them.
  ViStatus close() override;
  // Shuts both connections down.
  void interrupt() override { interrupter_->interrupt(); }
  void describe(LinkFacts& facts) const override;

  // AsyncServiceRequest comes on the asynchronous channel at any time. The
  // link reads that channel within its operations; while service requests
  // are enabled a watcher thread of its own reads it between them, so that
  // a request is passed on at once even when no operation runs. Nothing is
  // asked of the server: it always sends them.
  ViStatus enable_service_requests(ServiceRequestListener& listener,
                                   const IoSettings& io) override;
  ViStatus disable_service_requests(const IoSettings& io) override;

  // How long the watcher waits for a message before it looks whether an
  // operation wants the asynchronous channel or it is to stop: what a status
  // query or device clear may wait for it, and disabling or closing.
  static constexpr std::chrono::milliseconds kWatchSlice{20};

  bool overlapped() const { return overlapped_; }
  // Payload bytes of one Data or DataEnd we send.
  uint64_t max_write_payload() const { return max_write_payload_; }
  uint16_t session_id() const { return session_id_; }

 private:
  HislipLink(std::unique_ptr<HislipChannel> sync, std::unique_ptr<HislipChannel> async,
             uint16_t session_id, bool overlapped);

  // Everything of opening after both channels are initialized.
  ViStatus complete_open(const LinkOptions& options, const Deadline& deadline);
  bool usable() const;
  // Every operation starts with this (see HislipChannel::start_call); the
  // asynchronous channel's part comes with taking the turn on it.
  void start_call();
  // Holds the turn on the asynchronous channel for a scope: every use of
  // async_ by an operation is within one.
  class AsyncUse;
  // The watcher: reads the asynchronous channel in turns, passes service
  // requests on, and answers or passes over what else comes unasked.
  void watch();
  void take_unasked(const hislip::Message& message);
  void stop_watching();
  // Ends the link for good: FatalError on both channels when fatal_code is
  // given (if the sockets take it at once), then both connections closed.
  void drop(std::optional<uint8_t> fatal_code);
  // Sends an Error we owe the server within the call's deadline; when it
  // cannot go out, the session ends (VI_ERROR_CONN_LOST).
  ViStatus answer_error(HislipChannel& channel, uint8_t code, const Deadline& deadline);
  // The next message on a channel that is not handled below: Errors,
  // FatalErrors, malformed and unknown messages become statuses or answers
  // here. A message passed over once the deadline has passed ends the
  // call (VI_ERROR_TMO): a server that never stops sending cannot hold it.
  ViStatus receive_sync(hislip::Message& message, const Deadline& deadline);
  ViStatus receive_async(hislip::Message& message, const Deadline& deadline);
  ViStatus receive_on(HislipChannel& channel, hislip::Message& message, const Deadline& deadline);
  ViStatus send_on(HislipChannel& channel, const std::vector<uint8_t>& message,
                   const Deadline& deadline);
  // Waits on the asynchronous channel for a message of type `expected`,
  // passing over service requests, interruptions and late answers.
  ViStatus await_async(uint8_t expected, hislip::Message& message, const Deadline& deadline);

  ViStatus exchange_maximum_message_size(const Deadline& deadline);
  // One AsyncLock request: key empty for the exclusive lock.
  ViStatus request_lock(const std::string& key, uint32_t lock_timeout_ms, const Deadline& deadline);
  // One AsyncLock release; released tells which lock the server gave up.
  ViStatus release_lock(uint8_t& released, const Deadline& deadline);
  // In overlapped mode, a reply given up on is cleared before a new message.
  ViStatus before_new_message(const Deadline& deadline);
  ViStatus device_clear(const Deadline& deadline);
  // Takes a Data or DataEnd into the reply being read, or drops it when it
  // answers an earlier message, or refuses it when it would hold more
  // unconfirmed data than kMaxUnconfirmedReply.
  enum class Taken { kTaken, kStale, kBeyondHold };
  Taken take_data(hislip::Message& message);
  // Whether a Data or DataEnd with this header belongs to the reply being
  // read and may go straight to the caller: nothing is held before it, and
  // it names our last message (or the mode names none).
  bool takes_directly(const hislip::Header& header) const;
  // The payload of the message begun: what the caller has room for into
  // the caller's buffer, the rest into reply_, handed out once all of it
  // has come.
  ViStatus receive_directly(uint8_t* buffer, size_t capacity, const Deadline& deadline,
                            size_t& received, bool& end);
  void forget_reply();

  std::unique_ptr<HislipChannel> sync_;
  std::unique_ptr<HislipChannel> async_;
  std::shared_ptr<net::Interrupter> interrupter_;
  net::Address peer_;
  // As the server's InitializeResponse gave it: major in the upper byte.
  uint16_t protocol_version_ = hislip::kProtocolVersion;
  uint16_t session_id_;
  bool overlapped_;
  uint64_t max_write_payload_ = 0;
  uint32_t next_message_id_ = hislip::kFirstMessageId;
  uint32_t last_sent_id_ = hislip::kMessageIdBeforeFirst;
  // The application has taken a whole reply since our last Data, DataEnd,
  // Trigger or status query: the next one tells the server so.
  bool rmt_delivered_ = false;
  // The reply being read: bytes from reply_pos_ on are not handed out yet,
  // and the last unconfirmed_ of them came in Data that did not say which
  // message they answer: they wait until the reply's own id shows up; or
  // they are a message taken directly (below) and not yet whole.
  std::vector<uint8_t> reply_;
  size_t reply_pos_ = 0;
  size_t unconfirmed_ = 0;
  bool reply_complete_ = false;
  // A Data or DataEnd of the reply whose payload goes from the
  // synchronous channel straight into the caller's buffer, what the caller
  // has no room for into reply_; once a read was cut short, all of what
  // came is in reply_ and the rest goes there too.
  bool direct_open_ = false;
  bool direct_end_ = false;  // it is a DataEnd
  bool direct_in_reply_ = false;
  // Status queries that timed out; their answers may still come.
  uint32_t late_status_responses_ = 0;
  // A read timed out in overlapped mode: its reply may still come.
  bool reply_outstanding_ = false;
  // The locks the server holds for us, and a shared lock asked for while
  // we held the exclusive one, to be taken when that goes.
  bool holds_exclusive_ = false;
  bool holds_shared_ = false;
  std::optional<std::string> deferred_shared_key_;
  // What ended an open that failed: an Error or a lock error from the
  // server, or Errors we owed and could not send in time.
  bool error_received_ = false;
  bool errors_unsent_ = false;

  // Service requests: the listener, a request seen and not yet passed on
  // (by the watcher, or by an operation that met it on the channel), and
  // the watcher with its turn on the asynchronous channel.
  ServiceRequestRelay relay_;
  std::atomic<bool> srq_pending_{false};
  ChannelTurn async_turn_;
  WorkerThread watcher_;
};

}  // namespace visa

#endif
