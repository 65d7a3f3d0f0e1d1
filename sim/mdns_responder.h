// The simulated instrument's multicast DNS responder (RFC 6762) for the
// DNS-SD services it offers (RFC 6763): one instance of each service type
// (_vxi-11._tcp, _hislip._tcp, ...), its SRV and TXT records (the TXT
// record tells the identity: Manufacturer, Model, SerialNumber,
// FirmwareVersion), and the A record of its host name. One datagram in, the
// answer out; no sockets, no clock: the server's mDNS socket hands it
// datagrams as a DatagramService.
//
// A query from a port other than 5353 is a one-shot (legacy unicast) query:
// the answer goes back to its sender by unicast, with the query's id and
// questions and TTLs of at most 10 s (section 6.7). A query from port 5353
// is answered by multicast, or by unicast when a question asks for it (the
// QU bit, section 5.4). Known answers are not suppressed.
#ifndef MORVELT_SIM_MDNS_RESPONDER_H
#define MORVELT_SIM_MDNS_RESPONDER_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/datagram_service.h"

namespace sim {

struct MdnsService {
  std::string type;  // "_hislip._tcp"
  uint16_t port = 0;
  // Added to the identity's strings in its TXT record ("SubAddress=...").
  std::vector<std::string> extra_txt;
};

struct MdnsConfig {
  // The *IDN? reply: manufacturer, model, serial number, firmware.
  std::string identity;
  std::array<uint8_t, 4> address{};
  std::vector<MdnsService> services;
};

struct MdnsReply {
  // True: to the sender of the query; false: to the mDNS group.
  bool unicast = false;
  std::vector<uint8_t> bytes;
};

class MdnsResponder final : public DatagramService {
 public:
  explicit MdnsResponder(MdnsConfig config);

  // The answer to one datagram that came from source_port, or nothing
  // when it asks nothing of ours (or is no query).
  std::optional<MdnsReply> answer(const uint8_t* data, size_t size, uint16_t source_port) const;
  // The same, as the server's datagram sockets take it.
  std::optional<DatagramAnswer> answer_datagram(const uint8_t* data, size_t size,
                                                uint16_t source_port) const override;

  // The names it answers for, for tests and messages.
  const std::string& instance_label() const { return instance_label_; }
  const std::string& host_label() const { return host_label_; }

 private:
  MdnsConfig config_;
  std::string instance_label_;
  std::string host_label_;
  std::vector<std::string> identity_txt_;
};

}  // namespace sim

#endif
