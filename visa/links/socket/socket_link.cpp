#include "visa/links/socket/socket_link.h"

#include "visa/links/lan_open.h"
#include "visa/links/transports.h"

namespace visa {

namespace {

// A receive that stops early costs a call; a clear drains in pieces this big.
constexpr size_t kDrainChunk = 64 * 1024;

ViStatus status_of_transfer(net::NetStatus status) {
  switch (status) {
    case net::NetStatus::kOk:
      return VI_SUCCESS;
    case net::NetStatus::kTimeout:
      return VI_ERROR_TMO;
    case net::NetStatus::kClosed:
    case net::NetStatus::kRefused:
      return VI_ERROR_CONN_LOST;
    case net::NetStatus::kError:
      break;
  }
  return VI_ERROR_IO;
}

}  // namespace

ViStatus SocketLink::open(const std::string& host, bool numeric_only, uint16_t port,
                          std::unique_ptr<SocketLink>& out) {
  const Deadline deadline = Deadline::after(kOpenDeadline);
  return open_at_each_address(
      host, numeric_only, deadline, [port, &out](net::Address address, const Deadline& until) {
        net::set_port(address, port);
        std::unique_ptr<net::ByteStream> stream;
        const ViStatus status = status_of_connect(net::connect_stream(address, until, stream));
        if (status == VI_SUCCESS) {
          out.reset(new SocketLink(std::move(stream)));
          out->peer_text_ = net::address_text(address);
        }
        return status;
      });
}

SocketLink::SocketLink(std::unique_ptr<net::ByteStream> stream)
    : stream_(std::move(stream)), interrupter_(std::make_shared<net::Interrupter>()) {
  stream_->interrupt_with(interrupter_);
}

LinkFraming SocketLink::framing() const {
  return {kSocketTransport.marks_end, kSocketTransport.io_margin};
}

ViStatus SocketLink::send(const uint8_t* data, size_t count, bool, const IoSettings&,
                          const Deadline& deadline, size_t& sent) {
  sent = 0;
  if (!stream_) return VI_ERROR_CONN_LOST;
  if (count == 0) return VI_SUCCESS;
  const ViStatus status = status_of_transfer(stream_->send(data, count, deadline, sent));
  if (status == VI_ERROR_CONN_LOST) stream_.reset();
  return status;
}

ViStatus SocketLink::receive(uint8_t* buffer, size_t capacity, const IoSettings&,
                             const Deadline& deadline, size_t& received, bool& end) {
  received = 0;
  end = false;
  if (!stream_) return VI_ERROR_CONN_LOST;
  const ViStatus status =
      status_of_transfer(stream_->receive(buffer, capacity, deadline, received));
  if (status == VI_ERROR_CONN_LOST) stream_.reset();
  return status;
}

ViStatus SocketLink::clear(const IoSettings& settings) {
  if (!stream_) return VI_ERROR_CONN_LOST;
  // However short the session timeout, a silent instrument gets its quiet
  // spell in full; one that never stops talking fails the clear.
  const Deadline limit = io_deadline(settings.timeout_ms).later_by(2 * kSocketClearQuiet);
  uint8_t scratch[kDrainChunk];
  for (;;) {
    const Deadline quiet = Deadline::earliest(Deadline::after(kSocketClearQuiet), limit);
    size_t got = 0;
    const net::NetStatus status = stream_->receive(scratch, sizeof scratch, quiet, got);
    if (status == net::NetStatus::kTimeout) return limit.expired() ? VI_ERROR_TMO : VI_SUCCESS;
    if (status != net::NetStatus::kOk) {
      stream_.reset();
      return status_of_transfer(status);
    }
  }
}

ViStatus SocketLink::close() {
  stream_.reset();
  return VI_SUCCESS;
}

}  // namespace visa
