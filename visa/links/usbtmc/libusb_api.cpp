#include "visa/links/usbtmc/libusb_api.h"

#include <dlfcn.h>

#include <mutex>

namespace visa {

namespace {

// The run-time name of Debian's libusb-1.0-0 (the unversioned name comes
// only with the development package).
constexpr const char* kLibusbName = "libusb-1.0.so.0";

template <typename Function>
bool bind(void* library, const char* name, Function& out) {
  out = reinterpret_cast<Function>(dlsym(library, name));
  return out != nullptr;
}

bool bind_all(void* library, LibusbApi& api) {
  return bind(library, "libusb_init", api.init) && bind(library, "libusb_exit", api.exit) &&
         bind(library, "libusb_get_device_list", api.get_device_list) &&
         bind(library, "libusb_free_device_list", api.free_device_list) &&
         bind(library, "libusb_get_device_descriptor", api.get_device_descriptor) &&
         bind(library, "libusb_get_active_config_descriptor", api.get_active_config_descriptor) &&
         bind(library, "libusb_free_config_descriptor", api.free_config_descriptor) &&
         bind(library, "libusb_open", api.open) && bind(library, "libusb_close", api.close) &&
         bind(library, "libusb_kernel_driver_active", api.kernel_driver_active) &&
         bind(library, "libusb_detach_kernel_driver", api.detach_kernel_driver) &&
         bind(library, "libusb_attach_kernel_driver", api.attach_kernel_driver) &&
         bind(library, "libusb_claim_interface", api.claim_interface) &&
         bind(library, "libusb_release_interface", api.release_interface) &&
         bind(library, "libusb_bulk_transfer", api.bulk_transfer) &&
         bind(library, "libusb_interrupt_transfer", api.interrupt_transfer) &&
         bind(library, "libusb_control_transfer", api.control_transfer) &&
         bind(library, "libusb_clear_halt", api.clear_halt) &&
         bind(library, "libusb_get_bus_number", api.get_bus_number) &&
         bind(library, "libusb_get_device_address", api.get_device_address);
}

}  // namespace

const LibusbApi* libusb_api() {
  static std::once_flag once;
  static LibusbApi api;
  static bool bound = false;
  std::call_once(once, [] {
    void* library = dlopen(kLibusbName, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return;
    bound = bind_all(library, api);
    if (!bound) dlclose(library);
  });
  return bound ? &api : nullptr;
}

}  // namespace visa
