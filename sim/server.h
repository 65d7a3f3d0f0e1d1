// Sockets and the event loop of morvelt-sim: the VXI-11 core channel and the
// portmapper on TCP and UDP, the HiSLIP port, every listen address, one
// thread, poll() with deadlines for replies that must wait. Protocol
// decisions live in CoreService, HislipService and portmap_reply(); this
// module only moves bytes and time.
#ifndef MORVELT_SIM_SERVER_H
#define MORVELT_SIM_SERVER_H

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "proto/hislip.h"
#include "proto/oncrpc.h"
#include "sim/core_service.h"
#include "sim/hislip_service.h"
#include "sim/mdns_responder.h"

namespace sim {

struct ListenAddress {
  int family = 0;  // AF_INET or AF_INET6
  std::string address;
  // Skipped quietly when the host lacks it (::1 on a host without IPv6).
  bool optional = false;
  // An IPv4 address on a test LAN: the portmapper also answers broadcasts
  // there, and the mDNS responder listens on its interface.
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
  // An mDNS socket on the LAN addresses' interfaces (see serve_mdns).
  bool mdns = false;
};

class Server {
 public:
  // Connections served at once, of every kind. One more is refused at once:
  // HiSLIP with a FatalError (too many clients), VXI-11 and the portmapper
  // by closing it.
  static constexpr size_t kMaxConnections = 256;
  // Bytes held for all clients together: what was read and not yet taken
  // as a message, HiSLIP input gathered, replies not yet sent. Past it, the
  // client holding the most is refused (HiSLIP: FatalError, both channels
  // closed; VXI-11: the connection closed) until the rest fits.
  static constexpr size_t kMaxBufferedTotal = 32u << 20;

  Server(CoreService& core, HislipService& hislip, ServerConfig config);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens every listening socket, or none: on failure `error` says which.
  bool open(std::string& error);
  uint16_t core_port() const { return core_port_; }
  uint16_t hislip_port() const { return hislip_port_; }
  // The responder that answers on the mDNS socket, once the ports it
  // announces are known (after open).
  void serve_mdns(const MdnsResponder& responder) { mdns_ = &responder; }

  // Serves until `stop_fd` becomes readable (main passes a signalfd of the
  // stop signals). It is looked at on every pass of the loop, however busy
  // the sockets keep it.
  bool run(int stop_fd, std::string& error);

 private:
  enum class Role {
    kCoreListener,
    kPortmapListener,
    kPortmapDatagram,
    kHislipListener,
    kPortmapBroadcast,
    kMdns,
    kCore,
    kPortmap,
    kHislip,
  };

  struct Endpoint {
    int fd = -1;
    Role role = Role::kCore;
    // Datagram roles: the socket answers go out from (the broadcast socket
    // answers from its address's portmapper socket), and that address.
    int reply_fd = -1;
    std::string address;
  };

  static bool is_datagram(Role role) {
    return role == Role::kPortmapDatagram || role == Role::kPortmapBroadcast || role == Role::kMdns;
  }

  // A core call whose reply is owed at `deadline`: make_reply() gives it
  // then. A call held for the device lock also has resume_when and resume:
  // it is carried out afresh once resume_when() holds, and refused with
  // make_reply() at the deadline otherwise.
  struct HeldCall {
    int64_t deadline = 0;
    std::function<std::vector<uint8_t>()> make_reply;
    std::function<bool()> resume_when;
    std::function<CallOutcome()> resume;
  };

  struct Connection {
    Connection(int fd_in, Role role_in, size_t max_record)
        : fd(fd_in), role(role_in), assembler(max_record) {}
    int fd;
    Role role;
    oncrpc::RecordAssembler assembler;
    std::vector<uint8_t> outgoing;
    size_t outgoing_sent = 0;
    // Calls after a held one wait their turn, as on a server that handles
    // one call per connection at a time.
    std::optional<HeldCall> held;
    // HiSLIP: messages cut from the stream; those the service did not take
    // yet (deferred: not offered again until resumed); the timer that
    // holds the connection back, if any.
    std::unique_ptr<hislip::MessageDecoder> hislip_decoder;
    std::deque<hislip::Message> deferred;
    bool deferring = false;
    uint64_t paused_by = 0;
    // What it counts for in buffered_.
    size_t buffered = 0;
  };

  struct HislipTimer {
    int64_t due = 0;
    uint64_t token = 0;
    uint64_t paused = 0;
    std::function<HislipOutcome()> run;
  };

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
  void answer_mdns(const Endpoint& endpoint);
  // Each returns false when the connection was closed.
  bool read_from(uint64_t id);
  bool process_records(uint64_t id);
  bool carry_out(uint64_t id, CallOutcome outcome);
  bool send_record(uint64_t id, const std::vector<uint8_t>& message);
  // Before bytes are added to `outgoing`: forgets those sent already once
  // they are as many as those still to send, so the buffer stays within
  // twice what is unsent however slowly the peer reads.
  static void drop_sent(Connection& connection);
  bool flush(uint64_t id);
  void fire_due_replies(int64_t now);
  // A HiSLIP timer ended (ran or was cancelled): the connection it held
  // back takes messages again, unless a later timer holds it now.
  void lift_pause(const HislipTimer& timer);
  void close_connection(uint64_t id);
  // HiSLIP: feeds a connection's messages to the service while it takes
  // them; carries out an outcome; offers deferred messages again.
  void process_hislip(uint64_t id);
  void carry_out_hislip(HislipOutcome outcome);
  void process_resumed();
  bool hislip_receptive(uint64_t id, const Connection& connection) const;
  // Moves the reply the service streams on a HiSLIP connection into its
  // outgoing bytes while they are fewer than kMaxUnsentBytes; false when
  // the connection was closed.
  bool pump_hislip(uint64_t id);
  // Past kMaxConnections: refuses the connection just accepted.
  void refuse_connection(int fd, Role role);
  // Memory: what a connection holds, kept up to date in buffered_; and the
  // cap on the whole, enforced after each read.
  static size_t held(const Connection& connection);
  void recount(uint64_t id);
  void enforce_buffer_cap();

  CoreService& core_;
  HislipService& hislip_;
  const MdnsResponder* mdns_ = nullptr;
  ServerConfig config_;
  uint16_t core_port_ = 0;
  uint16_t hislip_port_ = 0;
  std::vector<HislipTimer> hislip_timers_;
  std::vector<uint64_t> resumed_;
  std::vector<Endpoint> listeners_;
  std::map<uint64_t, std::unique_ptr<Connection>> connections_;
  uint64_t next_connection_id_ = 1;
  // Bytes the connections hold; the HiSLIP service counts its own.
  size_t buffered_ = 0;
  // A connection closed since the last pass: its memory is to be returned.
  bool memory_freed_ = false;
  // Out of descriptors (or kernel memory): the stream listeners are left
  // alone until a connection closes or this time comes, since a waiting
  // connection keeps them readable and would make the loop spin.
  std::optional<int64_t> accept_paused_until_;
  std::vector<uint8_t> datagram_;
};

}  // namespace sim

#endif
