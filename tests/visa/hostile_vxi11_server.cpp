#include "hostile_vxi11_server.h"

#include <algorithm>

#include "proto/vxi11.h"

namespace visa_test {

std::vector<uint8_t> create_link_results(int32_t error, int32_t link_id, uint32_t max_recv_size) {
  vxi11::CreateLinkResult result;
  result.error = error;
  result.link_id = link_id;
  result.max_recv_size = max_recv_size;
  return vxi11::encode_create_link_result(result);
}

std::vector<uint8_t> write_results(int32_t error, uint32_t size) {
  return vxi11::encode_device_write_result(vxi11::WriteResult{error, size});
}

std::vector<uint8_t> read_results(int32_t error, int32_t reason, const std::string& data) {
  vxi11::ReadResult result;
  result.error = error;
  result.reason = reason;
  result.data = reinterpret_cast<const uint8_t*>(data.data());
  result.size = data.size();
  return vxi11::encode_device_read_result(result);
}

std::vector<uint8_t> error_results(int32_t error) { return vxi11::encode_device_error(error); }

HostileVxi11Server::HostileVxi11Server(uint32_t max_recv_size, const std::string& address)
    : max_recv_size_(max_recv_size), address_(address) {
  server_ = std::make_unique<FakeRpcServer>(FakeRpcServer::Transport::kTcp, address, 0,
                                            [this](const Call& call, Peer& peer) {
                                              handle(call, peer);
                                            });
}

std::string HostileVxi11Server::resource() const {
  const bool ipv6 = address_.find(':') != std::string::npos;
  const std::string host = ipv6 ? "[" + address_ + "]" : address_;
  return "TCPIP::" + host + "," + std::to_string(port()) + "::INSTR";
}

void HostileVxi11Server::set_hook(Hook hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  hook_ = std::move(hook);
}

void HostileVxi11Server::set_write_limit(uint32_t limit) {
  std::lock_guard<std::mutex> lock(mutex_);
  write_limit_ = limit;
}

void HostileVxi11Server::queue_output(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  output_ += text;
}

std::vector<WriteFragment> HostileVxi11Server::writes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return writes_;
}

std::vector<ReadRequest> HostileVxi11Server::reads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reads_;
}

std::string HostileVxi11Server::linked_device() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return linked_device_;
}

int64_t HostileVxi11Server::lock_timeout_asked() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lock_timeout_asked_;
}

int HostileVxi11Server::destroyed_links() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return destroyed_links_;
}

void HostileVxi11Server::handle(const Call& call, Peer& peer) {
  Hook hook;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    hook = hook_;
  }
  if (hook && hook(call, peer)) return;
  switch (call.header.procedure) {
    case vxi11::kProcCreateLink:
      create_link(call, peer);
      break;
    case vxi11::kProcDeviceWrite:
      device_write(call, peer);
      break;
    case vxi11::kProcDeviceRead:
      device_read(call, peer);
      break;
    case vxi11::kProcDestroyLink: {
      std::lock_guard<std::mutex> lock(mutex_);
      ++destroyed_links_;
      peer.reply(call.header.xid, error_results(vxi11::kErrNone));
      break;
    }
    default:
      peer.send_message(oncrpc::encode_accepted_reply(call.header.xid, oncrpc::kProcUnavail));
  }
}

void HostileVxi11Server::create_link(const Call& call, Peer& peer) {
  vxi11::CreateLinkArgs args;
  vxi11::decode_create_link_args(call.args.data(), call.args.size(), args);
  std::lock_guard<std::mutex> lock(mutex_);
  linked_device_ = args.device;
  if (args.lock_device) lock_timeout_asked_ = args.lock_timeout;
  const int32_t error = args.device == kDeviceName || args.device == "inst3"
                            ? vxi11::kErrNone
                            : vxi11::kErrDeviceNotAccessible;
  peer.reply(call.header.xid, create_link_results(error, kLinkId, max_recv_size_));
}

void HostileVxi11Server::device_write(const Call& call, Peer& peer) {
  vxi11::DeviceWriteArgs args;
  vxi11::decode_device_write_args(call.args.data(), call.args.size(), args);
  WriteFragment fragment;
  fragment.io_timeout = args.io_timeout;
  fragment.flags = args.flags;
  std::lock_guard<std::mutex> lock(mutex_);
  const size_t taken = std::min<size_t>(args.size, write_limit_);
  fragment.data.assign(reinterpret_cast<const char*>(args.data), taken);
  writes_.push_back(fragment);
  input_ += fragment.data;
  const bool whole = taken == args.size;
  if (whole && (fragment.flags & vxi11::kFlagEnd)) {
    output_ += input_;
    input_.clear();
  }
  peer.reply(call.header.xid, write_results(vxi11::kErrNone, static_cast<uint32_t>(taken)));
}

void HostileVxi11Server::device_read(const Call& call, Peer& peer) {
  vxi11::DeviceReadArgs args;
  vxi11::decode_device_read_args(call.args.data(), call.args.size(), args);
  ReadRequest request;
  request.request_size = args.request_size;
  request.io_timeout = args.io_timeout;
  request.flags = args.flags;
  request.term_char = args.term_char;
  std::lock_guard<std::mutex> lock(mutex_);
  reads_.push_back(request);
  if (output_.empty()) {
    peer.reply(call.header.xid, read_results(vxi11::kErrIoTimeout, 0, ""));
    return;
  }
  size_t taken = std::min<size_t>(output_.size(), request.request_size);
  size_t term_at = std::string::npos;
  if (request.flags & vxi11::kFlagTermCharSet) {
    term_at = output_.find(static_cast<char>(request.term_char));
    if (term_at < taken) taken = term_at + 1;
  }
  const std::string data = output_.substr(0, taken);
  output_.erase(0, taken);
  const int32_t reason = output_.empty()           ? vxi11::kReasonEnd
                         : term_at + 1 == taken ? vxi11::kReasonTermChar
                                                : vxi11::kReasonRequestCount;
  peer.reply(call.header.xid, read_results(vxi11::kErrNone, reason, data));
}

}  // namespace visa_test
