// The instrument link: what a session needs of a transport. Each protocol
// (VXI-11, HiSLIP, USBTMC, raw TCP) implements it; the session table, the
// attributes and the exported functions know no protocol. A link moves
// bytes and says where the device put END; the VISA rules of a read and a
// write (termination character, count, what is kept for the next read)
// live once above it, in visa/io. Every operation ends within the session
// timeout plus the transport's own margin (its descriptor in transports.h).
// Which link serves a resource is the transport table's business
// (transports.h); this interface knows no sockets or resource names.
#ifndef MORVELT_VISA_LINK_H
#define MORVELT_VISA_LINK_H

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "visa/api/visa_abi.h"
#include "visa/net/deadline.h"

namespace visa {

// As VISA defines them: the I/O attributes of a new session.
constexpr ViUInt32 kDefaultTimeoutMs = 2000;
constexpr uint8_t kDefaultTermChar = '\n';
// The formatted-I/O buffers' size until viSetBuf sets another.
constexpr uint32_t kDefaultBufferSize = 4096;

// The session's I/O attributes at the start of one call (the links use the
// first four, the VISA rules above them (visa/io) the fifth, the session and
// its formatted-I/O buffers the rest).
struct IoSettings {
  uint32_t timeout_ms = kDefaultTimeoutMs;  // VI_TMO_INFINITE for none
  bool term_char_enabled = false;           // a read ends on term_char
  uint8_t term_char = kDefaultTermChar;
  bool send_end = true;                     // END with the last byte of a write
  bool suppress_end = false;                // END no longer ends a read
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

// An open waits at most this long for a lock held elsewhere, beyond its
// own deadline, whatever the caller asked for (VI_TMO_INFINITE included):
// the open must end in bounded time.
constexpr std::chrono::milliseconds kMaxLockWait{10000};

// A device answers a lock request when its wait for the lock ends; the
// answer may take this long beyond it to arrive. Giving a lock up is
// answered at once: it ends within this.
constexpr std::chrono::milliseconds kLockAnswerMargin{1000};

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

// What the VISA rules above a link need to know of its transport.
struct LinkFraming {
  // The transport marks where a message ends (VXI-11 END, HiSLIP DataEnd,
  // USBTMC EOM). Without it (a raw socket) the bytes received are one
  // stream.
  bool marks_end = true;
  // How much longer than the session timeout a call may take.
  std::chrono::milliseconds io_margin{0};
};

// Service requests: the device asks for attention (IEEE 488.2: RQS in its
// status byte). Each transport carries them its own way (VXI-11: the device
// calls us back on the interrupt channel; HiSLIP: AsyncServiceRequest on the
// asynchronous channel; USB488: a notification on the Interrupt-IN
// endpoint); the session layer above only learns that one came, through
// this listener. The contract between a link and its listener:
//
// - service_requested() is called on a thread of the link's own, never on a
//   thread that is inside an operation of the link, and never while the
//   link holds any lock a caller's operation waits for; calls for one link
//   come one at a time, once per service request (requests that arrive
//   together, within one read from the device, may come as one call).
// - It must return promptly and must not call into the link: it hands the
//   event on (to a queue, a handler thread) and returns. Nor may it wait for
//   a lock that the caller of enable, disable or close holds meanwhile,
//   since those wait for a call in progress to return.
// - After enable_service_requests() returns VI_SUCCESS, every service
//   request the device raises is passed on, until disable or close.
// - After disable_service_requests() or close() returns, the listener is
//   never called again (a call in progress is waited for), and after
//   close() returns no thread of the link runs any more: the listener may
//   then be destroyed, and the library unloaded.
class ServiceRequestListener {
 public:
  virtual ~ServiceRequestListener() = default;
  virtual void service_requested() = 0;
};

class Link {
 public:
  virtual ~Link() = default;

  virtual LinkFraming framing() const = 0;

