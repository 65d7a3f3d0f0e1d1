// The network layer's sends and receives once their deadline has passed:
// over TCP they still do what the socket allows without waiting, once (a
// zero timeout means "what can be done at once"), and never more; over UDP
// nothing, so that a flood of datagrams cannot hold a caller. The one name
// it resolves without a lookup, and the loop an open makes over a host's
// addresses, with its failures as viOpen reports them.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "visa/links/lan_open.h"
#include "visa/net/deadline.h"
#include "visa/net/net.h"

namespace {

using visa::Deadline;
using visa::net::NetStatus;

// Two connected local sockets of one type, closed at the end.
class SocketPair {
 public:
  explicit SocketPair(int type) {
    if (::socketpair(AF_UNIX, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds_) != 0) {
      fds_[0] = fds_[1] = -1;
    }
  }
  ~SocketPair() {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;

  bool ok() const { return fds_[0] >= 0; }
  visa::net::SocketHandle ours() const { return fds_[0]; }
  // Queues bytes for ours to receive.
  bool queue(size_t count) {
    const std::vector<uint8_t> bytes(count, 0);
    return ::send(fds_[1], bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(count);
  }

 private:
  int fds_[2] = {-1, -1};
};

const Deadline& passed() {
  static const Deadline deadline = Deadline::after(std::chrono::milliseconds(0));
  return deadline;
}

Deadline later() { return Deadline::after(std::chrono::seconds(5)); }

TEST(NetDeadline, APassedDeadlineDoesWhatCanBeDoneAtOnce) {
  uint8_t buffer[64];
  size_t done = 0;

  SocketPair stream(SOCK_STREAM);
  ASSERT_TRUE(stream.ok());
  ASSERT_TRUE(stream.queue(16));
  EXPECT_EQ(visa::net::receive_some(stream.ours(), buffer, sizeof buffer, passed(), done),
            NetStatus::kOk);
  EXPECT_EQ(done, 16u);
  EXPECT_EQ(visa::net::receive_some(stream.ours(), buffer, sizeof buffer, passed(), done),
            NetStatus::kTimeout);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(visa::net::send_all(stream.ours(), buffer, sizeof buffer, passed(), done),
            NetStatus::kOk);
  EXPECT_EQ(done, sizeof buffer);
  // More than the socket takes at once: what fits goes, then the timeout.
  const std::vector<uint8_t> large(16u << 20, 0);
  EXPECT_EQ(visa::net::send_all(stream.ours(), large.data(), large.size(), passed(), done),
            NetStatus::kTimeout);
  EXPECT_GT(done, 0u);
  EXPECT_LT(done, large.size());

  SocketPair datagrams(SOCK_DGRAM);
  ASSERT_TRUE(datagrams.ok());
  ASSERT_TRUE(datagrams.queue(8));
  EXPECT_EQ(visa::net::udp_receive(datagrams.ours(), buffer, sizeof buffer, passed(), done),
            NetStatus::kTimeout);
  EXPECT_EQ(visa::net::udp_receive(datagrams.ours(), buffer, sizeof buffer, later(), done),
            NetStatus::kOk);
  EXPECT_EQ(done, 8u);
}

std::string text_of(const visa::net::Address& address) {
  const auto* sa = reinterpret_cast<const sockaddr*>(address.storage);
  char text[INET6_ADDRSTRLEN] = {};
  const void* raw = sa->sa_family == AF_INET
                        ? static_cast<const void*>(
                              &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr)
                        : static_cast<const void*>(
                              &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
  return ::inet_ntop(sa->sa_family, raw, text, sizeof text) != nullptr ? text : "?";
}

// The resolver's files would give another list here (this machine's hosts
// file has no ::1 line; Debian's default puts ::1 first), and a lookup
// could not beat a deadline that has already passed.
TEST(NetResolve, LocalhostIsBothLoopbacksWithoutALookup) {
  for (const char* host : {"localhost", "LocalHost", "localhost."}) {
    SCOPED_TRACE(host);
    std::vector<visa::net::Address> found;
    ASSERT_EQ(visa::net::resolve(host, false, passed(), found), NetStatus::kOk);
    std::vector<std::string> texts;
    for (const auto& address : found) texts.push_back(text_of(address));
    EXPECT_EQ(texts, (std::vector<std::string>{"127.0.0.1", "::1"}));
  }
}

// localhost has two addresses without a lookup: each attempt's status in
// turn (absent: not tried), and what the open reports.
TEST(OpenAtEachAddress, TriesTheNextAddressAndReportsTheMostTellingFailure) {
  struct Case {
    const char* name;
    std::vector<ViStatus> attempts;
    ViStatus expected;
  };
  const Case cases[] = {
      {"first opens", {VI_SUCCESS}, VI_SUCCESS},
      {"second opens", {VI_ERROR_RSRC_NFOUND, VI_SUCCESS}, VI_SUCCESS},
      {"nothing anywhere", {VI_ERROR_RSRC_NFOUND, VI_ERROR_RSRC_NFOUND}, VI_ERROR_RSRC_NFOUND},
      {"a timeout beats nothing", {VI_ERROR_RSRC_NFOUND, VI_ERROR_TMO}, VI_ERROR_TMO},
      {"whatever its place", {VI_ERROR_TMO, VI_ERROR_RSRC_NFOUND}, VI_ERROR_TMO},
      {"an answer beats a timeout", {VI_ERROR_TMO, VI_ERROR_RSRC_LOCKED}, VI_ERROR_RSRC_LOCKED},
      {"the first answer stays", {VI_ERROR_RSRC_LOCKED, VI_ERROR_IO}, VI_ERROR_RSRC_LOCKED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t tried = 0;
    const ViStatus status = visa::open_at_each_address(
        "localhost", false, later(), [&c, &tried](visa::net::Address, const Deadline&) {
          return tried < c.attempts.size() ? c.attempts[tried++] : VI_ERROR_SYSTEM_ERROR;
        });
    EXPECT_EQ(status, c.expected);
    EXPECT_EQ(tried, c.attempts.size());
  }

  // No address to try: a name that is not one, or a deadline already gone.
  size_t tried = 0;
  const auto count = [&tried](visa::net::Address, const Deadline&) {
    ++tried;
    return VI_SUCCESS;
  };
  EXPECT_EQ(visa::open_at_each_address("not-an-address", true, later(), count),
            VI_ERROR_RSRC_NFOUND);
  EXPECT_EQ(visa::open_at_each_address("localhost", false, passed(), count), VI_ERROR_TMO);
  EXPECT_EQ(tried, 0u);
}

}  // namespace
