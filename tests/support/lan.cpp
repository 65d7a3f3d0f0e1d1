#include "lan.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/veth.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace testproc {

namespace {

constexpr char kHostInterface[] = "eth0";
// The bridge's end of a host's veth pair: this and the host's last octet.
constexpr char kBridgePortPrefix[] = "lanh";
constexpr uint32_t kLanNetwork = 0xC0000200;  // 192.0.2.0
constexpr uint32_t kHostMask = 0xFF;
constexpr size_t kNetlinkBuffer = 4096;

std::string Failure(const std::string& step) { return step + ": " + std::strerror(errno); }

// One rtnetlink request: a header, a fixed part, then attributes (some of
// them nested).
class Request {
 public:
  Request(uint16_t type, uint16_t flags, const void* fixed, size_t fixed_size) {
    Append(nullptr, NLMSG_HDRLEN);
    Header().nlmsg_type = type;
    Header().nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | NLM_F_ACK | flags);
    Append(fixed, fixed_size);
  }

  void Attribute(uint16_t type, const void* data, size_t size) {
    rtattr attribute{};
    attribute.rta_type = type;
    attribute.rta_len = static_cast<uint16_t>(RTA_LENGTH(size));
    Append(&attribute, sizeof attribute);
    Append(data, size);
  }
  void Text(uint16_t type, const std::string& text) { Attribute(type, text.c_str(), text.size() + 1); }
  void U32(uint16_t type, uint32_t value) { Attribute(type, &value, sizeof value); }

  // Opens a nested attribute; Close(at) sets its length once its content
  // is in.
  size_t Open(uint16_t type) {
    const size_t at = bytes_.size();
    Attribute(type, nullptr, 0);
    return at;
  }
  void Close(size_t at) {
    rtattr attribute{};
    std::memcpy(&attribute, bytes_.data() + at, sizeof attribute);
    attribute.rta_len = static_cast<uint16_t>(bytes_.size() - at);
    std::memcpy(bytes_.data() + at, &attribute, sizeof attribute);
  }
  void Raw(const void* data, size_t size) { Append(data, size); }

  // Sends the request and waits for its acknowledgement: 0, or the errno
  // the kernel answered with.
  int Send(int netlink) {
    Header().nlmsg_len = static_cast<uint32_t>(bytes_.size());
    Header().nlmsg_seq = ++sequence_;
    if (::send(netlink, bytes_.data(), bytes_.size(), 0) < 0) return errno;
    char answer[kNetlinkBuffer];
    for (;;) {
      ssize_t got = ::recv(netlink, answer, sizeof answer, 0);
      if (got < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      for (auto* header = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(header, got);
           header = NLMSG_NEXT(header, got)) {
        if (header->nlmsg_type != NLMSG_ERROR || header->nlmsg_seq != sequence_) continue;
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
        return -error->error;
      }
    }
  }

 private:
  nlmsghdr& Header() { return *reinterpret_cast<nlmsghdr*>(bytes_.data()); }
  void Append(const void* data, size_t size) {
    const size_t start = bytes_.size();
    bytes_.resize(start + NLMSG_ALIGN(size), 0);
    if (data != nullptr) std::memcpy(bytes_.data() + start, data, size);
  }

  std::vector<uint8_t> bytes_;
  static inline uint32_t sequence_ = 0;
};

int OpenNetlink() { return ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE); }

bool SetAddress(int control, const char* interface, unsigned long request, uint32_t address) {
  ifreq entry{};
  std::strncpy(entry.ifr_name, interface, IFNAMSIZ - 1);
  sockaddr_in value{};
  value.sin_family = AF_INET;
  value.sin_addr.s_addr = htonl(address);
  std::memcpy(&entry.ifr_addr, &value, sizeof value);
  return ::ioctl(control, request, &entry) == 0;
}

bool BringUp(int control, const char* interface) {
  ifreq entry{};
  std::strncpy(entry.ifr_name, interface, IFNAMSIZ - 1);
  if (::ioctl(control, SIOCGIFFLAGS, &entry) != 0) return false;
  entry.ifr_flags = static_cast<short>(entry.ifr_flags | IFF_UP);
  return ::ioctl(control, SIOCSIFFLAGS, &entry) == 0;
}

