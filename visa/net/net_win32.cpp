// Winsock 2 implementation of visa/net.h.
#include "visa/net/net.h"
#include "visa/net/net_lookup.h"

// winsock2.h must come before windows.h, which would bring in the old
// Winsock 1 declarations.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

namespace visa::net {

namespace {

// Sockets are not inherited by processes the host application starts.
constexpr DWORD kNoHandleInherit = 0x80;  // WSA_FLAG_NO_HANDLE_INHERIT

// Windows answers a refused connect (an RST) by sending its SYN again, twice,
// so a closed port is reported only after about two seconds. On loopback no
// packet is ever lost, so the retransmissions are turned off there and
// "nothing listening" is known at once. mstcpip.h's declarations, which
// this compiler's headers lack.
constexpr DWORD kTcpInitialRtoControl = 0x98000011;  // SIO_TCP_INITIAL_RTO
struct TcpInitialRtoParameters {
  USHORT round_trip_time;
  UCHAR max_syn_retransmissions;
};
constexpr USHORT kUnspecifiedRoundTripTime = 0xFFFF;
constexpr UCHAR kNoSynRetransmissions = 0xFE;

// Winsock must be started once per process before any other call. It is
// never stopped: the library cannot know when its last user is done, and
// the system releases Winsock with the process.
bool winsock_started() {
  static std::once_flag once;
  static bool started = false;
  std::call_once(once, [] {
    WSADATA data;
    started = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  });
  return started;
}

SOCKET socket_of(SocketHandle socket) { return static_cast<SOCKET>(socket); }

bool is_loopback(const Address& address) {
  const auto* sa = reinterpret_cast<const sockaddr*>(address.storage);
  if (sa->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(sa);
    return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  }
  if (sa->sa_family == AF_INET6) {
    static const in6_addr kLoopback6 = IN6ADDR_LOOPBACK_INIT;
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(sa);
    return std::memcmp(&v6->sin6_addr, &kLoopback6, sizeof kLoopback6) == 0;
  }
  return false;
}

SOCKET open_socket(const Address& address, int type, int protocol) {
  if (!winsock_started()) return INVALID_SOCKET;
  const auto* sa = reinterpret_cast<const sockaddr*>(address.storage);
  SOCKET s = ::WSASocketW(sa->sa_family, type, protocol, nullptr, 0, kNoHandleInherit);
  // Systems before Windows 7 SP1 refuse the flag.
  if (s == INVALID_SOCKET && ::WSAGetLastError() == WSAEINVAL) {
    s = ::WSASocketW(sa->sa_family, type, protocol, nullptr, 0, 0);
    if (s != INVALID_SOCKET) ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  }
  if (s == INVALID_SOCKET) return INVALID_SOCKET;
  u_long non_blocking = 1;
  if (::ioctlsocket(s, FIONBIO, &non_blocking) != 0) {
    ::closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

enum class Readiness { kRead, kWrite };

// Waits until s is ready. kOk when ready or in error (which the following
// call then reports), kTimeout when the deadline passed. select() rather
// than WSAPoll(): WSAPoll on many Windows versions never reports a failed
// non-blocking connect, which would turn every refusal into a timeout.
NetStatus wait_for(SOCKET s, Readiness readiness, const Deadline& deadline) {
  for (;;) {
    fd_set wanted;
    fd_set failed;
    FD_ZERO(&wanted);
    FD_ZERO(&failed);
    FD_SET(s, &wanted);
    FD_SET(s, &failed);
    const bool writing = readiness == Readiness::kWrite;
    const int wait_ms = deadline.wait_ms();
    timeval limit{};
    limit.tv_sec = wait_ms / 1000;
    limit.tv_usec = (wait_ms % 1000) * 1000;
    // A failed connect shows in the exception set, not in the write set.
    const int ready = ::select(0, writing ? nullptr : &wanted, writing ? &wanted : nullptr,
                               writing ? &failed : nullptr, wait_ms < 0 ? nullptr : &limit);
    if (ready > 0) return NetStatus::kOk;
    if (ready == 0) {
      if (deadline.expired()) return NetStatus::kTimeout;
      continue;
    }
    if (::WSAGetLastError() != WSAEINTR) return NetStatus::kError;
  }
}

NetStatus status_of_error(int error) {
  switch (error) {
    case WSAECONNREFUSED:
      return NetStatus::kRefused;
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAENETRESET:
    case WSAENOTCONN:
    case WSAESHUTDOWN:
      return NetStatus::kClosed;
    case WSAETIMEDOUT:
      return NetStatus::kTimeout;
    default:
      return NetStatus::kError;
  }
}

// On a connected UDP socket Windows reports the peer's ICMP "port
// unreachable" as a reset of the connection.
NetStatus status_of_udp_error(int error) {
  return error == WSAECONNRESET ? NetStatus::kRefused : status_of_error(error);
}

// Winsock counts lengths in int.
int length_of(size_t size) { return size > INT_MAX ? INT_MAX : static_cast<int>(size); }

struct LookupThreadStart {
  std::shared_ptr<NameLookup> lookup;
  // A reference on this DLL, held by the thread: a lookup that outlives its
  // caller must not find its code unloaded under it.
  HMODULE self = nullptr;
};

DWORD WINAPI run_name_lookup(void* argument) {
  HMODULE self = nullptr;
  {
    std::unique_ptr<LookupThreadStart> start(static_cast<LookupThreadStart*>(argument));
    self = start->self;
    run_lookup(*start->lookup);
  }
  if (self != nullptr) ::FreeLibraryAndExitThread(self, 0);
  return 0;
}

HMODULE reference_this_module() {
  HMODULE self = nullptr;
  if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<LPCWSTR>(&run_name_lookup), &self)) {
    return nullptr;
  }
  return self;
}

}  // namespace

bool sockets_ready() { return winsock_started(); }

bool start_lookup_thread(const std::shared_ptr<NameLookup>& lookup) {
  auto* start = new (std::nothrow) LookupThreadStart{lookup, nullptr};
  if (start == nullptr) return false;
  start->self = reference_this_module();
  HANDLE thread = ::CreateThread(nullptr, 0, run_name_lookup, start, 0, nullptr);
  if (thread == nullptr) {
    if (start->self != nullptr) ::FreeLibrary(start->self);
    delete start;
    return false;
  }
  ::CloseHandle(thread);
  return true;
}

NetStatus tcp_connect(const Address& address, const Deadline& deadline, SocketHandle& out) {
  out = kNoSocket;
  const SOCKET s = open_socket(address, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return NetStatus::kError;
  const BOOL on = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  if (is_loopback(address)) {
    // Older systems refuse the control and keep their usual timing.
    TcpInitialRtoParameters rto{kUnspecifiedRoundTripTime, kNoSynRetransmissions};
    DWORD returned = 0;
    ::WSAIoctl(s, kTcpInitialRtoControl, &rto, sizeof rto, nullptr, 0, &returned, nullptr,
               nullptr);
  }
  const auto* sa = reinterpret_cast<const sockaddr*>(address.storage);
  if (::connect(s, sa, static_cast<int>(address.length)) != 0) {
    const int error = ::WSAGetLastError();
    if (error != WSAEWOULDBLOCK && error != WSAEINPROGRESS) {
      const NetStatus status = status_of_error(error);
      ::closesocket(s);
      return status == NetStatus::kError ? NetStatus::kRefused : status;
    }
    const NetStatus waited = wait_for(s, Readiness::kWrite, deadline);
    if (waited != NetStatus::kOk) {
      ::closesocket(s);
      return waited;
    }
    int connect_error = 0;
    int length = sizeof connect_error;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&connect_error), &length) !=
        0) {
      connect_error = ::WSAGetLastError();
    }
    if (connect_error != 0) {
      ::closesocket(s);
      // Unreachable hosts and networks are as good as a refusal: move on.
      const NetStatus status = status_of_error(connect_error);
      return status == NetStatus::kTimeout ? status : NetStatus::kRefused;
    }
  }
  out = static_cast<SocketHandle>(s);
  return NetStatus::kOk;
}

