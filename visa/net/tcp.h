// TCP for the LAN transports, above the socket calls of net.h and below the
// links: a connected byte stream (replaceable in tests), connecting one, and
// the loop over every address of a host that an open tries in turn. Statuses
// are this layer's own; each link maps them to what viOpen reports.
#ifndef MORVELT_VISA_NET_TCP_H
#define MORVELT_VISA_NET_TCP_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "visa/net/deadline.h"
#include "visa/net/interrupter.h"
#include "visa/net/net.h"

namespace visa::net {

// A connected byte stream.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Sends the whole buffer; sent tells how much went out when it fails part way.
  virtual NetStatus send(const uint8_t* data, size_t size, const Deadline& deadline,
                         size_t& sent) = 0;
  // Receives what is available (at least one byte).
  virtual NetStatus receive(uint8_t* buffer, size_t capacity, const Deadline& deadline,
                            size_t& received) = 0;
  // Lets interrupter end this stream's waits from another thread.
  virtual void interrupt_with(const std::shared_ptr<Interrupter>& interrupter) {
    (void)interrupter;
  }
  // Our own end of the connection: the address the peer reached us at.
  // False where the stream has none (a test's).
  virtual bool local_address(Address& out) const {
    (void)out;
    return false;
  }
};

class TcpStream : public ByteStream {
 public:
  explicit TcpStream(SocketHandle socket) : socket_(socket) {}
  ~TcpStream() override {
    if (interrupter_) interrupter_->forget(socket_);
    close_socket(socket_);
  }
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;

  void interrupt_with(const std::shared_ptr<Interrupter>& interrupter) override {
    interrupter_ = interrupter;
    interrupter_->watch(socket_);
  }

  NetStatus send(const uint8_t* data, size_t size, const Deadline& deadline,
                 size_t& sent) override {
    return send_all(socket_, data, size, deadline, sent);
  }
  NetStatus receive(uint8_t* buffer, size_t capacity, const Deadline& deadline,
                    size_t& received) override {
    return receive_some(socket_, buffer, capacity, deadline, received);
  }
  bool local_address(Address& out) const override {
    return net::local_address(socket_, out) == NetStatus::kOk;
  }

 private:
  SocketHandle socket_;
  std::shared_ptr<Interrupter> interrupter_;
};

// Connects over TCP to address with Nagle's delay off: kOk with out set,
// kTimeout, kRefused (nothing listening), or another failure.
NetStatus connect_stream(const Address& address, const Deadline& deadline,
                         std::unique_ptr<ByteStream>& out);

// How an attempt to open a session at one address ended. The order is the
// rank of a failure: when every address fails, the loop reports the most
// telling one (an answer from the peer beats a timeout, which beats finding
// nothing), the first of its rank.
enum class AttemptOutcome {
  kNothingThere,  // nothing listening, no such service, a peer that hung up
  kTimedOut,
  kPeerAnswered,  // the peer answered with a refusal of its own
  kOpened,
};

// Tries to open at one address (its port not yet set) within the deadline.
using AddressAttempt = std::function<AttemptOutcome(Address address, const Deadline& deadline)>;

// Resolves host within deadline (numeric_only: a literal, no lookup), then
// calls attempt on each of its addresses in turn until one opens. A name
// that does not resolve is kNothingThere; a lookup that outlives the
// deadline, or a deadline that passes before every address was tried, is
// kTimedOut unless a more telling failure came first.
AttemptOutcome try_each_address(const std::string& host, bool numeric_only,
                                const Deadline& deadline, const AddressAttempt& attempt);

}  // namespace visa::net

#endif