// The interface with the address on the LAN, up.
std::string Configure(const char* interface, uint32_t address) {
  const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (control < 0) return Failure("socket");
  const uint32_t mask = ~((1u << (32 - kLanPrefixLength)) - 1);
  std::string result;
  if (!SetAddress(control, interface, SIOCSIFADDR, address) ||
      !SetAddress(control, interface, SIOCSIFNETMASK, mask) ||
      !SetAddress(control, interface, SIOCSIFBRDADDR, address | ~mask)) {
    result = Failure(std::string("address of ") + interface);
  } else if (!BringUp(control, interface) || !BringUp(control, "lo")) {
    result = Failure(std::string("bringing up ") + interface);
  }
  ::close(control);
  return result;
}

bool ParseLanAddress(const std::string& text, uint32_t& address) {
  in_addr parsed{};
  if (::inet_pton(AF_INET, text.c_str(), &parsed) != 1) return false;
  address = ntohl(parsed.s_addr);
  const uint32_t host = address & kHostMask;
  in_addr searcher{};
  ::inet_pton(AF_INET, kLanSearcherAddress, &searcher);
  return (address & ~kHostMask) == kLanNetwork && host != 0 && host != kHostMask &&
         address != ntohl(searcher.s_addr);
}

}  // namespace

std::string MakeLan() {
  if (::if_nametoindex(kLanBridge) != 0) return "";
  const int netlink = OpenNetlink();
  if (netlink < 0) return Failure("netlink");
  ifinfomsg link{};
  Request create(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL, &link, sizeof link);
  create.Text(IFLA_IFNAME, kLanBridge);
  const size_t info = create.Open(IFLA_LINKINFO);
  create.Text(IFLA_INFO_KIND, "bridge");
  create.Close(info);
  const int error = create.Send(netlink);
  ::close(netlink);
  if (error != 0 && error != EEXIST) {
    errno = error;
    return Failure("creating the bridge");
  }
  in_addr searcher{};
  ::inet_pton(AF_INET, kLanSearcherAddress, &searcher);
  return Configure(kLanBridge, ntohl(searcher.s_addr));
}

std::string JoinLanAsHost(const std::string& address_text) {
  uint32_t address = 0;
  if (!ParseLanAddress(address_text, address)) {
    return "'" + address_text + "' is no host address of the LAN 192.0.2.0/24";
  }
  const unsigned bridge = ::if_nametoindex(kLanBridge);
  if (bridge == 0) return "no LAN here (no bridge " + std::string(kLanBridge) + ")";
  const std::string port = kBridgePortPrefix + std::to_string(address & kHostMask);

  // Both kept from the LAN's namespace: a netlink socket stays in the
  // namespace it was opened in.
  const int lan_namespace = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  const int lan_netlink = OpenNetlink();
  if (lan_namespace < 0 || lan_netlink < 0) return Failure("the LAN's namespace");
  std::string result;
  if (::unshare(CLONE_NEWNET) != 0) {
    result = Failure("unshare");
  } else {
    const int netlink = OpenNetlink();
    ifinfomsg link{};
    Request pair(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL, &link, sizeof link);
    pair.Text(IFLA_IFNAME, kHostInterface);
    const size_t info = pair.Open(IFLA_LINKINFO);
    pair.Text(IFLA_INFO_KIND, "veth");
    const size_t data = pair.Open(IFLA_INFO_DATA);
    const size_t peer = pair.Open(VETH_INFO_PEER);
    ifinfomsg peer_link{};
    pair.Raw(&peer_link, sizeof peer_link);
    pair.Text(IFLA_IFNAME, port);
    pair.U32(IFLA_NET_NS_FD, static_cast<uint32_t>(lan_namespace));
    pair.Close(peer);
    pair.Close(data);
    pair.Close(info);
    int error = netlink < 0 ? errno : pair.Send(netlink);
    if (error == 0) {
      // The LAN's end: on the bridge, up.
      ifinfomsg attach{};
      attach.ifi_flags = IFF_UP;
      attach.ifi_change = IFF_UP;
      Request join(RTM_NEWLINK, 0, &attach, sizeof attach);
      join.Text(IFLA_IFNAME, port);
      join.U32(IFLA_MASTER, bridge);
      error = join.Send(lan_netlink);
    }
    if (netlink >= 0) ::close(netlink);
    if (error != 0) {
      errno = error;
      result = Failure("veth pair to the LAN");
    } else {
      result = Configure(kHostInterface, address);
    }
  }
  ::close(lan_netlink);
  ::close(lan_namespace);
  return result;
}

}  // namespace testproc