NetStatus send_all(SocketHandle socket, const uint8_t* data, size_t size, const Deadline& deadline,
                   size_t& sent) {
  sent = 0;
  const SOCKET s = socket_of(socket);
  for (bool first = true; sent < size; first = false) {
    // A passed deadline still lets the first pass take what the socket
    // takes at once (a zero timeout means "what can be done at once"); later
    // passes check it, so a peer that keeps the socket ready cannot hold the
    // caller past its deadline.
    if (!first && deadline.expired()) return NetStatus::kTimeout;
    const int n = ::send(s, reinterpret_cast<const char*>(data + sent), length_of(size - sent), 0);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return NetStatus::kError;
    const int error = ::WSAGetLastError();
    if (error == WSAEINTR) continue;
    if (error != WSAEWOULDBLOCK) return status_of_error(error);
    const NetStatus waited = wait_for(s, Readiness::kWrite, deadline);
    if (waited != NetStatus::kOk) return waited;
  }
  return NetStatus::kOk;
}

NetStatus receive_some(SocketHandle socket, uint8_t* buffer, size_t capacity,
                       const Deadline& deadline, size_t& received) {
  received = 0;
  const SOCKET s = socket_of(socket);
  // As in send_all: the first pass takes what has arrived, whatever the
  // deadline.
  for (bool first = true;; first = false) {
    if (!first && deadline.expired()) return NetStatus::kTimeout;
    const int n = ::recv(s, reinterpret_cast<char*>(buffer), length_of(capacity), 0);
    if (n > 0) {
      received = static_cast<size_t>(n);
      return NetStatus::kOk;
    }
    if (n == 0) return NetStatus::kClosed;
    const int error = ::WSAGetLastError();
    if (error == WSAEINTR) continue;
    if (error != WSAEWOULDBLOCK) return status_of_error(error);
    const NetStatus waited = wait_for(s, Readiness::kRead, deadline);
    if (waited != NetStatus::kOk) return waited;
  }
}

