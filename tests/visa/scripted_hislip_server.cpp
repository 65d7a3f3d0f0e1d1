#include "scripted_hislip_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>

namespace visa_test {

namespace {

// Far above anything a test sends, far below what would hurt.
constexpr uint64_t kMaxPayload = 4u << 20;
constexpr uint16_t kServerVendor = hislip::vendor_id('T', 'S');
// A flood goes out in sends of about this many bytes.
constexpr size_t kFloodBurst = 64 * 1024;
constexpr int kFloodReceiveBuffer = 4096;

}  // namespace

struct ScriptedHislipServer::Connection {
  explicit Connection(int fd_in) : fd(fd_in), decoder(kMaxPayload) {}
  int fd;
  HislipChannelKind kind = HislipChannelKind::kNotYetKnown;
  hislip::MessageDecoder decoder;
  // Synchronous channel: the message gathered so far, the mode, and the
  // server's own message ids for overlapped mode.
  std::string input;
  bool overlapped = false;
  uint32_t server_message_id = hislip::kFirstMessageId;
};

bool HislipServerChannel::send_raw(const std::vector<uint8_t>& bytes) {
  return testnet::SendAll(fd_, bytes);
}

bool HislipServerChannel::send(uint8_t type, uint8_t control, uint32_t parameter,
                               std::string_view payload) {
  return send_raw(hislip::encode(type, control, parameter, payload));
}

ScriptedHislipServer::ScriptedHislipServer(Script script, HislipServerBehaviour behaviour,
                                           uint16_t port)
    : script_(std::move(script)), behaviour_(behaviour) {
  if (!thread_.ok()) return;
  socket_ = testnet::ServerSocket("127.0.0.1", port, SOCK_STREAM);
  if (socket_ < 0) return;
  port_ = testnet::BoundPort(socket_);
  thread_.Start([this] { run(); });
}

ScriptedHislipServer::~ScriptedHislipServer() {
  thread_.Stop();
  if (socket_ >= 0) ::close(socket_);
}

std::string ScriptedHislipServer::resource(const std::string& sub_address) const {
  return "TCPIP::127.0.0.1::" + sub_address + "," + std::to_string(port_) + "::INSTR";
}

std::vector<ReceivedMessage> ScriptedHislipServer::received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

std::vector<hislip::Message> ScriptedHislipServer::received(uint8_t type) const {
  std::vector<hislip::Message> out;
  for (const ReceivedMessage& entry : received()) {
    if (entry.message.type == type) out.push_back(entry.message);
  }
  return out;
}

bool ScriptedHislipServer::send_async(const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  return async_fd_ >= 0 && testnet::SendAll(async_fd_, bytes);
}

bool ScriptedHislipServer::flood_some() {
  const ssize_t n = ::send(flood_fd_, flood_bytes_.data() + flood_offset_,
                           flood_bytes_.size() - flood_offset_, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  flood_offset_ = (flood_offset_ + static_cast<size_t>(n)) % flood_bytes_.size();
  return true;
}

void ScriptedHislipServer::run() {
  std::map<int, std::unique_ptr<Connection>> clients;
  for (;;) {
    if (flood_fd_ >= 0) {
      const short events = behaviour_.flood.keeps_reading ? POLLOUT | POLLIN : POLLOUT;
      pollfd watched[] = {{thread_.stop_fd(), POLLIN, 0}, {flood_fd_, events, 0}};
      if (::poll(watched, 2, -1) < 0) continue;
      if (watched[0].revents != 0) break;
      bool gone = false;
      if (watched[1].revents & POLLIN) {
        uint8_t ignored[65536];
        gone = ::recv(flood_fd_, ignored, sizeof ignored, MSG_DONTWAIT) == 0;
      }
      if (gone || (watched[1].revents != 0 && !flood_some())) {
        ++closed_by_client_;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          if (async_fd_ == flood_fd_) async_fd_ = -1;
        }
        ::close(flood_fd_);
        clients.erase(flood_fd_);
        flood_fd_ = -1;
      }
      continue;
    }
    std::vector<pollfd> watched = {{thread_.stop_fd(), POLLIN, 0}, {socket_, POLLIN, 0}};
    for (const auto& client : clients) watched.push_back({client.first, POLLIN, 0});
    if (::poll(watched.data(), watched.size(), -1) < 0) continue;
    if (watched[0].revents != 0) break;
    if (watched[1].revents & POLLIN) {
      const int fd = ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        if (!behaviour_.flood.message.empty() && !behaviour_.flood.keeps_reading) {
          // What the client sends after the flood starts stays unread: let
          // little of it fit.
          const int size = kFloodReceiveBuffer;
          ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        }
        clients[fd] = std::make_unique<Connection>(fd);
        ++connections_;
      }
    }
    for (size_t i = 2; i < watched.size(); ++i) {
      if (watched[i].revents == 0) continue;
      const int fd = watched[i].fd;
      Connection& connection = *clients[fd];
      uint8_t buffer[65536];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      bool drop = n <= 0;
      if (drop) ++closed_by_client_;
      if (!drop) connection.decoder.append(buffer, static_cast<size_t>(n));
      hislip::Message message;
      while (!drop &&
             connection.decoder.next(message) == hislip::MessageDecoder::Result::kMessage) {
        if (connection.kind == HislipChannelKind::kNotYetKnown) {
          if (message.type == hislip::kInitialize) connection.kind = HislipChannelKind::kSync;
          if (message.type == hislip::kAsyncInitialize) {
            connection.kind = HislipChannelKind::kAsync;
            std::lock_guard<std::mutex> lock(mutex_);
            async_fd_ = fd;
          }
        }
        {
          std::lock_guard<std::mutex> lock(mutex_);
          received_.push_back(ReceivedMessage{connection.kind, message});
        }
        if (!behaviour_.flood.message.empty() && message.type == behaviour_.flood.trigger) {
          flood_fd_ = fd;
          while (flood_bytes_.size() < kFloodBurst) {
            flood_bytes_.insert(flood_bytes_.end(), behaviour_.flood.message.begin(),
                                behaviour_.flood.message.end());
          }
          break;
        }
        HislipServerChannel channel(fd, connection.kind, thread_);
        if (!script_ || !script_(message, channel)) answer(message, connection, channel);
        drop = channel.closed();
      }
      if (flood_fd_ >= 0) break;
      if (drop) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          if (async_fd_ == fd) async_fd_ = -1;
        }
        ::close(fd);
        clients.erase(fd);
      }
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    async_fd_ = -1;
  }
  for (const auto& client : clients) ::close(client.first);
}

