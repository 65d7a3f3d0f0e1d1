#include "visa/rpc/rpc_client.h"

#include <algorithm>
#include <atomic>
#include <chrono>

namespace visa {

namespace {

// The largest UDP reply we accept; portmapper replies are a few dozen bytes.
constexpr size_t kMaxDatagram = 8800;

CallStatus status_of_reply(const RpcReply& reply) {
  return reply.kind == ReplyKind::kSuccess ? CallStatus::kOk : CallStatus::kRejected;
}

}  // namespace

uint32_t fresh_xid() {
  static std::atomic<uint32_t> clients{0};
  const auto now = std::chrono::system_clock::now().time_since_epoch().count();
  const uint32_t mixed = static_cast<uint32_t>(now) ^ static_cast<uint32_t>(now >> 32);
  return mixed ^ (clients.fetch_add(1) * 0x9E3779B9u);
}

RpcClient::RpcClient(std::unique_ptr<net::ByteStream> stream, uint32_t program, uint32_t version,
                     uint32_t first_xid, size_t max_record_size)
    : stream_(std::move(stream)),
      program_(program),
      version_(version),
      next_xid_(first_xid),
      assembler_(max_record_size),
      receive_buffer_(new uint8_t[kReceiveChunk]) {}

CallStatus RpcClient::fail_stream(CallStatus status) {
  stream_.reset();
  return status;
}

void RpcClient::abandon(uint32_t xid) {
  if (abandoned_.size() == kMaxAbandonedCalls) abandoned_.pop_front();
  abandoned_.push_back(xid);
}

bool RpcClient::take_abandoned(uint32_t xid) {
  const auto found = std::find(abandoned_.begin(), abandoned_.end(), xid);
  if (found == abandoned_.end()) return false;
  abandoned_.erase(found);
  return true;
}

CallStatus RpcClient::call(uint32_t procedure, const std::vector<uint8_t>& args,
                           const Deadline& deadline, std::vector<uint8_t>& record,
                           RpcReply& reply) {
  if (!stream_) return CallStatus::kConnectionLost;
  const uint32_t xid = next_xid_++;
  // One write per call: no fragment waits behind Nagle's algorithm.
  const std::vector<uint8_t> framed =
      oncrpc::frame_record(oncrpc::encode_call(xid, program_, version_, procedure, args));
  size_t sent = 0;
  const net::NetStatus send_status = stream_->send(framed.data(), framed.size(), deadline, sent);
  if (send_status == net::NetStatus::kTimeout) {
    if (sent == 0) return CallStatus::kTimeout;
    // Half a record on the wire: the server can never read a call again.
    return fail_stream(CallStatus::kTimeout);
  }
  if (send_status != net::NetStatus::kOk) return fail_stream(CallStatus::kConnectionLost);

  for (;;) {
    const auto assembled = assembler_.next(record);
    if (assembled == oncrpc::RecordAssembler::Result::kTooLarge) {
      return fail_stream(CallStatus::kProtocolError);
    }
    if (assembled == oncrpc::RecordAssembler::Result::kRecord) {
      if (oncrpc::decode_reply(record.data(), record.size(), reply) != DecodeStatus::kOk) {
        abandon(xid);
        return CallStatus::kProtocolError;
      }
      if (reply.xid == xid) return status_of_reply(reply);
      if (take_abandoned(reply.xid)) continue;
      abandon(xid);
      return CallStatus::kProtocolError;
    }
    // Whatever the stream has ready (an endless run of empty fragments, say),
    // the call ends at its deadline.
    if (deadline.expired()) {
      abandon(xid);
      return CallStatus::kTimeout;
    }
    size_t received = 0;
    const net::NetStatus status =
        stream_->receive(receive_buffer_.get(), kReceiveChunk, deadline, received);
    if (status == net::NetStatus::kTimeout) {
      abandon(xid);
      return CallStatus::kTimeout;
    }
    if (status != net::NetStatus::kOk) return fail_stream(CallStatus::kConnectionLost);
    assembler_.append(receive_buffer_.get(), received);
  }
}

CallStatus udp_call(const net::Address& address, uint32_t program, uint32_t version,
                    uint32_t procedure, const std::vector<uint8_t>& args, const Deadline& deadline,
                    std::chrono::milliseconds retransmit_interval, std::vector<uint8_t>& record,
                    RpcReply& reply) {
  net::SocketHandle socket = net::kNoSocket;
  if (net::udp_connect(address, socket) != net::NetStatus::kOk) return CallStatus::kRefused;
  const uint32_t xid = fresh_xid();
  const std::vector<uint8_t> datagram =
      oncrpc::encode_call(xid, program, version, procedure, args);
  record.resize(kMaxDatagram);
  CallStatus result = CallStatus::kTimeout;
  while (!deadline.expired()) {
    if (net::udp_send(socket, datagram.data(), datagram.size()) != net::NetStatus::kOk) {
      result = CallStatus::kRefused;
      break;
    }
    const Deadline resend = Deadline::earliest(deadline, Deadline::after(retransmit_interval));
    bool answered = false;
    while (!answered) {
      size_t received = 0;
      const net::NetStatus status =
          net::udp_receive(socket, record.data(), record.size(), resend, received);
      if (status == net::NetStatus::kTimeout) break;
      if (status != net::NetStatus::kOk) {
        result = CallStatus::kRefused;
        answered = true;
        break;
      }
      // Datagrams are not a stream: a stray or garbled one is ignored.
      if (oncrpc::decode_reply(record.data(), received, reply) == DecodeStatus::kOk &&
          reply.xid == xid) {
        record.resize(received);
        result = status_of_reply(reply);
        answered = true;
      }
    }
    if (answered) break;
  }
  net::close_socket(socket);
  if (result != CallStatus::kOk && result != CallStatus::kRejected) record.clear();
  return result;
}

}  // namespace visa
