// Reading a USB device's descriptors through libusb, shared by the USBTMC
// link and the USB search: its strings, such as the serial number (over the
// default control pipe, so no interface is claimed), and libusb's timeout
// for a deadline.
#ifndef MORVELT_VISA_USB_DESCRIPTORS_H
#define MORVELT_VISA_USB_DESCRIPTORS_H

#include <cstdint>
#include <string>

#include "visa/links/usbtmc/libusb_api.h"
#include "visa/net/deadline.h"

namespace visa {

// libusb's timeout for a call that must end by deadline: what is left of
// it (0 is libusb's "no limit", for none). False when nothing is left: then
// the call is not made at all, so a loop of calls ends at the deadline.
bool libusb_timeout(const Deadline& deadline, unsigned& timeout_ms);

// A string descriptor of an opened device (`index`: its serial number, its
// manufacturer's or product's name), in the device's first language, read
// within the deadline (libusb's own helper waits a fixed second per
// request). Characters outside ASCII become '?'. False when the device has
// none or does not answer.
bool read_string_descriptor(const LibusbApi& usb, libusb_device_handle* handle, uint8_t index,
                            const Deadline& deadline, std::string& text);

}  // namespace visa

#endif