void ScriptedHislipServer::answer(const hislip::Message& message, Connection& connection,
                                  HislipServerChannel& channel) {
  switch (message.type) {
    case hislip::kInitialize:
      connection.overlapped = behaviour_.prefer_overlapped;
      channel.send(hislip::kInitializeResponse,
                   behaviour_.prefer_overlapped ? hislip::kOverlapped : 0,
                   hislip::pack_parameter(hislip::kProtocolVersion, next_session_id_++));
      return;
    case hislip::kAsyncInitialize:
      channel.send(hislip::kAsyncInitializeResponse, 0, kServerVendor);
      return;
    case hislip::kAsyncMaximumMessageSize:
      channel.send_raw(hislip::encode_maximum_message_size(hislip::kAsyncMaximumMessageSizeResponse,
                                                           behaviour_.max_message_size));
      return;
    case hislip::kData:
    case hislip::kDataEnd: {
      connection.input.append(message.payload.begin(), message.payload.end());
      if (message.type == hislip::kData) return;
      uint32_t id = message.parameter;
      if (connection.overlapped) {
        id = connection.server_message_id;
        connection.server_message_id = hislip::next_message_id(id);
      }
      channel.send(hislip::kDataEnd, 0, id, connection.input);
      connection.input.clear();
      return;
    }
    case hislip::kAsyncStatusQuery:
      channel.send(hislip::kAsyncStatusResponse, behaviour_.status_byte, 0);
      return;
    case hislip::kAsyncLock:
      channel.send(
          hislip::kAsyncLockResponse,
          message.control == hislip::kLockRequest ? behaviour_.lock_response : hislip::kLockSuccess,
          0);
      return;
    case hislip::kAsyncDeviceClear:
      channel.send(hislip::kAsyncDeviceClearAcknowledge,
                   behaviour_.prefer_overlapped ? hislip::kOverlapped : 0, 0);
      return;
    case hislip::kDeviceClearComplete: {
      const bool overlapped =
          behaviour_.insist_on_overlapped || (message.control & hislip::kOverlapped) != 0;
      connection.overlapped = overlapped;
      connection.server_message_id = hislip::kFirstMessageId;
      connection.input.clear();
      channel.send(hislip::kDeviceClearAcknowledge, overlapped ? hislip::kOverlapped : 0, 0);
      return;
    }
    case hislip::kFatalError:
      channel.close();
      return;
    case hislip::kError:
      return;
    default:
      channel.send(hislip::kError, hislip::kErrorUnrecognizedMessageType, 0);
  }
}

}  // namespace visa_test
