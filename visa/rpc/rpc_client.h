// ONC RPC calls over a byte stream (record marking, one outstanding call at
// a time) and a single call over UDP, both bounded by a deadline.
#ifndef MORVELT_VISA_RPC_CLIENT_H
#define MORVELT_VISA_RPC_CLIENT_H

#include <cstddef>
#include <cstdint>
#include <deque>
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

// One program and version over one connection. A call that timed out
// leaves its xid behind: when its reply turns up later it is dropped, so it
// is never taken for the reply to a later call. Any other foreign xid is a
// protocol error.
class RpcClient {
 public:
  RpcClient(std::unique_ptr<net::ByteStream> stream, uint32_t program, uint32_t version,
            uint32_t first_xid, size_t max_record_size);

  // On kOk, results points into record.
  CallStatus call(uint32_t procedure, const std::vector<uint8_t>& args, const Deadline& deadline,
                  std::vector<uint8_t>& record, RpcReply& reply);

  // False once the stream is out of step (a part-sent call, an oversized
  // record) or closed: every later call then fails at once.
  bool usable() const { return stream_ != nullptr; }
  // Our end of the connection (see ByteStream::local_address).
  bool local_address(net::Address& out) const { return stream_ && stream_->local_address(out); }

 private:
  // Timed-out calls whose replies may still arrive; old ones are forgotten.
  static constexpr size_t kMaxAbandonedCalls = 64;
  static constexpr size_t kReceiveChunk = 64 * 1024;

  CallStatus fail_stream(CallStatus status);
  void abandon(uint32_t xid);
  bool take_abandoned(uint32_t xid);

  std::unique_ptr<net::ByteStream> stream_;
  uint32_t program_;
  uint32_t version_;
  uint32_t next_xid_;
  oncrpc::RecordAssembler assembler_;
  std::deque<uint32_t> abandoned_;
  // Uninitialised: zeroing it would touch every page of it, which costs more
  // than all the exchanges of a short session.
  std::unique_ptr<uint8_t[]> receive_buffer_;
};

// One call over UDP, sent again every retransmit_interval until a reply
// with its xid arrives, the peer refuses, or the deadline passes.
CallStatus udp_call(const net::Address& address, uint32_t program, uint32_t version,
                    uint32_t procedure, const std::vector<uint8_t>& args, const Deadline& deadline,
                    std::chrono::milliseconds retransmit_interval, std::vector<uint8_t>& record,
                    RpcReply& reply);

}  // namespace visa

#endif
