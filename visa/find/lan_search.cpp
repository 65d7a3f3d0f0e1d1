#include "visa/find/lan_search.h"

#include <set>

#include "proto/dns.h"
#include "proto/portmap.h"
#include "visa/find/lan_discovery.h"
#include "visa/net/deadline.h"
#include "visa/net/net.h"
#include "visa/rpc/rpc_client.h"

namespace visa::find {

namespace {

// Queries go out at the start and once more after this share of the
// bound, for hosts that missed the first one.
constexpr int kResendDivisor = 3;
// RFC 6762 section 11: multicast DNS packets are sent with TTL 255.
constexpr uint8_t kMdnsTtl = 255;
// A portmapper reply is far shorter; anything longer is not one.
constexpr size_t kMaxBroadcastReply = 1024;

// The sends of one search, and the loop that collects answers between them.
class Search {
 public:
  explicit Search(std::chrono::milliseconds bound)
      : deadline_(Deadline::after(bound)), resend_(Deadline::after(bound / kResendDivisor)) {}

  bool open() {
    if (net::udp_open_unbound(socket_) != net::NetStatus::kOk) return false;
    return net::local_ipv4_interfaces(interfaces_) == net::NetStatus::kOk;
  }
  ~Search() { net::close_socket(socket_); }
  Search(const Search&) = delete;
  Search& operator=(const Search&) = delete;

  const std::vector<net::LocalInterface>& interfaces() const { return interfaces_; }
  net::SocketHandle socket() const { return socket_; }

  // Calls send() now and once more later; take(data, size, from) for each
  // datagram that arrives until the deadline.
  template <typename Send, typename Take>
  void run(Send send, Take take, size_t capacity) {
    std::vector<uint8_t> buffer(capacity);
    send();
    bool resent = false;
    while (!deadline_.expired()) {
      const Deadline wait = resent ? deadline_ : Deadline::earliest(deadline_, resend_);
      size_t received = 0;
      net::Address from;
      const net::NetStatus status =
          net::udp_receive_from(socket_, buffer.data(), buffer.size(), wait, received, from);
      if (status == net::NetStatus::kOk) {
        take(buffer.data(), received, from);
      } else if (status != net::NetStatus::kTimeout) {
        return;
      }
      if (!resent && resend_.expired()) {
        send();
        resent = true;
      }
    }
  }

 private:
  Deadline deadline_;
  Deadline resend_;
  net::SocketHandle socket_ = net::kNoSocket;
  std::vector<net::LocalInterface> interfaces_;
};

}  // namespace

std::vector<FoundResource> search_vxi11_broadcast(std::chrono::milliseconds bound) {
  Search search(bound);
  if (!search.open()) return {};
  const uint32_t xid = fresh_xid();
  const std::vector<uint8_t> call = vxi11_broadcast_call(xid);
  std::set<net::Ipv4> hosts;
  const auto send = [&] {
    for (const net::LocalInterface& local : search.interfaces()) {
      if (!local.has_broadcast || local.loopback) continue;
      net::udp_send_to(search.socket(), call.data(), call.size(),
                       net::ipv4_address(local.broadcast, portmap::kPort));
    }
  };
  const auto take = [&](const uint8_t* data, size_t size, const net::Address& from) {
    net::Ipv4 host;
    uint16_t port = 0;
    // One answer per host counts, however many it sends.
    if (net::ipv4_of(from, host) && vxi11_broadcast_port(data, size, xid, port)) {
      hosts.insert(host);
    }
  };
  search.run(send, take, kMaxBroadcastReply);
  std::vector<FoundResource> found;
  for (const net::Ipv4& host : hosts) found.push_back(vxi11_resource(host));
  return found;
}

std::vector<FoundResource> search_mdns(std::chrono::milliseconds bound) {
  Search search(bound);
  if (!search.open()) return {};
  MdnsBrowse browse;
  const net::Address group = net::ipv4_address(dns::kMdnsGroup, dns::kMdnsPort);
  const auto send = [&] {
    const std::vector<uint8_t> query = browse.query();
    for (const net::LocalInterface& local : search.interfaces()) {
      if (!local.multicast || local.loopback) continue;
      if (net::udp_multicast_via(search.socket(), local.address, kMdnsTtl) != net::NetStatus::kOk) {
        continue;
      }
      net::udp_send_to(search.socket(), query.data(), query.size(), group);
    }
  };
  const auto take = [&](const uint8_t* data, size_t size, const net::Address&) {
    browse.take(data, size);
  };
  search.run(send, take, dns::kMaxMessageSize);
  return browse.resources();
}

}  // namespace visa::find
