#include "fake_rpc_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

namespace visa_test {

namespace {

constexpr size_t kMaxCallRecord = 4 * 1024 * 1024;
constexpr size_t kStreamBatch = 1024 * 1024;
constexpr unsigned kFloodBatch = 64;

bool make_address(const std::string& text, uint16_t port, sockaddr_storage& out,
                  socklen_t& length) {
  std::memset(&out, 0, sizeof out);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

uint16_t bound_port(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  }
  return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

bool parse_call(const uint8_t* data, size_t size, Call& call) {
  oncrpc::Call decoded;
  if (oncrpc::decode_call(data, size, decoded) != oncrpc::DecodeStatus::kOk) return false;
  call.header = decoded.header;
  call.args.assign(decoded.args, decoded.args + decoded.args_size);
  return true;
}

class TcpPeer : public Peer {
 public:
  TcpPeer(int fd, int stop_fd) : fd_(fd), stop_fd_(stop_fd) {}
  void send_raw(const std::vector<uint8_t>& bytes) override {
    if (fd_ < 0) return;
    size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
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
      const ssize_t n = ::send(fd_, bytes.data() + offset, bytes.size() - offset,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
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

class UdpPeer : public Peer {
 public:
  UdpPeer(int fd, int stop_fd, const sockaddr_storage& from, socklen_t length)
      : fd_(fd), stop_fd_(stop_fd), from_(from), length_(length) {}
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
    for (;;) {
      pollfd stop{stop_fd_, POLLIN, 0};
      if (::poll(&stop, 1, 0) != 0) return;
      ::sendmmsg(fd_, batch, kFloodBatch, 0);
    }
  }
  bool is_stream() const override { return false; }

 private:
  int fd_;
  int stop_fd_;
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
  sockaddr_storage bind_address{};
  socklen_t length = 0;
  if (!make_address(address, port, bind_address, length)) return;
  const int type = transport == Transport::kTcp ? SOCK_STREAM : SOCK_DGRAM;
  const int fd = ::socket(bind_address.ss_family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&bind_address), length) != 0 ||
      (transport == Transport::kTcp && ::listen(fd, 16) != 0) || ::pipe(stop_pipe_) != 0) {
    ::close(fd);
    return;
  }
  socket_ = fd;
  port_ = bound_port(fd);
  if (transport == Transport::kTcp) {
    thread_ = std::thread([this] { run_tcp(); });
  } else {
    thread_ = std::thread([this] { run_udp(); });
  }
}

FakeRpcServer::~FakeRpcServer() {
  if (thread_.joinable()) {
    const char stop = 's';
    (void)!::write(stop_pipe_[1], &stop, 1);
    thread_.join();
  }
  for (int fd : stop_pipe_) {
    if (fd >= 0) ::close(fd);
  }
  if (socket_ >= 0) ::close(socket_);
}

void FakeRpcServer::run_tcp() {
  std::map<int, std::unique_ptr<oncrpc::RecordAssembler>> clients;
  for (;;) {
    std::vector<pollfd> watched = {{stop_pipe_[0], POLLIN, 0}, {socket_, POLLIN, 0}};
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
        TcpPeer peer(fd, stop_pipe_[0]);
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
    pollfd watched[2] = {{stop_pipe_[0], POLLIN, 0}, {socket_, POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) continue;
    if (watched[0].revents != 0) break;
    uint8_t buffer[65536];
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    const ssize_t n =
        ::recvfrom(socket_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
    Call call;
    if (n <= 0 || !parse_call(buffer, static_cast<size_t>(n), call)) continue;
    UdpPeer peer(socket_, stop_pipe_[0], from, length);
    handler_(call, peer);
  }
}

uint16_t closed_tcp_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  const uint16_t port = bound_port(fd);
  ::close(fd);
  return port;
}

}  // namespace visa_test
