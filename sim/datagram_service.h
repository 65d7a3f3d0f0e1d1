// What the server's datagram sockets have in common, as sim/connection.h is
// for its streams: each protocol served by datagrams (the portmapper over
// UDP, which also answers the VXI-11 broadcast search, and the mDNS
// responder) answers one datagram at a time behind this interface and
// knows no sockets; the server receives, and sends the answer where the
// protocol says.
#ifndef MORVELT_SIM_DATAGRAM_SERVICE_H
#define MORVELT_SIM_DATAGRAM_SERVICE_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace sim {

struct DatagramAnswer {
  enum class To {
    // The datagram's sender.
    kSender,
    // The multicast group the socket serves, through its LAN interface.
    kGroup,
  };
  To to = To::kSender;
  std::vector<uint8_t> bytes;
};

class DatagramService {
 public:
  virtual ~DatagramService() = default;

  // The answer to one datagram that came from source_port, or nothing
  // (malformed, not for us, or a fault that keeps silent).
  virtual std::optional<DatagramAnswer> answer_datagram(const uint8_t* data, size_t size,
                                                        uint16_t source_port) const = 0;
};

}  // namespace sim

#endif
