// A TCPIP SOCKET link: a raw TCP connection to host:port. The wire has no
// END and no device clear: bytes go out as given, and a read ends on the
// termination character, the count or the timeout (the session's rules).
// A clear can only drop what the instrument has sent so far.
#ifndef MORVELT_VISA_LINKS_SOCKET_SOCKET_LINK_H
#define MORVELT_VISA_LINKS_SOCKET_SOCKET_LINK_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "visa/api/visa_abi.h"
#include "visa/links/link.h"
#include "visa/net/deadline.h"
#include "visa/net/tcp.h"

namespace visa {

// A clear drains the connection until it has stayed silent this long: the
// end of whatever the instrument was still sending, since nothing on the
// wire says where that is.
constexpr std::chrono::milliseconds kSocketClearQuiet{100};

class SocketLink : public Link {
 public:
  // Connects to every address of host in turn at port.
  static ViStatus open(const std::string& host, bool numeric_only, uint16_t port,
                       std::unique_ptr<SocketLink>& out);
  explicit SocketLink(std::unique_ptr<net::ByteStream> stream);

  LinkFraming framing() const override;
  ViStatus send(const uint8_t* data, size_t count, bool end, const IoSettings& settings,
                const Deadline& deadline, size_t& sent) override;
  ViStatus receive(uint8_t* buffer, size_t capacity, const IoSettings& settings,
                   const Deadline& deadline, size_t& received, bool& end) override;
  // Drops what the instrument sent before the line fell quiet, within the
  // session timeout.
  ViStatus clear(const IoSettings& settings) override;
  // A raw socket has no status byte of its own.
  ViStatus read_status_byte(const IoSettings&, uint8_t&) override { return VI_ERROR_NSUP_OPER; }
  ViStatus close() override;
  void interrupt() override { interrupter_->interrupt(); }
  void describe(LinkFacts& facts) const override { facts.tcpip_address = peer_text_; }

 private:
  std::unique_ptr<net::ByteStream> stream_;  // null once the connection is gone
  std::shared_ptr<net::Interrupter> interrupter_;
  std::string peer_text_;  // the address connected to, numeric
};

}  // namespace visa

#endif
