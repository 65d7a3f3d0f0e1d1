// Sockets and the event loop of morvelt-sim: the VXI-11 core channel and the
// portmapper on TCP and UDP, the HiSLIP port, the raw socket port, every
// listen address, and on a test LAN the portmapper's broadcast socket and
// the mDNS socket; one thread, poll() with the deadlines of the work that
// waits. Each protocol's connections are a Connection type of their own
// (sim/connection.h) and its datagrams a DatagramService
// (sim/datagram_service.h); its decisions live in its service
// (Vxi11Service, HislipService, SocketService, portmap_reply(),
// MdnsResponder). This module only moves bytes and time, and tells every
// protocol when the instrument requests service. Against clients in
// numbers it caps the connections and the bytes held for all of them, and
// gives memory back when they leave.
#ifndef MORVELT_SIM_SERVER_H
#define MORVELT_SIM_SERVER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "proto/hislip.h"
#include "sim/connection.h"
#include "sim/datagram_service.h"
#include "sim/hislip_connection.h"
#include "sim/hislip_service.h"
#include "sim/instrument.h"
#include "sim/portmap_connection.h"
#include "sim/socket_service.h"
#include "sim/vxi11_connection.h"
#include "sim/vxi11_service.h"

namespace sim {

struct ListenAddress {
  int family = 0;  // AF_INET or AF_INET6
  std::string address;
  // Skipped quietly when the host lacks it (::1 on a host without IPv6).
  bool optional = false;
  // An IPv4 address on a test LAN: the portmapper also answers broadcasts
  // there, and the mDNS socket joins the group on its interface.
  bool lan = false;
};

// Turns --listen values (already checked to be loopback) into addresses;
// none given or "localhost" mean 127.0.0.1 plus ::1 when available.
std::vector<ListenAddress> listen_addresses(const std::vector<std::string>& requested);

struct ServerConfig {
  std::vector<ListenAddress> addresses;
  // 0: any free port, the same on every address.
  uint16_t core_port = 0;
  // 0: no portmapper.
  uint16_t portmapper_port = 0;
  bool silent_portmapper = false;
  // 0: any free port, the same on every address.
  uint16_t hislip_port = hislip::kPort;
  // The raw socket port: none, or as for the others.
  std::optional<uint16_t> socket_port;
  // An mDNS socket on the LAN addresses' interfaces (see serve_mdns).
  bool mdns = false;
};

// The one instrument and its protocol sides, which the server serves.
struct Services {
  Instrument& instrument;
  Vxi11Service& vxi11;
  HislipService& hislip;
  SocketService& socket;
};

class Server final : private ConnectionHost {
 public:
  // Connections served at once, of every kind. One more is refused at once:
  // HiSLIP with a FatalError (too many clients), the others by closing it.
  static constexpr size_t kMaxConnections = 256;
  // Bytes held for all clients together: what was read and not yet taken
  // as a message, HiSLIP input gathered, replies not yet sent. Past it, the
  // client holding the most is refused (HiSLIP: FatalError, both channels
  // closed; the others: the connection closed) until the rest fits.
  static constexpr size_t kMaxBufferedTotal = 32u << 20;

  Server(Services services, ServerConfig config);
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens every listening socket, or none: on failure `error` says which.
  bool open(std::string& error);
  uint16_t core_port() const { return core_port_; }
  uint16_t hislip_port() const { return hislip_port_; }
  // 0 when there is none.
  uint16_t socket_port() const { return socket_port_; }
  // The responder that answers on the mDNS socket, once the ports it
  // announces are known (after open); until then its datagrams are dropped.
  void serve_mdns(const DatagramService& responder);

  // Serves a character device (a pseudo-terminal's master side, which
  // stays open) as one more connection, made by `make`; it counts as one of
  // kMaxConnections like any other.
  void serve_device(int fd, const std::function<std::unique_ptr<Connection>(
                                uint64_t id, ConnectionHost& host)>& make);

  // Serves until `stop_fd` becomes readable (main passes a signalfd of the
  // stop signals). It is looked at on every pass of the loop, however busy
  // the sockets keep it.
  bool run(int stop_fd, std::string& error);

 private:
  enum class Role {
    kCoreListener,
    kPortmapListener,
    kHislipListener,
    kSocketListener,
    // Datagram sockets: the portmapper's (on its address, and on a LAN
    // address's broadcast address) and the mDNS one.
    kPortmapDatagram,
    kMdnsDatagram,
  };

  struct Endpoint {
    int fd = -1;
    Role role = Role::kCoreListener;
    // Datagram sockets: the protocol that answers (none: what arrives is
    // dropped); the socket answers to the sender go out from (a broadcast
    // socket's from its address's own socket, so they come from that
    // address); the LAN address group answers go out through.
    const DatagramService* datagrams = nullptr;
    int reply_fd = -1;
    std::string lan_address;
  };

