// lan-peer MODE: a misbehaving host on the test LAN, for the faults of the
// LAN searches. Run under lan-host; prints "ready" once its socket is bound
// and then serves until SIGTERM.
//
//   broadcast-twice   a portmapper that answers every GETPORT for the VXI-11
//                     core program twice (port kCorePort)
//   mdns-loop         answers every mDNS query with a forged datagram whose
//                     names loop through compression pointers, then with a
//                     correct answer for one _scpi-raw._tcp instance
//   mdns-flood        answers every mDNS query with kFloodDatagrams
//                     datagrams of kInstancesPerDatagram new _scpi-raw._tcp
//                     instances each
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "proto/dns.h"
#include "proto/oncrpc.h"
#include "proto/portmap.h"

namespace {

constexpr uint16_t kCorePort = 1024;
// The address tests start it at (lan-host 192.0.2.20 lan-peer MODE).
constexpr std::array<uint8_t, 4> kPeerAddress = {192, 0, 2, 20};
constexpr int kFloodDatagrams = 2000;
constexpr int kInstancesPerDatagram = 10;
constexpr size_t kBufferSize = 9000;
constexpr int kUsage = 2;

int Bind(uint16_t port, bool multicast) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(port);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return -1;
  if (multicast) {
    ip_mreq membership{};
    std::memcpy(&membership.imr_multiaddr, dns::kMdnsGroup.data(), dns::kMdnsGroup.size());
    // The namespace has no route for the group: name the interface.
    std::memcpy(&membership.imr_interface, kPeerAddress.data(), kPeerAddress.size());
    if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) {
      return -1;
    }
  }
  return fd;
}

dns::Message Answering(const dns::Message& query) {
  dns::Message reply;
  reply.id = query.id;
  reply.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
  reply.questions = query.questions;
  return reply;
}

void AddInstance(dns::Message& reply, const std::string& label, uint16_t port) {
  const dns::Name type = dns::make_name("_scpi-raw._tcp.local");
  dns::Name instance = type;
  instance.insert(instance.begin(), label);
  dns::Record ptr;
  ptr.name = type;
  ptr.type = dns::kTypePtr;
  ptr.ttl = 10;
  ptr.target = instance;
  reply.answers.push_back(ptr);
  dns::Record srv;
  srv.name = instance;
  srv.type = dns::kTypeSrv;
  srv.ttl = 10;
  srv.port = port;
  srv.target = dns::make_name("peer.local");
  reply.additionals.push_back(srv);
}

void AddAddress(dns::Message& reply) {
  dns::Record a;
  a.name = dns::make_name("peer.local");
  a.type = dns::kTypeA;
  a.ttl = 10;
  a.ipv4 = kPeerAddress;
  reply.additionals.push_back(a);
}

// A response whose one answer's name is "a" followed by a pointer back to
// that "a": a name that never ends.
std::vector<uint8_t> LoopingResponse(uint16_t id) {
  std::vector<uint8_t> bytes = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x84, 0,
                                0, 0, 0, 1, 0, 0, 0, 0, 1, 'a', 0xC0, 12};
  const uint8_t rest[] = {0, dns::kTypeA, 0, dns::kClassIn, 0, 0, 0, 10, 0, 4, 192, 0, 2, 66};
  bytes.insert(bytes.end(), std::begin(rest), std::end(rest));
  return bytes;
}

void Send(int fd, const std::vector<uint8_t>& bytes, const sockaddr_in& to) {
  ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc == 2 ? argv[1] : "";
  const bool portmapper = mode == "broadcast-twice";
  if (!portmapper && mode != "mdns-loop" && mode != "mdns-flood") {
    std::fprintf(stderr, "usage: lan-peer broadcast-twice|mdns-loop|mdns-flood\n");
    return kUsage;
  }
  signal(SIGPIPE, SIG_IGN);
  const int fd = Bind(portmapper ? portmap::kPort : dns::kMdnsPort, !portmapper);
  if (fd < 0) {
    std::perror("lan-peer: bind");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);

  std::vector<uint8_t> buffer(kBufferSize);
  int flood_round = 0;
  for (;;) {
    sockaddr_in from{};
    socklen_t from_length = sizeof from;
    const ssize_t got = ::recvfrom(fd, buffer.data(), buffer.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &from_length);
    if (got < 0) continue;
    if (portmapper) {
      oncrpc::Call call;
      if (oncrpc::decode_call(buffer.data(), static_cast<size_t>(got), call) !=
          oncrpc::DecodeStatus::kOk) {
        continue;
      }
      const std::vector<uint8_t> reply =
          oncrpc::encode_success_reply(call.header.xid, portmap::encode_getport_result(kCorePort));
      Send(fd, reply, from);
      Send(fd, reply, from);
      continue;
    }
    dns::Message query;
    if (dns::decode_message(buffer.data(), static_cast<size_t>(got), query) !=
            dns::DecodeStatus::kOk ||
        (query.flags & dns::kFlagResponse) != 0 || ntohs(from.sin_port) == dns::kMdnsPort) {
      continue;
    }
    if (mode == "mdns-loop") {
      Send(fd, LoopingResponse(query.id), from);
      dns::Message reply = Answering(query);
      AddInstance(reply, "Forged", 5025);
      AddAddress(reply);
      Send(fd, dns::encode_message(reply), from);
      continue;
    }
    ++flood_round;
    for (int d = 0; d < kFloodDatagrams; ++d) {
      dns::Message reply = Answering(query);
      for (int i = 0; i < kInstancesPerDatagram; ++i) {
        const int n = d * kInstancesPerDatagram + i;
        AddInstance(reply, "Flood " + std::to_string(flood_round) + "." + std::to_string(n),
                    static_cast<uint16_t>(1 + n % 60000));
      }
      AddAddress(reply);
      Send(fd, dns::encode_message(reply), from);
    }
  }
}