  // Sends count bytes; with end, the last of them ends the message. A
  // transport without END ignores it. An empty send sends nothing and
  // succeeds: END goes with the last byte written (VISA's
  // VI_ATTR_SEND_END_EN), and there is none; a USBTMC transfer cannot even
  // carry no bytes. sent tells how many went out, also on failure.
  // Statuses as viWrite returns them.
  virtual ViStatus send(const uint8_t* data, size_t count, bool end, const IoSettings& io,
                        const Deadline& deadline, size_t& sent) = 0;
  // Receives at most capacity (at least one) bytes of the message being
  // read, and at least one unless the message ends with none left
  // (received 0, end set). end: the last byte received ends the message.
  // With io.term_char_enabled a device that can may be asked to stop on the
  // character; bytes beyond it may come all the same. Statuses as viRead
  // returns them.
  virtual ViStatus receive(uint8_t* buffer, size_t capacity, const IoSettings& io,
                           const Deadline& deadline, size_t& received, bool& end) = 0;
  // Device clear: the device drops pending input and output.
  virtual ViStatus clear(const IoSettings& io) = 0;
  // The device's status byte by the transport's own means;
  // VI_ERROR_NSUP_OPER where it has none (the VISA rules then ask "*STB?").
  virtual ViStatus read_status_byte(const IoSettings& io, uint8_t& status_byte) = 0;
  // viAssertTrigger with VI_TRIG_PROT_DEFAULT: the transport's own trigger
  // message (VXI-11 device_trigger, HiSLIP Trigger, USB488 TRIGGER).
  // VI_ERROR_NSUP_OPER where it has none.
  virtual ViStatus assert_trigger(const IoSettings& io) {
    (void)io;
    return VI_ERROR_NSUP_OPER;
  }
  // viGpibControlREN: mode is one of VI_GPIB_REN_*. VI_ERROR_NSUP_OPER
  // where the transport has no remote/local control.
  virtual ViStatus control_ren(const IoSettings& io, uint16_t mode) {
    (void)io;
    (void)mode;
    return VI_ERROR_NSUP_OPER;
  }
  // The device's side of a session's lock, so that sessions of other
  // processes contend through the instrument (visa/api/device_lock.h).
  // Asks for the exclusive lock, or the shared one under key, waiting for
  // it until deadline at most. VI_ERROR_RSRC_LOCKED when another holds it
  // then. A transport with nothing to ask (a raw socket, a claimed USB
  // interface: their LockTreatment in transports.h) succeeds at once.
  virtual ViStatus device_lock(const IoSettings& io, bool exclusive, const std::string& key,
                               const Deadline& deadline) {
    (void)io;
    (void)exclusive;
    (void)key;
    (void)deadline;
    return VI_SUCCESS;
  }
  // Gives up the lock of that kind at the device, the open-time exclusive
  // lock (LinkOptions::lock_device) included. A device that holds none for
  // us has nothing to give up: that is no failure.
  virtual ViStatus device_unlock(const IoSettings& io, bool exclusive) {
    (void)io;
    (void)exclusive;
    return VI_SUCCESS;
  }
  // viFlush's low-level buffers, where the transport has a driver that
  // holds bytes (a serial port's queues): drops what was received and not
  // yet read, sends what was handed over and not yet sent (within
  // deadline), or drops that. Nothing where the transport has none.
  virtual ViStatus flush_driver(bool discard_received, bool send_unsent, bool discard_unsent,
                                const Deadline& deadline) {
    (void)discard_received;
    (void)send_unsent;
    (void)discard_unsent;
    (void)deadline;
    return VI_SUCCESS;
  }
  // The attributes the link itself keeps, by their VISA id (a serial
  // line's settings and modem lines), each as a number of the attribute's
  // width; VI_ERROR_NSUP_ATTR for one it does not keep. A value out of
  // range, or one the device's driver refuses: VI_ERROR_NSUP_ATTR_STATE.
  virtual ViStatus get_line_attribute(ViAttr attribute, uint64_t& value) {
    (void)attribute;
    value = 0;
    return VI_ERROR_NSUP_ATTR;
  }
  virtual ViStatus set_line_attribute(ViAttr attribute, uint64_t value) {
    (void)attribute;
    (void)value;
    return VI_ERROR_NSUP_ATTR;
  }
  // Ends the link on the device, bounded in time; the link is unusable after.
  // Service requests stop with it (see ServiceRequestListener).
  virtual ViStatus close() = 0;

  // Ends at once whatever wait another thread has this link in, and makes
  // every later operation fail at once; close() then only releases. The
  // one operation that may run beside another on the same link.
  virtual void interrupt() {}
  // Fills in what the transport knows of the link.
  virtual void describe(LinkFacts& facts) const { (void)facts; }

  // Starts passing the device's service requests to listener, which must
  // stay valid until disable_service_requests() or close() has returned;
  // enabling again replaces the listener. An operation like the others
  // (never beside one on the same link), bounded like them by the session
  // timeout and the transport's margin where the device must be asked.
  // VI_ERROR_NSUP_OPER where the transport, or this resource, cannot carry
  // service requests (a raw socket; VXI-11 reached over IPv6; a USB
  // interface without an Interrupt-IN endpoint).
  virtual ViStatus enable_service_requests(ServiceRequestListener& listener,
                                           const IoSettings& io) {
    (void)listener;
    (void)io;
    return VI_ERROR_NSUP_OPER;
  }
  // Stops passing them on. The listener is not called once this returns,
  // whatever the status, which tells whether the device could be told.
  virtual ViStatus disable_service_requests(const IoSettings& io) {
    (void)io;
    return VI_SUCCESS;
  }
};

}  // namespace visa

#endif