  static bool is_datagram(Role role) {
    return role == Role::kPortmapDatagram || role == Role::kMdnsDatagram;
  }

  // One accepted connection: its socket and unsent bytes, the timer that
  // holds it back (0: none), its protocol's state, and what it counts for
  // in held_.
  struct Slot {
    int fd = -1;
    std::vector<uint8_t> outgoing;
    size_t outgoing_sent = 0;
    uint64_t paused_by = 0;
    std::unique_ptr<Connection> connection;
    size_t held = 0;
    // A connection we are making (connect()): nothing is sent or read
    // until it is established.
    bool connecting = false;
    // A character device, not a socket: read() and write() for it.
    bool device = false;
  };

  struct Timer {
    uint64_t id = 0;
    int64_t due = 0;
    uint64_t paused = 0;
    std::function<void()> run;
    std::function<bool()> wake_when;
  };

  // ConnectionHost.
  void send(uint64_t connection, const std::vector<uint8_t>& bytes) override;
  bool hand_over(uint64_t connection, std::vector<uint8_t>& bytes) override;
  void close(uint64_t connection) override;
  bool is_open(uint64_t connection) const override { return slots_.count(connection) != 0; }
  size_t room(uint64_t connection) const override;
  uint64_t after(uint32_t delay_ms, uint64_t paused, std::function<void()> run,
                 std::function<bool()> wake_when) override;
  void cancel(uint64_t timer) override;
  bool paused(uint64_t connection) const override;
  void resume(uint64_t connection) override { resumed_.push_back(connection); }
  uint64_t connect(uint32_t host_address, uint16_t port,
                   const std::function<std::unique_ptr<Connection>(uint64_t id)>& make) override;

  // port_clash tells that a port we picked was taken on a later address.
  bool open_listeners(std::string& error, bool& port_clash);
  // One stream listener on every address, all on the same port: `port` as
  // asked, or the one the first address got when it is 0.
  bool open_stream_listeners(Role role, const char* what, uint16_t& port, std::string& error,
                             bool& port_clash);
  void close_listeners();
  void accept_connections(const Endpoint& listener);
  // Leaves the rest of a flood of datagrams for later passes.
  void answer_datagrams(const Endpoint& endpoint);
  void read_from(uint64_t id);
  // Sends what the socket takes; false when the connection was closed.
  bool flush(uint64_t id);
  enum class Written { kAll, kBlocked, kFailed };
  // Writes what the socket takes of `count` bytes now, adding to `written`.
  static Written write_now(const Slot& slot, const uint8_t* data, size_t count, size_t& written);
  // Before bytes are added to `outgoing`: forgets those sent already once
  // they are as many as those still to send, so the buffer stays within
  // twice what is unsent however slowly the peer reads.
  static void drop_sent(Slot& slot);
  // Memory: what a connection holds, kept up to date in held_; and the cap
  // on the whole, enforced after each read.
  void recount(uint64_t id);
  void enforce_buffer_cap();
  // Runs the timers that are due or woken, earliest first; each may add or
  // cancel others.
  void run_due_timers(int64_t now);
  // A timer ended (ran or was cancelled): the connection it held back takes
  // input again, unless a later timer holds it now.
  void lift_pause(const Timer& timer);
  void process_resumed();
  // Tells every protocol's clients, where the protocol can.
  void pass_on_service_request();

  // A connection we made is established, or has failed (then it is closed).
  void finish_connect(uint64_t id);

  Services services_;
  HislipChannels hislip_;
  Vxi11Channels vxi11_;
  ServerConfig config_;
  uint16_t core_port_ = 0;
  uint16_t hislip_port_ = 0;
  uint16_t socket_port_ = 0;
  // Made once the core port is known.
  std::unique_ptr<PortmapDatagrams> portmap_datagrams_;
  std::vector<Endpoint> listeners_;
  std::map<uint64_t, Slot> slots_;
  uint64_t next_connection_id_ = 1;
  // Bytes the connections hold; the HiSLIP service counts its sessions' own.
  size_t held_ = 0;
  // A connection closed since the last pass: its memory is to be returned.
  bool memory_freed_ = false;
  std::vector<Timer> timers_;
  uint64_t last_timer_id_ = 0;
  std::vector<uint64_t> resumed_;
  // Connections closed in this pass: kept until it ends, as their own code
  // may still be running when they close.
  std::vector<std::unique_ptr<Connection>> closed_;
  // Out of descriptors (or kernel memory): the stream listeners are left
  // alone until a connection closes or this time comes, since a waiting
  // connection keeps them readable and would make the loop spin.
  std::optional<int64_t> accept_paused_until_;
  std::vector<uint8_t> datagram_;
};

}  // namespace sim

#endif
