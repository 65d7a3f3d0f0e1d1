// The instrument link: what a session needs of a transport. Each protocol
// (VXI-11, HiSLIP, USBTMC) implements it; the session table, the attributes
// and the exported functions know no protocol. Every operation ends within
// the session timeout plus the transport's own margin.
#ifndef MORVELT_VISA_LINK_H
#define MORVELT_VISA_LINK_H

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "visa/net/deadline.h"
#include "visa/net/net.h"
#include "visa/links/resource_name.h"
#include "visa/api/visa_abi.h"

namespace visa {

// As VISA defines them: the I/O attributes of a new session.
constexpr ViUInt32 kDefaultTimeoutMs = 2000;
constexpr uint8_t kDefaultTermChar = '\n';
// The formatted-I/O buffers' size until viSetBuf sets another.
constexpr uint32_t kDefaultBufferSize = 4096;

// The session's I/O attributes at the start of one call (the links use the
// first four; the I/O rules and buffers above them the rest).
struct IoSettings {
  uint32_t timeout_ms = kDefaultTimeoutMs;  // VI_TMO_INFINITE for none
  bool term_char_enabled = false;           // a read ends on term_char
  uint8_t term_char = kDefaultTermChar;
  bool send_end = true;                     // END with the last byte of a write
  bool suppress_end = false;                // a read does not end on END
  uint16_t io_protocol = VI_PROT_NORMAL;    // VI_PROT_4882_STRS: status by *STB?
  uint16_t read_buffer_mode = VI_FLUSH_DISABLE;
  uint16_t write_buffer_mode = VI_FLUSH_WHEN_FULL;
  uint32_t read_buffer_size = kDefaultBufferSize;
  uint32_t write_buffer_size = kDefaultBufferSize;
  bool file_append = false;                 // viReadToFile appends
  bool tcp_nodelay = true;                  // SOCKET: Nagle's algorithm off
  bool tcp_keepalive = false;               // SOCKET: keep-alive probes
};

// What a link can tell about itself for the session's read-only
// attributes; each transport fills in its own part.
struct LinkFacts {
  std::string tcpip_address;  // the address connected to, numeric
  struct Hislip {
    uint32_t version = 0;  // VISA's version format: major << 20 | minor << 8
    bool overlapped = false;
    uint32_t max_message_kb = 0;  // what we accept from the server
  } hislip;
  struct Usb {
    uint16_t vendor_id = 0;
    uint16_t product_id = 0;
    std::string serial;
    std::string manufacturer;
    std::string model;
    int16_t interface_number = 0;
    int16_t protocol = 0;  // bInterfaceProtocol
    bool is_488_compliant = false;
    uint16_t max_interrupt_size = 0;  // the interrupt endpoint's packet size
  } usb;
};

// Resolving, connecting and the protocol's opening exchanges (for USB:
// finding the device, reading serial numbers, claiming the interface) all
// end within this; an open that asks for the lock may take the lock wait
// longer.
constexpr std::chrono::milliseconds kOpenDeadline{3000};

// Reads larger than this are asked for in several pieces, and no transport
// holds more of one reply than this before handing it over, which bounds
// the memory a device can make us allocate.
constexpr uint32_t kMaxReadChunk = 1u << 20;
// Writes go out in pieces of at most this, whatever the device offers.
constexpr uint32_t kMaxWriteFragment = 1u << 20;

// The deadline of one write or read: the session timeout, plus margin where
// the device answers at a timeout of its own and the answer needs time to
// arrive; none for VI_TMO_INFINITE.
inline Deadline io_deadline(uint32_t timeout_ms,
                            std::chrono::milliseconds margin = std::chrono::milliseconds(0)) {
  if (timeout_ms == VI_TMO_INFINITE) return Deadline::never();
  return Deadline::after(std::chrono::milliseconds(timeout_ms) + margin);
}

// How many of the size bytes at data a read hands over: through the first
// termination character when the session ends reads on it (at_term_char
// then set), else all of them.
inline size_t through_term_char(const uint8_t* data, size_t size, const IoSettings& io,
                                bool& at_term_char) {
  at_term_char = false;
  if (!io.term_char_enabled || size == 0) return size;
  const void* found = std::memchr(data, io.term_char, size);
  if (found == nullptr) return size;
  at_term_char = true;
  return static_cast<size_t>(static_cast<const uint8_t*>(found) - data) + 1;
}

// An open waits at most this long for a lock held elsewhere, beyond its
// own deadline, whatever the caller asked for (VI_TMO_INFINITE included):
// the open must end in bounded time.
constexpr std::chrono::milliseconds kMaxLockWait{10000};

// What viOpen asks of the link beyond the resource.
struct LinkOptions {
  bool lock_device = false;  // VI_EXCLUSIVE_LOCK
  uint32_t lock_timeout_ms = 0;

  // What the open waits for the lock: the time asked for, at most kMaxLockWait.
  std::chrono::milliseconds lock_wait() const {
    if (!lock_device) return std::chrono::milliseconds(0);
    return std::min(std::chrono::milliseconds(lock_timeout_ms), kMaxLockWait);
  }
};

class Link {
 public:
  virtual ~Link() = default;

  // Statuses as viWrite and viRead return them.
  virtual ViStatus write(const uint8_t* data, uint32_t count, const IoSettings& io,
                         uint32_t& written) = 0;
  virtual ViStatus read(uint8_t* buffer, uint32_t count, const IoSettings& io,
                        uint32_t& received) = 0;
  // Device clear: the device drops pending input and output.
  virtual ViStatus clear(const IoSettings& io) = 0;
  virtual ViStatus read_status_byte(const IoSettings& io, uint8_t& status_byte) = 0;
  // Ends the link on the device, bounded in time; the link is unusable after.
  virtual ViStatus close() = 0;

  // Ends at once whatever wait another thread has this link in, and makes
  // every later operation fail at once; close() then only releases. The
  // one operation that may run beside another on the same link.
  virtual void interrupt() {}
  // Fills in what the transport knows of the link.
  virtual void describe(LinkFacts& facts) const { (void)facts; }
};

using LinkOpener = ViStatus (*)(const ResourceName& name, const LinkOptions& options,
                                std::unique_ptr<Link>& out);

// One entry per protocol; open is null where this build has no transport
// for it (the resource is then not found).
struct Transport {
  Protocol protocol;
  LinkOpener open;
};

// When a resource's addresses all fail, the most telling failure is
// reported: an answer from a device beats a timeout, which beats finding
// nothing.
ViStatus worse_open_failure(ViStatus a, ViStatus b);

// Opens a link to a LAN resource: resolves name.host within deadline, then
// tries open_one on each of its addresses in turn (port not yet set) until
// one opens. Otherwise the worst failure, by the rule above.
using AddressOpener = std::function<ViStatus(net::Address address, const Deadline& deadline,
                                             std::unique_ptr<Link>& out)>;
ViStatus open_at_each_address(const ResourceName& name, const Deadline& deadline,
                              const AddressOpener& open_one, std::unique_ptr<Link>& out);

// Opens a link with the transport of name.protocol.
ViStatus open_link(const ResourceName& name, const LinkOptions& options,
                   std::unique_ptr<Link>& out);

}  // namespace visa

#endif
