// The few socket calls the library makes, behind small platform-neutral
// functions. net_posix.cpp implements them with BSD sockets, net_win32.cpp
// with Winsock; net_lookup.cpp holds the name lookup both share. Every
// socket is non-blocking and every call is bounded by a Deadline. Once it
// has passed, a TCP send or receive still does what the socket allows
// without waiting (one pass: a zero timeout means "what can be done at
// once"), then reports kTimeout; a caller that loops over them checks the
// deadline itself, so a peer that never stops sending cannot hold it. A UDP
// receive after the deadline reports kTimeout at once, whatever is waiting.
#ifndef MORVELT_VISA_NET_H
#define MORVELT_VISA_NET_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "visa/net/deadline.h"

namespace visa::net {

using SocketHandle = intptr_t;
constexpr SocketHandle kNoSocket = -1;

enum class NetStatus {
  kOk,
  kTimeout,
  kRefused,  // nothing listening: try the next address or transport at once
  kClosed,   // the peer closed the connection
  kError,
};

// An IPv4 or IPv6 address with a port, stored opaquely so that this header
// needs no platform headers.
struct Address {
  uint8_t storage[128] = {};
  uint32_t length = 0;
};

// Resolves host (an address literal or a name) into every address it has,
// in the resolver's order. numeric_only refuses names (no lookup at all).
// "localhost" is 127.0.0.1 then ::1, without a lookup.
// A name lookup that outlives the deadline is abandoned: kTimeout.
NetStatus resolve(const std::string& host, bool numeric_only, const Deadline& deadline,
                  std::vector<Address>& out);
void set_port(Address& address, uint16_t port);
uint16_t port_of(const Address& address);

// TCP: connects with Nagle's delay off.
NetStatus tcp_connect(const Address& address, const Deadline& deadline, SocketHandle& out);
// Sends the whole buffer; sent tells how much went out when it fails part way.
NetStatus send_all(SocketHandle socket, const uint8_t* data, size_t size, const Deadline& deadline,
                   size_t& sent);
// Receives what is available (at least one byte) into buffer.
NetStatus receive_some(SocketHandle socket, uint8_t* buffer, size_t capacity,
                       const Deadline& deadline, size_t& received);

// UDP: a socket connected to one peer, so that an ICMP refusal is reported
// as kRefused by the next receive.
NetStatus udp_connect(const Address& address, SocketHandle& out);
NetStatus udp_send(SocketHandle socket, const uint8_t* data, size_t size);
NetStatus udp_receive(SocketHandle socket, uint8_t* buffer, size_t capacity,
                      const Deadline& deadline, size_t& received);

void close_socket(SocketHandle socket);
// Shuts a connection down both ways without closing the socket: a wait on
// it in another thread ends at once, and every later send or receive fails.
void shutdown_socket(SocketHandle socket);

// An address without its port, as numeric text ("127.0.0.1", "::1").
std::string address_text(const Address& address);

// --- Serving: a listener for calls the device makes back to us -----------

// The local and the remote address of a connected (or bound) socket.
NetStatus local_address(SocketHandle socket, Address& out);
NetStatus peer_address(SocketHandle socket, Address& out);
// Whether two addresses name the same host, whatever their ports.
bool same_host(const Address& a, const Address& b);
// A listening TCP socket on address (its port, or any free one for 0),
// taking at most `backlog` connections not yet accepted.
NetStatus tcp_listen(const Address& address, int backlog, SocketHandle& out);
// A connection waiting on a listener, with Nagle's delay off: kOk with out
// and peer set, kTimeout when none waits (it never waits itself).
NetStatus accept_connection(SocketHandle listener, SocketHandle& out, Address& peer);
// Waits until one of the sockets has input (a waiting connection, on a
// listener), its peer closed, or the deadline passed (kTimeout); ready
// tells which, in the order given.
NetStatus wait_readable(const std::vector<SocketHandle>& sockets, const Deadline& deadline,
                        std::vector<bool>& ready);

// --- Searching the LAN: IPv4 datagrams to many hosts ----------------------

using Ipv4 = std::array<uint8_t, 4>;

Address ipv4_address(const Ipv4& ip, uint16_t port);
// False for an address that is not IPv4.
bool ipv4_of(const Address& address, Ipv4& ip);
// Dotted decimal: "192.0.2.10".
std::string ipv4_text(const Ipv4& ip);

// An IPv4 interface that is up: its address, and its broadcast address
// when it has one (worked out from the netmask).
struct LocalInterface {
  Ipv4 address{};
  bool has_broadcast = false;
  Ipv4 broadcast{};
  bool multicast = false;
  bool loopback = false;
};
NetStatus local_ipv4_interfaces(std::vector<LocalInterface>& out);

// An unconnected UDP socket on an ephemeral port of every IPv4 address,
// allowed to send to broadcast addresses.
NetStatus udp_open_unbound(SocketHandle& out);
// Multicast datagrams sent from now on leave through the interface with
// this address, with this TTL.
NetStatus udp_multicast_via(SocketHandle socket, const Ipv4& interface_address, uint8_t ttl);
NetStatus udp_send_to(SocketHandle socket, const uint8_t* data, size_t size, const Address& to);
// Receives one datagram and who sent it.
NetStatus udp_receive_from(SocketHandle socket, uint8_t* buffer, size_t capacity,
                           const Deadline& deadline, size_t& received, Address& from);

}  // namespace visa::net

#endif
