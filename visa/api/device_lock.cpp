#include "visa/api/device_lock.h"

namespace visa {

// Locks are this process's alone for now: nothing is asked of the device.
ViStatus change_device_lock(Link&, const IoSettings&, const DeviceLockChange&) {
  return VI_SUCCESS;
}

}  // namespace visa
