// ONC RPC calls over a byte stream (record marking, one outstanding call at
// a time) and a single call over UDP, both bounded by a deadline.
#ifndef MORVELT_VISA_RPC_CLIENT_H
#define MORVELT_VISA_RPC_CLIENT_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "proto/oncrpc.h"
#include "visa/net/deadline.h"
#include "visa/net/net.h"
#include "visa/net/tcp.h"

namespace visa {

// A reply as the shared codec takes it apart; results points into the
// record it was decoded from.
using RpcReply = oncrpc::Reply;
using oncrpc::DecodeStatus;
using oncrpc::ReplyKind;

enum class CallStatus {
  kOk,
  kRejected,        // a reply came, but not a successful one
  kTimeout,         // no reply before the deadline
  kRefused,         // nothing listening
  kConnectionLost,  // the peer closed, or the stream can no longer be trusted
  kProtocolError,   // a reply that is not one: garbage, oversized, foreign xid
};

// An xid to start a client's sequence with, different for every client.
uint32_t fresh_xid();

// Results of the shape "fixed fields, then variable-length opaque data"
// (device_read's), taken off the stream as they come: the fields into
// `fields`, the data straight into `data`, with no record in between.
struct DirectResults {
  uint8_t* fields = nullptr;
  size_t fields_size = 0;
  // Decodes `fields` into the length of the data that follows; anything
  // but kOk refuses the reply. A length above capacity is refused too.
  std::function<DecodeStatus(size_t& data_size)> data_size_of;
  uint8_t* data = nullptr;
  size_t capacity = 0;
  size_t data_size = 0;  // set on kOk
};

// One program and version over one connection. A call that timed out
// leaves its xid behind: when its reply turns up later it is dropped
// (read and thrown away as it comes, never held), so it is never taken for
// the reply to a later call. Any other foreign xid is a protocol error.
// Replies are read off the stream fragment by fragment; a reply the call
// left part read (refused, or timed out) is passed over by the next call.
class RpcClient {
 public:
  RpcClient(std::unique_ptr<net::ByteStream> stream, uint32_t program, uint32_t version,
            uint32_t first_xid, size_t max_record_size);

  // On kOk, results points into record.
  CallStatus call(uint32_t procedure, const std::vector<uint8_t>& args, const Deadline& deadline,
                  std::vector<uint8_t>& record, RpcReply& reply);
  // On kOk, results holds the fields and the data; reply carries no
  // results (they went to `results`). On kRejected, reply tells why. A
  // reply whose fields are refused, or whose record ends before its data
  // and padding, is kProtocolError; what reached results.data then is not
  // the reply.
  CallStatus call(uint32_t procedure, const std::vector<uint8_t>& args, const Deadline& deadline,
                  DirectResults& results, RpcReply& reply);

  // False once the stream is out of step (a part-sent call, an oversized
  // record) or closed: every later call then fails at once.
  bool usable() const { return stream_ != nullptr; }
  // Our end of the connection (see ByteStream::local_address).
  bool local_address(net::Address& out) const { return stream_ && stream_->local_address(out); }

 private:
  // Timed-out calls whose replies may still arrive; old ones are forgotten.
  static constexpr size_t kMaxAbandonedCalls = 64;
  static constexpr size_t kReceiveChunk = 64 * 1024;
  // While a direct call reads the front of its reply, a receive asks for
  // no more than this: the header and the fields, or a short reply whole,
  // without taking much of a long reply's data into the buffer, from
  // where it would have to be copied.
  static constexpr size_t kReplyFrontRoom = 4096;
  // Data parts from this size on go from the stream straight into the
  // caller's buffer; a smaller part comes through the buffer, in one
  // receive with whatever follows it.
  static constexpr size_t kDirectReceiveMin = 4096;

  // How reading part of a record ended.
  enum class Take {
    kOk,
    kRecordEnd,  // the record ended first
    kTimeout,
    kClosed,
    kTooLarge,  // a fragment takes the record beyond its limit
  };

  CallStatus fail_stream(CallStatus status);
  void abandon(uint32_t xid);
  bool take_abandoned(uint32_t xid);
  CallStatus send_call(uint32_t xid, uint32_t procedure, const std::vector<uint8_t>& args,
                       const Deadline& deadline);
  // Reads replies up to the header of the one with xid; those to abandoned
  // calls are dropped on the way. On kOk the rest of the record is the
  // results. header_size: how much of header_ the header took.
  CallStatus await_reply(uint32_t xid, const Deadline& deadline, size_t room, RpcReply& reply,
                         size_t& header_size);
  // A failure to read a reply to xid as the call reports it.
  CallStatus failed_reply(Take take, uint32_t xid);
  // A failure to read results: the rest of the record is not wanted.
  CallStatus failed_results(Take take);

  // The record being read, fragment header by fragment header.
  bool record_complete() const { return fragment_left_ == 0 && last_fragment_; }
  void start_record();
  // Exactly `size` bytes of the record into `into`; taken says how many
  // came before a failure. A receive into the buffer asks for at most
  // `room` bytes; a large part goes from the stream straight into `into`.
  Take take(uint8_t* into, size_t size, const Deadline& deadline, size_t room, size_t& taken);
  // The rest of the record, appended to *record, or thrown away as it
  // comes when record is null.
  Take take_rest(std::vector<uint8_t>* record, const Deadline& deadline);
  Take next_fragment(const Deadline& deadline, size_t room);
  // One receive of at most `room` bytes into the buffer, unless the
  // deadline has passed.
  Take fill(const Deadline& deadline, size_t room);
  size_t buffered() const { return buffer_end_ - buffer_begin_; }

  std::unique_ptr<net::ByteStream> stream_;
  uint32_t program_;
  uint32_t version_;
  uint32_t next_xid_;
  size_t max_record_size_;
  std::deque<uint32_t> abandoned_;
  // Received and not yet taken: receive_buffer_[buffer_begin_, buffer_end_).
  // Uninitialised: zeroing it would touch every page of it, which costs more
  // than all the exchanges of a short session.
  std::unique_ptr<uint8_t[]> receive_buffer_;
  size_t buffer_begin_ = 0;
  size_t buffer_end_ = 0;
  // The record being read: the bytes its fragments announced so far, what
  // is left of the current fragment, and whether that one is the last. No
  // record yet counts as one complete.
  size_t record_size_ = 0;
  size_t fragment_left_ = 0;
  bool last_fragment_ = true;
  // The front of a reply, while its header is not whole (a call may time
  // out half way through it: the next one goes on from there).
  uint8_t header_[oncrpc::kMaxReplyHeaderSize];
  size_t header_taken_ = 0;
  // The rest of the current record is not wanted.
  bool skip_record_ = false;
};

// One call over UDP, sent again every retransmit_interval until a reply
// with its xid arrives, the peer refuses, or the deadline passes.
CallStatus udp_call(const net::Address& address, uint32_t program, uint32_t version,
                    uint32_t procedure, const std::vector<uint8_t>& args, const Deadline& deadline,
                    std::chrono::milliseconds retransmit_interval, std::vector<uint8_t>& record,
                    RpcReply& reply);

}  // namespace visa

#endif
