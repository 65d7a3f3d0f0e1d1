#include "visa/rpc/rpc_client.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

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
      max_record_size_(max_record_size),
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

CallStatus RpcClient::send_call(uint32_t xid, uint32_t procedure,
                                const std::vector<uint8_t>& args, const Deadline& deadline) {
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
  return CallStatus::kOk;
}

void RpcClient::start_record() {
  record_size_ = 0;
  fragment_left_ = 0;
  last_fragment_ = false;
}

RpcClient::Take RpcClient::fill(const Deadline& deadline, size_t room) {
  // Whatever the stream has ready (an endless run of empty fragments, say),
  // reading ends at the deadline.
  if (deadline.expired()) return Take::kTimeout;
  // Only ever called with less than a fragment header left in the buffer.
  const size_t left = buffered();
  std::memmove(receive_buffer_.get(), receive_buffer_.get() + buffer_begin_, left);
  buffer_begin_ = 0;
  buffer_end_ = left;
  size_t received = 0;
  const net::NetStatus status = stream_->receive(
      receive_buffer_.get() + buffer_end_, std::min(room, kReceiveChunk - buffer_end_), deadline,
      received);
  if (status == net::NetStatus::kTimeout) return Take::kTimeout;
  if (status != net::NetStatus::kOk) return Take::kClosed;
  buffer_end_ += received;
  return Take::kOk;
}

RpcClient::Take RpcClient::next_fragment(const Deadline& deadline, size_t room) {
  while (buffered() < oncrpc::kFragmentHeaderSize) {
    const Take filled = fill(deadline, room);
    if (filled != Take::kOk) return filled;
  }
  const oncrpc::FragmentHeader fragment =
      oncrpc::decode_fragment_header(receive_buffer_.get() + buffer_begin_);
  buffer_begin_ += oncrpc::kFragmentHeaderSize;
  if (fragment.length > max_record_size_ - record_size_) return Take::kTooLarge;
  record_size_ += fragment.length;
  fragment_left_ = fragment.length;
  last_fragment_ = fragment.last;
  return Take::kOk;
}

RpcClient::Take RpcClient::take(uint8_t* into, size_t size, const Deadline& deadline,
                                size_t room, size_t& taken) {
  taken = 0;
  while (taken < size) {
    if (fragment_left_ == 0) {
      if (last_fragment_) return Take::kRecordEnd;
      const Take next = next_fragment(deadline, room);
      if (next != Take::kOk) return next;
      continue;
    }
    const size_t wanted = std::min(size - taken, fragment_left_);
    if (buffered() > 0) {
      const size_t part = std::min(wanted, buffered());
      std::memcpy(into + taken, receive_buffer_.get() + buffer_begin_, part);
      buffer_begin_ += part;
      fragment_left_ -= part;
      taken += part;
      continue;
    }
    if (wanted >= kDirectReceiveMin) {
      if (deadline.expired()) return Take::kTimeout;
      size_t received = 0;
      const net::NetStatus status = stream_->receive(into + taken, wanted, deadline, received);
      if (status == net::NetStatus::kTimeout) return Take::kTimeout;
      if (status != net::NetStatus::kOk) return Take::kClosed;
      fragment_left_ -= received;
      taken += received;
      continue;
    }
    const Take filled = fill(deadline, room);
    if (filled != Take::kOk) return filled;
  }
  return Take::kOk;
}

RpcClient::Take RpcClient::take_rest(std::vector<uint8_t>* record, const Deadline& deadline) {
  while (!record_complete()) {
    if (fragment_left_ == 0) {
      const Take next = next_fragment(deadline, kReceiveChunk);
      if (next != Take::kOk) return next;
      continue;
    }
    if (buffered() == 0) {
      const Take filled = fill(deadline, kReceiveChunk);
      if (filled != Take::kOk) return filled;
      continue;
    }
    const size_t part = std::min(fragment_left_, buffered());
    if (record != nullptr) {
      const uint8_t* start = receive_buffer_.get() + buffer_begin_;
      record->insert(record->end(), start, start + part);
    }
    buffer_begin_ += part;
    fragment_left_ -= part;
  }
  return Take::kOk;
}

CallStatus RpcClient::failed_reply(Take take, uint32_t xid) {
  switch (take) {
    case Take::kTooLarge:
      return fail_stream(CallStatus::kProtocolError);
    case Take::kClosed:
      return fail_stream(CallStatus::kConnectionLost);
    case Take::kRecordEnd:
      // A record too short for a reply header: garbage, whose xid we
      // cannot know. The call's own reply may still come.
      abandon(xid);
      return CallStatus::kProtocolError;
    case Take::kTimeout:
    case Take::kOk:
      break;
  }
  abandon(xid);
  return CallStatus::kTimeout;
}

