// The instrument link: what a session needs of a transport. Each protocol
// (VXI-11, HiSLIP, USBTMC) implements it; the session table, the attributes
// and the exported functions know no protocol. Every operation ends within
// the session timeout plus the transport's own margin (its descriptor in
// transports.h). Which link serves a resource is the transport table's
// business (transports.h); this interface knows no sockets or resource names.
#ifndef MORVELT_VISA_LINK_H
#define MORVELT_VISA_LINK_H

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "visa/api/visa_abi.h"
#include "visa/net/deadline.h"

namespace visa {

// As VISA defines them: the I/O attributes of a new session.
constexpr ViUInt32 kDefaultTimeoutMs = 2000;
constexpr uint8_t kDefaultTermChar = '\n';

// The session's I/O attributes at the start of one call.
struct IoSettings {
  uint32_t timeout_ms = kDefaultTimeoutMs;  // VI_TMO_INFINITE for none
  bool term_char_enabled = false;           // a read ends on term_char
  uint8_t term_char = kDefaultTermChar;
  bool send_end = true;                     // END with the last byte of a write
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

  // Statuses as viWrite and viRead return them. An empty write sends nothing
  // and succeeds: END goes with the last byte written (VISA's
  // VI_ATTR_SEND_END_EN), and there is none; a USBTMC transfer cannot even
  // carry no bytes.
  virtual ViStatus write(const uint8_t* data, uint32_t count, const IoSettings& io,
                         uint32_t& written) = 0;
  virtual ViStatus read(uint8_t* buffer, uint32_t count, const IoSettings& io,
                        uint32_t& received) = 0;
  // Device clear: the device drops pending input and output.
  virtual ViStatus clear(const IoSettings& io) = 0;
  virtual ViStatus read_status_byte(const IoSettings& io, uint8_t& status_byte) = 0;
  // Ends the link on the device, bounded in time; the link is unusable after.
  // Service requests stop with it (see ServiceRequestListener).
  virtual ViStatus close() = 0;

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
