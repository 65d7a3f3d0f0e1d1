// Sockets and the event loop of morvelt-sim: the VXI-11 core channel and the
// portmapper on TCP and UDP, the HiSLIP port, every listen address, one
// thread, poll() with deadlines for replies that must wait. Protocol
// decisions live in Vxi11Service, HislipService and portmap_reply(); this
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
#include "sim/vxi11_service.h"
#include "sim/hislip_service.h"

namespace sim {

struct ListenAddress {
  int family = 0;  // AF_INET or AF_INET6
  std::string address;
  // Skipped quietly when the host lacks it (::1 on a host without IPv6).
  bool optional = false;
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
};

class Server {
 public:
  Server(Vxi11Service& core, HislipService& hislip, ServerConfig config);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens every listening socket, or none: on failure `error` says which.
  bool open(std::string& error);
  uint16_t core_port() const { return core_port_; }
  uint16_t hislip_port() const { return hislip_port_; }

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
    kCore,
    kPortmap,
    kHislip,
  };

  struct Endpoint {
    int fd = -1;
    Role role = Role::kCore;
  };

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
  void answer_datagrams(int fd);
  // Each returns false when the connection was closed.
  bool read_from(uint64_t id);
  bool process_records(uint64_t id);
  bool carry_out(uint64_t id, CallOutcome outcome);
  bool send_record(uint64_t id, const std::vector<uint8_t>& message);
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
  bool hislip_receptive(const Connection& connection) const;

  Vxi11Service& core_;
  HislipService& hislip_;
  ServerConfig config_;
  uint16_t core_port_ = 0;
  uint16_t hislip_port_ = 0;
  std::vector<HislipTimer> hislip_timers_;
  std::vector<uint64_t> resumed_;
  std::vector<Endpoint> listeners_;
  std::map<uint64_t, std::unique_ptr<Connection>> connections_;
  uint64_t next_connection_id_ = 1;
  // Out of descriptors (or kernel memory): the stream listeners are left
  // alone until a connection closes or this time comes, since a waiting
  // connection keeps them readable and would make the loop spin.
  std::optional<int64_t> accept_paused_until_;
  std::vector<uint8_t> datagram_;
};

}  // namespace sim

#endif
