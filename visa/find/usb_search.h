// The USB search (Linux): every USBTMC interface (class 0xFE, subclass 3)
// of every device libusb lists, as USB0::0xVVVV::0xPPPP::SERIAL::INSTR for
// a device's first USBTMC interface and ...::SERIAL::N::INSTR for any
// further one (N its interface number). The serial number is read over the
// default control pipe, so nothing is claimed and no kernel driver is
// detached; a device the user may not open is still listed, its serial
// number then read from sysfs. A device with no serial number cannot be
// named, and is left out. No libusb-1.0: nothing found.
#ifndef MORVELT_VISA_FIND_USB_SEARCH_H
#define MORVELT_VISA_FIND_USB_SEARCH_H

#include <chrono>
#include <vector>

#include "visa/find/found_resource.h"
#include "visa/links/usbtmc/libusb_api.h"

namespace visa::find {

std::vector<FoundResource> search_usb(std::chrono::milliseconds bound);
// The same through the libusb functions given (a test's, whose open fails).
std::vector<FoundResource> search_usb_through(const LibusbApi& usb,
                                             std::chrono::milliseconds bound);

}  // namespace visa::find

#endif