CallStatus RpcClient::failed_results(Take take) {
  switch (take) {
    case Take::kTooLarge:
      return fail_stream(CallStatus::kProtocolError);
    case Take::kClosed:
      return fail_stream(CallStatus::kConnectionLost);
    case Take::kRecordEnd:
      return CallStatus::kProtocolError;
    case Take::kTimeout:
    case Take::kOk:
      break;
  }
  skip_record_ = true;
  return CallStatus::kTimeout;
}

CallStatus RpcClient::await_reply(uint32_t xid, const Deadline& deadline, size_t room,
                                  RpcReply& reply, size_t& header_size) {
  for (;;) {
    if (skip_record_) {
      const Take skipped = take_rest(nullptr, deadline);
      if (skipped != Take::kOk) return failed_reply(skipped, xid);
      skip_record_ = false;
    }
    if (record_complete()) start_record();
    size_t needed = 0;
    for (;;) {
      const oncrpc::HeaderStatus measured =
          oncrpc::measure_reply_header(header_, header_taken_, needed);
      if (measured == oncrpc::HeaderStatus::kComplete) break;
      if (measured == oncrpc::HeaderStatus::kMalformed) {
        header_taken_ = 0;
        skip_record_ = true;
        abandon(xid);
        return CallStatus::kProtocolError;
      }
      size_t taken = 0;
      const Take took =
          take(header_ + header_taken_, needed - header_taken_, deadline, room, taken);
      header_taken_ += taken;
      if (took != Take::kOk) {
        if (took == Take::kRecordEnd) header_taken_ = 0;
        return failed_reply(took, xid);
      }
    }
    header_taken_ = 0;
    if (oncrpc::decode_reply(header_, needed, reply) != DecodeStatus::kOk) {
      skip_record_ = true;
      abandon(xid);
      return CallStatus::kProtocolError;
    }
    header_size = needed;
    if (reply.xid == xid) return CallStatus::kOk;
    skip_record_ = true;
    if (take_abandoned(reply.xid)) continue;
    abandon(xid);
    return CallStatus::kProtocolError;
  }
}

CallStatus RpcClient::call(uint32_t procedure, const std::vector<uint8_t>& args,
                           const Deadline& deadline, std::vector<uint8_t>& record,
                           RpcReply& reply) {
  record.clear();
  if (!stream_) return CallStatus::kConnectionLost;
  const uint32_t xid = next_xid_++;
  const CallStatus sent = send_call(xid, procedure, args, deadline);
  if (sent != CallStatus::kOk) return sent;
  size_t header_size = 0;
  const CallStatus awaited = await_reply(xid, deadline, kReceiveChunk, reply, header_size);
  if (awaited != CallStatus::kOk) return awaited;
  record.assign(header_, header_ + header_size);
  const Take rest = take_rest(&record, deadline);
  if (rest != Take::kOk) {
    record.clear();
    return failed_results(rest);
  }
  if (oncrpc::decode_reply(record.data(), record.size(), reply) != DecodeStatus::kOk) {
    return CallStatus::kProtocolError;
  }
  return status_of_reply(reply);
}

CallStatus RpcClient::call(uint32_t procedure, const std::vector<uint8_t>& args,
                           const Deadline& deadline, DirectResults& results, RpcReply& reply) {
  results.data_size = 0;
  if (!stream_) return CallStatus::kConnectionLost;
  const uint32_t xid = next_xid_++;
  const CallStatus sent = send_call(xid, procedure, args, deadline);
  if (sent != CallStatus::kOk) return sent;
  size_t header_size = 0;
  const CallStatus awaited = await_reply(xid, deadline, kReplyFrontRoom, reply, header_size);
  if (awaited != CallStatus::kOk) return awaited;
  // What follows the header is not kept: the reply points at nothing.
  reply.results = nullptr;
  reply.results_size = 0;
  if (reply.kind != ReplyKind::kSuccess) {
    skip_record_ = !record_complete();
    return CallStatus::kRejected;
  }
  size_t taken = 0;
  Take took =
      take(results.fields, results.fields_size, deadline, kReplyFrontRoom, taken);
  if (took != Take::kOk) return failed_results(took);
  size_t data_size = 0;
  // The data and its padding must fit in what the record may still hold.
  const size_t record_room = max_record_size_ - (record_size_ - fragment_left_);
  if (results.data_size_of(data_size) != DecodeStatus::kOk || data_size > results.capacity ||
      data_size > record_room || oncrpc::xdr_padding(data_size) > record_room - data_size) {
    skip_record_ = !record_complete();
    return CallStatus::kProtocolError;
  }
  took = take(results.data, data_size, deadline, kReceiveChunk, taken);
  if (took != Take::kOk) return failed_results(took);
  uint8_t padding[sizeof(uint32_t)];
  took = take(padding, oncrpc::xdr_padding(data_size), deadline, kReceiveChunk, taken);
  if (took != Take::kOk) return failed_results(took);
  // Anything after the data is ignored, as the decoders do.
  skip_record_ = !record_complete();
  results.data_size = data_size;
  return CallStatus::kOk;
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
