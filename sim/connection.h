// What the server's stream connections have in common: each protocol keeps
// its own connection state in a type of its own (VXI-11 core channel,
// portmapper, HiSLIP, raw socket) behind this interface, and reaches the
// sockets and the clock only through the host (the server), so the loop
// knows no protocol and the protocols know no sockets.
#ifndef MORVELT_SIM_CONNECTION_H
#define MORVELT_SIM_CONNECTION_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace sim {

// No connection: a timer that holds none back.
constexpr uint64_t kNoConnection = 0;

// Why the server cannot keep a connection.
enum class Refusal {
  // It is one more than the server serves at once.
  kTooManyConnections,
  // The bytes held for all clients passed their cap, and this client holds
  // the most.
  kOutOfBufferSpace,
};

class Connection;

// What a connection may ask of the server. Connections are named by the
// ids the server gives them; an id whose connection is gone is ignored.
class ConnectionHost {
 public:
  virtual ~ConnectionHost() = default;

  // Queues bytes for the connection and sends what its socket takes now.
  virtual void send(uint64_t connection, const std::vector<uint8_t>& bytes) = 0;
  // Sends bytes, taking them over: what the socket does not take now stays
  // queued without a copy, and `bytes` comes back empty, holding a buffer
  // of the host's. A connection that streams a long reply through one
  // buffer of its own thus reuses two, instead of allocating (and faulting
  // in) fresh memory for every piece. True when all of it went out now;
  // false when some waits (writable() follows once the peer takes it) or
  // the connection is gone.
  virtual bool hand_over(uint64_t connection, std::vector<uint8_t>& bytes) = 0;
  // Closes the connection at once; its closed() runs before this returns.
  // The object itself lives on until the server's current pass ends, so a
  // connection may close itself in the middle of its own work.
  virtual void close(uint64_t connection) = 0;
  virtual bool is_open(uint64_t connection) const = 0;
  // Bytes the connection's queue takes before the server stops reading
  // from it; 0 while the peer has not taken enough of what was sent.
  virtual size_t room(uint64_t connection) const = 0;

  // The one way to do something later: `run` is called after delay_ms, or
  // as soon as `wake_when` (when given) holds, whichever comes first. While
  // it waits, connection `paused` (kNoConnection: none) is not read, and its resume()
  // is called once the timer has run or is cancelled (unless a later timer
  // holds it by then). Returns the timer's id for cancel().
  virtual uint64_t after(uint32_t delay_ms, uint64_t paused, std::function<void()> run,
                         std::function<bool()> wake_when = nullptr) = 0;
  // Drops a timer that has not run; an unknown id is ignored.
  virtual void cancel(uint64_t timer) = 0;
  // A timer holds the connection back now.
  virtual bool paused(uint64_t connection) const = 0;
  // Calls the connection's resume() once the server's current pass has
  // handled what arrived.
  virtual void resume(uint64_t connection) = 0;

  // Opens a TCP connection to an IPv4 host and port (host byte order), as
  // an instrument calls a client back, served by what make() returns for
  // the new id. Bytes sent before it is established wait for it; when it
  // fails, it is closed like any other. kNoConnection when it cannot even
  // be started (no descriptor, the connection cap reached).
  virtual uint64_t connect(uint32_t host_address, uint16_t port,
                           const std::function<std::unique_ptr<Connection>(uint64_t id)>& make) = 0;
};

class Connection {
 public:
  Connection(uint64_t id, ConnectionHost& host) : id_(id), host_(host) {}
  virtual ~Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  uint64_t id() const { return id_; }

  // Bytes the peer sent.
  virtual void receive(const uint8_t* data, size_t size) = 0;
  // False while the protocol takes nothing from this connection (a HiSLIP
  // channel whose messages wait for a lock); the server then only watches
  // it for a hang-up. A timer's pause comes on top of this.
  virtual bool receptive() const { return true; }
  // The connection may take input again: it handles what it holds already.
  virtual void resume() = 0;
  // The socket took queued bytes: there may be room for more.
  virtual void writable() {}
  // The server cannot keep the connection: the protocol tells the peer why,
  // where it can, and closes it.
  virtual void refuse(Refusal) { host_.close(id_); }
  // Bytes the connection holds for its peer: input not yet taken as
  // messages, messages waiting their turn, what its service keeps for it
  // alone. The server keeps its own count of what it has not yet sent.
  virtual size_t held() const { return 0; }
  // What the protocol's service holds for this connection together with
  // others (a HiSLIP session's two channels): the service counts it in
  // the total, the server only tells by it who holds the most.
  virtual size_t shared_held() const { return 0; }
  // The connection is gone (the peer left, or the server closed it): the
  // protocol forgets it. Called once.
  virtual void closed() = 0;

 protected:
  // Neither paused by a timer nor holding back by itself, and still open.
  bool takes_input() const { return host_.is_open(id_) && !host_.paused(id_) && receptive(); }

  const uint64_t id_;
  ConnectionHost& host_;
};

}  // namespace sim

#endif