NetStatus udp_connect(const Address& address, SocketHandle& out) {
  out = kNoSocket;
  const SOCKET s = open_socket(address, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return NetStatus::kError;
  if (::connect(s, reinterpret_cast<const sockaddr*>(address.storage),
                static_cast<int>(address.length)) != 0) {
    const NetStatus status = status_of_udp_error(::WSAGetLastError());
    ::closesocket(s);
    return status == NetStatus::kError ? NetStatus::kRefused : status;
  }
  out = static_cast<SocketHandle>(s);
  return NetStatus::kOk;
}

NetStatus udp_send(SocketHandle socket, const uint8_t* data, size_t size) {
  for (;;) {
    const int n = ::send(socket_of(socket), reinterpret_cast<const char*>(data), length_of(size), 0);
    if (n >= 0 && static_cast<size_t>(n) == size) return NetStatus::kOk;
    if (n >= 0) return NetStatus::kError;
    const int error = ::WSAGetLastError();
    if (error == WSAEINTR) continue;
    return status_of_udp_error(error);
  }
}

NetStatus udp_receive(SocketHandle socket, uint8_t* buffer, size_t capacity,
                      const Deadline& deadline, size_t& received) {
  received = 0;
  const SOCKET s = socket_of(socket);
  for (;;) {
    if (deadline.expired()) return NetStatus::kTimeout;
    const int n = ::recv(s, reinterpret_cast<char*>(buffer), length_of(capacity), 0);
    if (n >= 0) {
      received = static_cast<size_t>(n);
      return NetStatus::kOk;
    }
    const int error = ::WSAGetLastError();
    // A datagram longer than the buffer arrives cut to the buffer, as it
    // does with BSD sockets; Winsock adds an error the caller need not see.
    if (error == WSAEMSGSIZE) {
      received = static_cast<size_t>(length_of(capacity));
      return NetStatus::kOk;
    }
    if (error == WSAEINTR) continue;
    if (error != WSAEWOULDBLOCK) return status_of_udp_error(error);
    const NetStatus waited = wait_for(s, Readiness::kRead, deadline);
    if (waited != NetStatus::kOk) return waited;
  }
}

void close_socket(SocketHandle socket) {
  if (socket != kNoSocket) ::closesocket(socket_of(socket));
}

void shutdown_socket(SocketHandle socket) {
  if (socket != kNoSocket) ::shutdown(socket_of(socket), SD_BOTH);
}

namespace {

NetStatus socket_name(SOCKET s, bool peer, Address& out) {
  sockaddr_storage name{};
  int length = sizeof name;
  const int result = peer ? ::getpeername(s, reinterpret_cast<sockaddr*>(&name), &length)
                          : ::getsockname(s, reinterpret_cast<sockaddr*>(&name), &length);
  if (result != 0 || length < 0 || static_cast<size_t>(length) > sizeof out.storage) {
    return NetStatus::kError;
  }
  out = Address();
  std::memcpy(out.storage, &name, static_cast<size_t>(length));
  out.length = static_cast<uint32_t>(length);
  return NetStatus::kOk;
}

}  // namespace

NetStatus local_address(SocketHandle socket, Address& out) {
  return socket_name(socket_of(socket), false, out);
}

NetStatus peer_address(SocketHandle socket, Address& out) {
  return socket_name(socket_of(socket), true, out);
}

NetStatus tcp_listen(const Address& address, int backlog, SocketHandle& out) {
  out = kNoSocket;
  const SOCKET s = open_socket(address, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return NetStatus::kError;
  // No other program may take the port from under us.
  const BOOL on = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
  if (::bind(s, reinterpret_cast<const sockaddr*>(address.storage),
             static_cast<int>(address.length)) != 0 ||
      ::listen(s, backlog) != 0) {
    ::closesocket(s);
    return NetStatus::kError;
  }
  out = static_cast<SocketHandle>(s);
  return NetStatus::kOk;
}

NetStatus accept_connection(SocketHandle listener, SocketHandle& out, Address& peer) {
  out = kNoSocket;
  for (;;) {
    sockaddr_storage name{};
    int length = sizeof name;
    const SOCKET s = ::accept(socket_of(listener), reinterpret_cast<sockaddr*>(&name), &length);
    if (s != INVALID_SOCKET) {
      ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
      u_long non_blocking = 1;
      if (::ioctlsocket(s, FIONBIO, &non_blocking) != 0) {
        ::closesocket(s);
        return NetStatus::kError;
      }
      const BOOL on = TRUE;
      ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
      peer = Address();
      const size_t kept = std::min<size_t>(static_cast<size_t>(length), sizeof peer.storage);
      std::memcpy(peer.storage, &name, kept);
      peer.length = static_cast<uint32_t>(kept);
      out = static_cast<SocketHandle>(s);
      return NetStatus::kOk;
    }
    const int error = ::WSAGetLastError();
    // A connection that failed before it was taken: the next may be fine.
    if (error == WSAEINTR || error == WSAECONNRESET) continue;
    if (error == WSAEWOULDBLOCK) return NetStatus::kTimeout;
    return status_of_error(error);
  }
}

NetStatus wait_readable(const std::vector<SocketHandle>& sockets, const Deadline& deadline,
                        std::vector<bool>& ready) {
  ready.assign(sockets.size(), false);
  // select() takes at most FD_SETSIZE sockets; the callers watch a handful.
  if (sockets.empty() || sockets.size() > FD_SETSIZE) return NetStatus::kError;
  for (;;) {
    fd_set readable;
    FD_ZERO(&readable);
    for (SocketHandle socket : sockets) FD_SET(socket_of(socket), &readable);
    const int wait_ms = deadline.wait_ms();
    timeval limit{};
    limit.tv_sec = wait_ms / 1000;
    limit.tv_usec = (wait_ms % 1000) * 1000;
    const int count = ::select(0, &readable, nullptr, nullptr, wait_ms < 0 ? nullptr : &limit);
    if (count > 0) {
      for (size_t i = 0; i < sockets.size(); ++i) {
        ready[i] = FD_ISSET(socket_of(sockets[i]), &readable) != 0;
      }
      return NetStatus::kOk;
    }
    if (count == 0) {
      if (deadline.expired()) return NetStatus::kTimeout;
      continue;
    }
    if (::WSAGetLastError() != WSAEINTR) return NetStatus::kError;
  }
}

NetStatus local_ipv4_interfaces(std::vector<LocalInterface>& out) {
  out.clear();
  if (!winsock_started()) return NetStatus::kError;
  const SOCKET s = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, kNoHandleInherit);
  if (s == INVALID_SOCKET) return NetStatus::kError;
  // Winsock's own list (no other DLL needed); grown until it fits.
  std::vector<INTERFACE_INFO> list(16);
  DWORD returned = 0;
  int result = SOCKET_ERROR;
  for (int attempt = 0; attempt < 8; ++attempt) {
    result = ::WSAIoctl(s, SIO_GET_INTERFACE_LIST, nullptr, 0, list.data(),
                        static_cast<DWORD>(list.size() * sizeof(INTERFACE_INFO)), &returned,
                        nullptr, nullptr);
    if (result == 0 || ::WSAGetLastError() != WSAEFAULT) break;
    list.resize(list.size() * 2);
  }
  ::closesocket(s);
  if (result != 0) return NetStatus::kError;
  const size_t count = returned / sizeof(INTERFACE_INFO);
  for (size_t i = 0; i < count && i < list.size(); ++i) {
    const INTERFACE_INFO& entry = list[i];
    if ((entry.iiFlags & IFF_UP) == 0 || entry.iiAddress.Address.sa_family != AF_INET) continue;
    LocalInterface local;
    const sockaddr_in& address = entry.iiAddress.AddressIn;
    std::memcpy(local.address.data(), &address.sin_addr, local.address.size());
    local.loopback = (entry.iiFlags & IFF_LOOPBACK) != 0;
    local.multicast = (entry.iiFlags & IFF_MULTICAST) != 0;
    // iiBroadcastAddress is often 255.255.255.255, which would leave by one
    // interface only: the directed broadcast comes from the netmask.
    if ((entry.iiFlags & IFF_BROADCAST) != 0) {
      const uint32_t host = ntohl(address.sin_addr.s_addr);
      const uint32_t mask = ntohl(entry.iiNetmask.AddressIn.sin_addr.s_addr);
      const uint32_t wire = htonl(host | ~mask);
      std::memcpy(local.broadcast.data(), &wire, local.broadcast.size());
      local.has_broadcast = true;
    }
    out.push_back(local);
  }
  return NetStatus::kOk;
}

NetStatus udp_open_unbound(SocketHandle& out) {
  out = kNoSocket;
  const Address any = ipv4_address(Ipv4{}, 0);
  const SOCKET s = open_socket(any, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return NetStatus::kError;
  const BOOL on = TRUE;
  if (::setsockopt(s, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&on), sizeof on) !=
          0 ||
      ::bind(s, reinterpret_cast<const sockaddr*>(any.storage), static_cast<int>(any.length)) !=
          0) {
    ::closesocket(s);
    return NetStatus::kError;
  }
  out = static_cast<SocketHandle>(s);
  return NetStatus::kOk;
}

NetStatus udp_multicast_via(SocketHandle socket, const Ipv4& interface_address, uint8_t ttl) {
  in_addr via{};
  std::memcpy(&via, interface_address.data(), interface_address.size());
  const DWORD hops = ttl;
  const SOCKET s = socket_of(socket);
  if (::setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, reinterpret_cast<const char*>(&via),
                   sizeof via) != 0 ||
      ::setsockopt(s, IPPROTO_IP, IP_MULTICAST_TTL, reinterpret_cast<const char*>(&hops),
                   sizeof hops) != 0) {
    return NetStatus::kError;
  }
  return NetStatus::kOk;
}

