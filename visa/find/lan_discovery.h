// What the two LAN searches send and how their answers become resources,
// without sockets or clocks (the sending and waiting is in lan_search).
//
// VXI-11 broadcast (the LXI discovery of VXI-11 instruments): one portmapper
// GETPORT call for the VXI-11 core program over UDP, sent to every
// broadcast address; every host whose portmapper answers with a port has a
// VXI-11 instrument, TCPIP0::address::inst0::INSTR.
//
// mDNS and DNS-SD: one-shot queries (RFC 6762 section 5.1) for the LXI
// service types; responders answer them by unicast (section 6.7). Each
// service instance, once its SRV record and the address of the SRV target
// are known, is one resource:
//   _vxi-11._tcp     TCPIP0::address::inst0::INSTR
//   _hislip._tcp     TCPIP0::address::SUB::INSTR (SUB from the TXT key
//                    SubAddress when it names a HiSLIP sub-address, else
//                    hislip0; ",port" added when the port is not 4880)
//   _scpi-raw._tcp   TCPIP0::address::port::SOCKET
//   _lxi._tcp        no resource of its own (it is the instrument's web
//                    page); its TXT record names the manufacturer and model
//                    of the resources at that address
#ifndef MORVELT_VISA_FIND_LAN_DISCOVERY_H
#define MORVELT_VISA_FIND_LAN_DISCOVERY_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "proto/dns.h"
#include "visa/find/found_resource.h"
#include "visa/net/net.h"

namespace visa::find {

// --- VXI-11 broadcast -----------------------------------------------------

std::vector<uint8_t> vxi11_broadcast_call(uint32_t xid);
// The core channel's port from a datagram answering call xid; false when
// the datagram is not such an answer or the program is not registered.
bool vxi11_broadcast_port(const uint8_t* data, size_t size, uint32_t xid, uint16_t& port);
FoundResource vxi11_resource(const net::Ipv4& host);

// --- mDNS / DNS-SD ----------------------------------------------------------

// The service types searched for, as DNS names.
extern const char* const kLxiServiceTypes[];

class MdnsBrowse {
 public:
  // What one search keeps at most, whatever the LAN sends: a flood of
  // answers fills these and is then ignored.
  static constexpr size_t kMaxInstances = 256;
  static constexpr size_t kMaxHosts = 256;

  // The query to send now: the PTR questions for every service type, and
  // SRV, TXT and A questions for what earlier answers left open.
  std::vector<uint8_t> query() const;

  // One datagram from the LAN; anything that is not a well-formed response
  // is ignored. Records are taken from the answer and additional sections.
  void take(const uint8_t* data, size_t size);

  // Every complete instance as a resource, and the identity an _lxi._tcp
  // record gives for an address.
  std::vector<FoundResource> resources() const;

 private:
  struct Instance {
    size_t service = 0;  // index into kLxiServiceTypes
    bool has_srv = false;
    uint16_t port = 0;
    dns::Name target;
    bool has_txt = false;
    std::vector<std::string> txt;
  };

  void take_record(const dns::Record& record);
  const net::Ipv4* address_of(const dns::Name& host) const;

  // By instance name, case folded.
  std::map<std::string, std::pair<dns::Name, Instance>> instances_;
  // By host name, case folded.
  std::map<std::string, std::pair<dns::Name, net::Ipv4>> hosts_;
};

}  // namespace visa::find

#endif
