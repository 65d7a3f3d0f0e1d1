#include "fake_rpc_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>

namespace visa_test {

namespace {

constexpr size_t kMaxCallRecord = 4 * 1024 * 1024;
constexpr size_t kStreamBatch = 1024 * 1024;
constexpr unsigned kFloodBatch = 64;

bool parse_call(const uint8_t* data, size_t size, Call& call) {
  oncrpc::Call decoded;
  if (oncrpc::decode_call(data, size, decoded) != oncrpc::DecodeStatus::kOk) return false;
  call.header = decoded.header;
  call.args.assign(decoded.args, decoded.args + decoded.args_size);
  return true;
}

// The caller of one call over TCP, or over UDP.
class TcpCaller : public Peer {
 public:
  TcpCaller(int fd, int stop_fd) : fd_(fd), stop_fd_(stop_fd) {}
  void send_raw(const std::vector<uint8_t>& bytes) override {
    if (fd_ >= 0) testnet::SendAll(fd_, bytes);
  }
  void close() override { closed_ = true; }
  // The pattern goes out in large batches, so that the client's side
  // never runs dry.
  void stream(const std::vector<uint8_t>& pattern) override {
    closed_ = true;
    if (pattern.empty()) return;
    std::vector<uint8_t> bytes;
    while (bytes.size() < kStreamBatch) bytes.insert(bytes.end(), pattern.begin(), pattern.end());
    size_t offset = 0;
    for (;;) {
      pollfd watched[2] = {{fd_, POLLOUT, 0}, {stop_fd_, POLLIN, 0}};
      if (::poll(watched, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (watched[1].revents != 0 || (watched[0].revents & (POLLERR | POLLHUP)) != 0) return;
      const ssize_t n =
          ::send(fd_, bytes.data() + offset, bytes.size() - offset, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
      if (n > 0) offset = (offset + static_cast<size_t>(n)) % bytes.size();
    }
  }
  bool is_stream() const override { return true; }
  bool closed() const { return closed_; }

 private:
  int fd_;
  int stop_fd_;
  bool closed_ = false;
};

class UdpCaller : public Peer {
 public:
  UdpCaller(int fd, const testnet::ServerThread& server, const sockaddr_storage& from,
            socklen_t length)
      : fd_(fd), server_(server), from_(from), length_(length) {}
  void send_raw(const std::vector<uint8_t>& bytes) override {
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&from_),
             length_);
  }
  void close() override {}
  // A flood of the one datagram, in batches; nothing tells when the client
  // has gone.
  void stream(const std::vector<uint8_t>& bytes) override {
    iovec datagram{const_cast<uint8_t*>(bytes.data()), bytes.size()};
    mmsghdr batch[kFloodBatch] = {};
    for (mmsghdr& message : batch) {
      message.msg_hdr.msg_name = &from_;
      message.msg_hdr.msg_namelen = length_;
      message.msg_hdr.msg_iov = &datagram;
      message.msg_hdr.msg_iovlen = 1;
    }
    while (!server_.Stopping()) ::sendmmsg(fd_, batch, kFloodBatch, 0);
  }
  bool is_stream() const override { return false; }

 private:
  int fd_;
  const testnet::ServerThread& server_;
  sockaddr_storage from_;
  socklen_t length_;
};

}  // namespace

void Peer::reply(uint32_t xid, const std::vector<uint8_t>& results) {
  send_message(oncrpc::encode_success_reply(xid, results));
}

void Peer::send_message(const std::vector<uint8_t>& message) {
  send_raw(is_stream() ? oncrpc::frame_record(message) : message);
}

FakeRpcServer::FakeRpcServer(Transport transport, const std::string& address, uint16_t port,
                             Handler handler)
    : transport_(transport), handler_(std::move(handler)) {
  const int type = transport == Transport::kTcp ? SOCK_STREAM : SOCK_DGRAM;
  if (!thread_.ok()) return;
  socket_ = testnet::ServerSocket(address, port, type);
  if (socket_ < 0) return;
  port_ = testnet::BoundPort(socket_);
  if (transport == Transport::kTcp) {
    thread_.Start([this] { run_tcp(); });
  } else {
    thread_.Start([this] { run_udp(); });
  }
}

FakeRpcServer::~FakeRpcServer() {
  thread_.Stop();
  if (socket_ >= 0) ::close(socket_);
}

void FakeRpcServer::run_tcp() {
  std::map<int, std::unique_ptr<oncrpc::RecordAssembler>> clients;
  for (;;) {
    std::vector<pollfd> watched = {{thread_.stop_fd(), POLLIN, 0}, {socket_, POLLIN, 0}};
    for (const auto& client : clients) watched.push_back({client.first, POLLIN, 0});
    if (::poll(watched.data(), watched.size(), -1) < 0) continue;
    if (watched[0].revents != 0) break;
    if (watched[1].revents & POLLIN) {
      const int fd = ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        clients[fd] = std::make_unique<oncrpc::RecordAssembler>(kMaxCallRecord);
        ++connections_;
      }
    }
    for (size_t i = 2; i < watched.size(); ++i) {
      if (watched[i].revents == 0) continue;
      const int fd = watched[i].fd;
      uint8_t buffer[65536];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      bool drop = n <= 0;
      auto& assembler = *clients[fd];
      if (!drop) assembler.append(buffer, static_cast<size_t>(n));
      std::vector<uint8_t> record;
      while (!drop) {
        const auto result = assembler.next(record);
        if (result == oncrpc::RecordAssembler::Result::kNeedMore) break;
        Call call;
        if (result == oncrpc::RecordAssembler::Result::kTooLarge ||
            !parse_call(record.data(), record.size(), call)) {
          drop = true;
          break;
        }
        TcpCaller peer(fd, thread_.stop_fd());
        handler_(call, peer);
        drop = peer.closed();
      }
      if (drop) {
        ::close(fd);
        clients.erase(fd);
      }
    }
  }
  for (const auto& client : clients) ::close(client.first);
}

void FakeRpcServer::run_udp() {
  for (;;) {
    pollfd watched[2] = {{thread_.stop_fd(), POLLIN, 0}, {socket_, POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) continue;
    if (watched[0].revents != 0) break;
    uint8_t buffer[65536];
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    const ssize_t n =
        ::recvfrom(socket_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
    Call call;
    if (n <= 0 || !parse_call(buffer, static_cast<size_t>(n), call)) continue;
    UdpCaller peer(socket_, thread_, from, length);
    handler_(call, peer);
  }
}

uint16_t closed_tcp_port() {
  const int fd = testnet::ServerSocket("127.0.0.1", 0, SOCK_STREAM);
  const uint16_t port = testnet::BoundPort(fd);
  ::close(fd);
  return port;
}

}  // namespace visa_test
