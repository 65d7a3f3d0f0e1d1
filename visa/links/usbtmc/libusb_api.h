// libusb-1.0, bound at run time: the library loads it only when a USB
// resource is opened, so a machine without it still reaches LAN instruments.
// The declarations come from libusb's own header; only the functions are
// taken from the loaded library.
#ifndef MORVELT_VISA_LIBUSB_API_H
#define MORVELT_VISA_LIBUSB_API_H

#include <libusb.h>

namespace visa {

struct LibusbApi {
  decltype(&libusb_init) init;
  decltype(&libusb_exit) exit;
  decltype(&libusb_get_device_list) get_device_list;
  decltype(&libusb_free_device_list) free_device_list;
  decltype(&libusb_get_device_descriptor) get_device_descriptor;
  decltype(&libusb_get_active_config_descriptor) get_active_config_descriptor;
  decltype(&libusb_free_config_descriptor) free_config_descriptor;
  decltype(&libusb_open) open;
  decltype(&libusb_close) close;
  decltype(&libusb_kernel_driver_active) kernel_driver_active;
  decltype(&libusb_detach_kernel_driver) detach_kernel_driver;
  decltype(&libusb_attach_kernel_driver) attach_kernel_driver;
  decltype(&libusb_claim_interface) claim_interface;
  decltype(&libusb_release_interface) release_interface;
  decltype(&libusb_bulk_transfer) bulk_transfer;
  decltype(&libusb_interrupt_transfer) interrupt_transfer;
  decltype(&libusb_control_transfer) control_transfer;
  decltype(&libusb_clear_halt) clear_halt;
  decltype(&libusb_get_bus_number) get_bus_number;
  decltype(&libusb_get_device_address) get_device_address;
};

// The bound functions, or null when libusb-1.0 is not installed (or lacks
// one of them). Loaded once; never unloaded.
const LibusbApi* libusb_api();

}  // namespace visa

#endif
