#include "visa/api/device_lock.h"

namespace visa {

// What the device hears of a lock is each link's business: VXI-11 and HiSLIP
// ask the instrument, the other transports nothing (Link::device_lock).
ViStatus change_device_lock(Link& link, const IoSettings& io, const DeviceLockChange& change) {
  if (change.acquire) return link.device_lock(io, change.exclusive, change.key, change.deadline);
  return link.device_unlock(io, change.exclusive);
}

}  // namespace visa
