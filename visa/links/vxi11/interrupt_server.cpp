#include "visa/links/vxi11/interrupt_server.h"

#include <utility>

#include "proto/vxi11.h"
#include "visa/net/deadline.h"

namespace visa {

namespace {

// Connections waiting to be accepted beyond those served: a device needs
// one, and a flood of them is refused at once anyway.
constexpr int kListenBacklog = 4;

}  // namespace

InterruptCallReader::InterruptCallReader(std::string handle)
    : handle_(std::move(handle)), assembler_(vxi11::kMaxInterruptRecord) {}

bool InterruptCallReader::take(const uint8_t* data, size_t size, uint32_t& requests) {
  assembler_.append(data, size);
  for (;;) {
    switch (assembler_.next(record_)) {
      case oncrpc::RecordAssembler::Result::kNeedMore:
        return true;
      case oncrpc::RecordAssembler::Result::kTooLarge:
        return false;
      case oncrpc::RecordAssembler::Result::kRecord:
        break;
    }
    std::string handle;
    // Anything but a call with our handle (another procedure, a broken
    // message, a handle of another link or session) is passed over: the
    // call is one-way, so nothing is owed in answer.
    if (vxi11::decode_device_intr_srq_call(record_.data(), record_.size(),
                                           vxi11::kInterruptProgram, vxi11::kVersion,
                                           handle) == vxi11::DecodeStatus::kOk &&
        handle == handle_) {
      ++requests;
    }
  }
}

ViStatus InterruptServer::start(const net::Address& local, const net::Address& instrument,
                                const std::string& handle, ServiceRequestRelay& relay,
                                std::unique_ptr<InterruptServer>& out) {
  net::Address address = local;
  net::set_port(address, 0);
  net::SocketHandle listener = net::kNoSocket;
  if (net::tcp_listen(address, kListenBacklog, listener) != net::NetStatus::kOk) {
    return VI_ERROR_SYSTEM_ERROR;
  }
  net::Address bound;
  if (net::local_address(listener, bound) != net::NetStatus::kOk) {
    net::close_socket(listener);
    return VI_ERROR_SYSTEM_ERROR;
  }
  std::unique_ptr<InterruptServer> server(
      new InterruptServer(listener, net::port_of(bound), instrument, handle, relay));
  if (!server->thread_.start([raw = server.get()] { raw->serve(); })) {
    return VI_ERROR_SYSTEM_ERROR;
  }
  out = std::move(server);
  return VI_SUCCESS;
}

InterruptServer::InterruptServer(net::SocketHandle listener, uint16_t port,
                                 const net::Address& instrument, const std::string& handle,
                                 ServiceRequestRelay& relay)
    : listener_(listener), port_(port), instrument_(instrument), handle_(handle), relay_(relay) {}

InterruptServer::~InterruptServer() {
  stopping_ = true;
  thread_.join();
  net::close_socket(listener_);
}

void InterruptServer::accept_waiting(std::vector<Connection>& connections) {
  // As many as the backlog holds, each at once: a flood of connections
  // costs a pass, never more.
  for (int taken = 0; taken <= kListenBacklog; ++taken) {
    net::SocketHandle socket = net::kNoSocket;
    net::Address peer;
    if (net::accept_connection(listener_, socket, peer) != net::NetStatus::kOk) return;
    // Only the instrument calls back; anyone else is turned away unheard.
    if (!net::same_host(peer, instrument_) || connections.size() >= kMaxConnections) {
      net::close_socket(socket);
      continue;
    }
    connections.push_back(Connection{socket, InterruptCallReader(handle_)});
  }
}

void InterruptServer::serve() {
  std::vector<Connection> connections;
  std::vector<net::SocketHandle> watched;
  std::vector<bool> ready;
  uint8_t buffer[kReceiveChunk];
  while (!stopping_) {
    watched.assign(1, listener_);
    for (const Connection& connection : connections) watched.push_back(connection.socket);
    const net::NetStatus waited =
        net::wait_readable(watched, Deadline::after(kStopCheck), ready);
    if (waited == net::NetStatus::kTimeout) continue;
    // The sockets cannot be watched: nothing will come any more.
    if (waited != net::NetStatus::kOk) break;

    uint32_t requests = 0;
    // Connections first, by their place in `watched`: accepting adds more.
    for (size_t i = connections.size(); i-- > 0;) {
      if (!ready[i + 1]) continue;
      Connection& connection = connections[i];
      size_t received = 0;
      // Only what has arrived, once: a flood waits for the next pass.
      const net::NetStatus status = net::receive_some(
          connection.socket, buffer, sizeof buffer, Deadline::after(std::chrono::milliseconds(0)),
          received);
      bool keep = status == net::NetStatus::kOk || status == net::NetStatus::kTimeout;
      if (status == net::NetStatus::kOk) keep = connection.reader.take(buffer, received, requests);
      if (!keep) {
        net::close_socket(connection.socket);
        connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
    if (ready[0]) accept_waiting(connections);
    // Requests that came together in one pass are one event.
    if (requests > 0) relay_.deliver();
  }
  for (const Connection& connection : connections) net::close_socket(connection.socket);
}

}  // namespace visa
