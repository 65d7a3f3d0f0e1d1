// The transports: one descriptor per protocol of what a session may rely on
// beyond the Link interface, and the one table from a parsed resource name
// to the link that serves it. The links read their own descriptor here; the
// table (transports.cpp) pairs each descriptor with its link's opener, or
// with none where this build lacks the transport.
#ifndef MORVELT_VISA_TRANSPORTS_H
#define MORVELT_VISA_TRANSPORTS_H

#include <chrono>
#include <memory>

#include "visa/api/visa_abi.h"
#include "visa/links/link.h"
#include "visa/links/resource_name.h"

namespace visa {

// What a transport does with LinkOptions::lock_device.
enum class LockTreatment {
  // The device keeps the lock: the open asks for it, waits for it up to
  // LinkOptions::lock_wait() beyond the open deadline, and asks the device
  // to wait no longer.
  kDeviceLock,
  // The session is exclusive by its nature (a claimed USB interface): the
  // lock option asks the device nothing, and the open succeeds without it.
  kExclusiveByNature,
  // The wire has no lock: only sessions of this process are kept out (the
  // session layer's own locks), and the device is asked nothing.
  kProcessOnly,
};

struct Transport {
  Protocol protocol;
  // How much longer than VI_ATTR_TMO_VALUE a write, read, device clear or
  // status byte read may take (none when the timeout is VI_TMO_INFINITE).
  std::chrono::milliseconds io_margin;
  LockTreatment lock;
  // The wire marks the end of a message (END, DataEnd, EOM); a raw socket's
  // bytes are one stream.
  bool marks_end;
};

// VXI-11: the device answers at its own io_timeout, which is the session
// timeout, and that answer needs time to arrive.
constexpr Transport kVxi11Transport{Protocol::kVxi11, std::chrono::milliseconds(300),
                                    LockTreatment::kDeviceLock, true};
// HiSLIP: the server has no timeout of its own to answer with, so there is
// nothing to wait for beyond the session timeout.
constexpr Transport kHislipTransport{Protocol::kHislip, std::chrono::milliseconds(0),
                                     LockTreatment::kDeviceLock, true};
// USBTMC: a transfer that times out is aborted the class's way within the
// margin. Built only where the build's one gate, MORVELT_USBTMC, is open
// (Linux; a vendor VISA serves USB instruments on Windows).
constexpr Transport kUsbtmcTransport{Protocol::kUsbtmc, std::chrono::milliseconds(400),
                                     LockTreatment::kExclusiveByNature, true};
// TCPIP SOCKET: raw TCP, with neither END nor a timeout of the device's
// own.
constexpr Transport kSocketTransport{Protocol::kSocket, std::chrono::milliseconds(0),
                                     LockTreatment::kProcessOnly, false};

// ASRL INSTR: a serial port, with no END on the wire and no timeout of the
// device's own. The port is this program's alone while open (on Linux the
// exclusive open and an advisory lock, on Windows an open without
// sharing), so a lock asks the device nothing.
constexpr Transport kSerialTransport{Protocol::kSerial, std::chrono::milliseconds(0),
                                     LockTreatment::kExclusiveByNature, false};

// Opens a link with the transport of name.protocol; VI_ERROR_RSRC_NFOUND
// where this build has none.
ViStatus open_link(const ResourceName& name, const LinkOptions& options,
                   std::unique_ptr<Link>& out);

}  // namespace visa

#endif