NetStatus udp_send_to(SocketHandle socket, const uint8_t* data, size_t size, const Address& to) {
  for (;;) {
    const int n = ::sendto(socket_of(socket), reinterpret_cast<const char*>(data), length_of(size),
                           0, reinterpret_cast<const sockaddr*>(to.storage),
                           static_cast<int>(to.length));
    if (n >= 0 && static_cast<size_t>(n) == size) return NetStatus::kOk;
    if (n >= 0) return NetStatus::kError;
    const int error = ::WSAGetLastError();
    if (error == WSAEINTR) continue;
    return status_of_error(error);
  }
}

NetStatus udp_receive_from(SocketHandle socket, uint8_t* buffer, size_t capacity,
                           const Deadline& deadline, size_t& received, Address& from) {
  received = 0;
  const SOCKET s = socket_of(socket);
  for (;;) {
    if (deadline.expired()) return NetStatus::kTimeout;
    sockaddr_storage peer{};
    int peer_length = sizeof peer;
    const int n = ::recvfrom(s, reinterpret_cast<char*>(buffer), length_of(capacity), 0,
                             reinterpret_cast<sockaddr*>(&peer), &peer_length);
    const int error = n >= 0 ? 0 : ::WSAGetLastError();
    if (n >= 0 || error == WSAEMSGSIZE) {
      received = n >= 0 ? static_cast<size_t>(n) : static_cast<size_t>(length_of(capacity));
      const size_t length = std::min<size_t>(static_cast<size_t>(peer_length), sizeof from.storage);
      std::memcpy(from.storage, &peer, length);
      from.length = static_cast<uint32_t>(length);
      return NetStatus::kOk;
    }
    if (error == WSAEINTR) continue;
    // An ICMP error for an earlier datagram (a host with nothing on the
    // port): not a reason to stop listening for the others.
    if (error == WSAECONNRESET || error == WSAENETRESET) continue;
    if (error != WSAEWOULDBLOCK) return status_of_error(error);
    const NetStatus waited = wait_for(s, Readiness::kRead, deadline);
    if (waited != NetStatus::kOk) return waited;
  }
}

}  // namespace visa::net
