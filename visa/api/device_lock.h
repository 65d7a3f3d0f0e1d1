// The instrument's side of a session's lock: VXI-11 device_lock and
// device_unlock, HiSLIP AsyncLock (exclusive, or shared with the key), so
// that sessions of other processes contend through the instrument.
// Sessions of this process contend in the LockRegistry first; this is
// called, with the session's I/O lock held, when a session takes its first
// lock of a kind (acquire) or gives up its last (release). The exclusive
// lock asked for at viOpen is taken by the link's own opening instead.
#ifndef MORVELT_VISA_DEVICE_LOCK_H
#define MORVELT_VISA_DEVICE_LOCK_H

#include <string>

#include "visa/links/link.h"
#include "visa/net/deadline.h"

namespace visa {

struct DeviceLockChange {
  bool acquire = true;  // else release
  bool exclusive = true;
  std::string key;                        // the shared lock's access key
  Deadline deadline = Deadline::never();  // for an acquire: what is left of the lock wait
};

// VI_SUCCESS, or the status the lock request met at the device; a failed
// acquire is undone in the registry by the caller.
ViStatus change_device_lock(Link& link, const IoSettings& io, const DeviceLockChange& change);

}  // namespace visa

#endif
