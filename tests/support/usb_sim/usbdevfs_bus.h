// The emulated USB bus: one or two devices, each the simulated instrument
// behind a USBTMC device model (sim::UsbtmcDevice), answering the usbdevfs
// ioctls that unmodified libusb sends from a process running under
// umockdev's preload library. The handlers run on umockdev's worker
// thread; the bus takes its lock in each.
#ifndef MORVELT_TESTS_USB_SIM_USBDEVFS_BUS_H
#define MORVELT_TESTS_USB_SIM_USBDEVFS_BUS_H

#include <umockdev.h>

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "descriptors.h"
#include "sim/instrument.h"
#include "sim/usbtmc_device.h"

struct usbdevfs_urb;

namespace usbsim {

struct BusConfig {
  DeviceShape shape;
  // The interface is held by another program: every claim is refused.
  bool claimed_elsewhere = false;
  // Non-zero: a device is unplugged when this many messages have come in.
  unsigned long unplug_after = 0;
};

// One emulated device: its node, strings, SCPI model and USBTMC endpoints.
struct Device {
  std::string node;  // /dev/bus/usb/BBB/DDD
  int number = 0;
  std::string serial;
  std::string label;  // prefix of its event lines
  std::vector<uint8_t> descriptors;
  std::unique_ptr<sim::Instrument> instrument;
  std::unique_ptr<sim::UsbtmcDevice> tmc;
  bool driver_bound = false;
  unsigned long messages = 0;  // complete Bulk-OUT transfers
  bool unplugged = false;
};

class UsbdevfsBus {
 public:
  explicit UsbdevfsBus(BusConfig config);
  UsbdevfsBus(const UsbdevfsBus&) = delete;
  UsbdevfsBus& operator=(const UsbdevfsBus&) = delete;

  // Devices are added before attach().
  void add(std::unique_ptr<Device> device);
  // Puts every device on the test bed and answers their nodes' ioctls from
  // then on; false with `error` set when the test bed refuses.
  bool attach(UMockdevTestbed* testbed, std::string& error);
  // Stops answering; the handler is released.
  ~UsbdevfsBus();

 private:
  // An URB the client submitted and has not reaped yet.
  struct Urb {
    UMockdevIoctlClient* client = nullptr;
    UMockdevIoctlData* data = nullptr;  // the struct usbdevfs_urb, one reference held
    UMockdevIoctlData* buffer = nullptr;
    Device* device = nullptr;
  };

  static gboolean on_ioctl(UMockdevIoctlBase* handler, UMockdevIoctlClient* client,
                           gpointer bus);
  static void on_client_vanished(UMockdevIoctlBase* handler, UMockdevIoctlClient* client,
                                 gpointer bus);

  gboolean handle_ioctl(UMockdevIoctlClient* client);
  void forget_client(UMockdevIoctlClient* client);
  Device* device_of(UMockdevIoctlClient* client);
  // Gives waiting Bulk-IN and Interrupt-IN URBs whatever their device has
  // to send now.
  void serve_bulk_in();
  void serve_interrupt_in();
  // A control URB: the setup packet, then room for the data stage.
  void control_urb(Device& device, usbdevfs_urb* urb, uint8_t* buffer);
  gboolean submit_urb(UMockdevIoctlClient* client, Device& device);
  gboolean reap_urb(UMockdevIoctlClient* client);
  gboolean discard_urb(UMockdevIoctlClient* client);
  void print_event(const Device& device, const std::string& text);
  void flush_model_events(Device& device);

  const BusConfig config_;
  UMockdevIoctlBase* handler_ = nullptr;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Device>> devices_;
  std::list<Urb> waiting_in_;         // Bulk-IN URBs without data yet
  std::list<Urb> waiting_interrupt_;  // Interrupt-IN URBs without a packet yet
  std::list<Urb> completed_;   // ready to be reaped
};

}  // namespace usbsim

#endif
