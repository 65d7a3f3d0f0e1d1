// morvelt-usb-sim: the simulated instrument as a USBTMC device on an emulated
// USB bus. It builds a umockdev test bed (the sysfs tree and /dev/bus/usb
// nodes of one or two devices) and answers the usbdevfs ioctls that an
// unmodified libusb sends from any process running under umockdev's preload
// library with UMOCKDEV_DIR set to the test bed. When the bed is ready it
// prints "ready DIR"; afterwards one "event ..." line per notable request.
// SIGTERM or SIGINT end it with status 0.
#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <signal.h>
#include <umockdev.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "proto/usb.h"
#include "proto/usbtmc.h"
#include "sim/family.h"
#include "sim/instrument.h"
#include "sim/message_log.h"
#include "sim/setup_store.h"
#include "sim/usbtmc_device.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Descriptor layout and standard requests (USB 2.0, chapter 9), as the
// library reads them.
using usb::kEndpointDescriptorSize;
using usb::kEndpointDescriptorType;
using usb::kGetDescriptor;
using usb::kInterfaceDescriptorSize;
using usb::kInterfaceDescriptorType;
using usb::kDeviceDescriptorSize;
using usb::kDeviceDescriptorType;
using usb::kStringDescriptorType;
constexpr uint8_t kConfigDescriptorType = usb::kConfigurationDescriptorType;
constexpr uint8_t kConfigDescriptorSize = usb::kConfigurationDescriptorSize;
constexpr uint8_t kBulkTransfer = usb::kTransferTypeBulk;
constexpr uint8_t kRequestTypeStandardIn = usb::kRequestTypeStandardDeviceIn;
constexpr size_t kSetupSize = usb::kSetupPacketSize;
// This device's own choices.
constexpr uint16_t kUsb20 = 0x0200;
constexpr uint8_t kControlPacketSize = 64;
constexpr uint16_t kHighSpeedBulkPacketSize = 512;
constexpr uint8_t kSelfPowered = 0xC0;
constexpr uint8_t kMaxPower100mA = 50;  // in 2 mA units
constexpr uint8_t kVendorClass = 0xFF;
constexpr uint8_t kManufacturerIndex = 1;
constexpr uint8_t kProductIndex = 2;
constexpr uint8_t kSerialIndex = 3;

constexpr const char* kManufacturer = "Morvelt";
constexpr const char* kProduct = "Simulated instrument";
constexpr const char* kKernelDriver = "usbtmc";
constexpr int kFirstDeviceNumber = 2;
constexpr int kBusNumber = 1;

struct Options {
  sim::Family family = sim::Family::kPLQ;
  std::optional<std::string> identity;
  std::optional<std::string> store_dir;
  std::optional<std::string> log_file;
  uint16_t vendor_id = 0x1D50;
  uint16_t product_id = 0x6A01;
  std::string serial = "MV0001";
  std::optional<std::string> second_serial;
  bool tmc_not_first = false;
  bool kernel_driver = false;
  bool claimed_elsewhere = false;
  // Non-zero: the device is unplugged when this many messages have come in.
  unsigned long unplug_after = 0;
  sim::UsbtmcFaults faults;
};

const char* kUsage =
    "usage: morvelt-usb-sim [--family PLQ|QN|PLT] [--identity TEXT] [--store DIR] [--log FILE]\n"
    "       [--vid N] [--pid N] [--serial TEXT] [--second-device SERIAL] [--tmc-not-first]\n"
    "       [--kernel-driver] [--claimed-elsewhere] [--packet-limit N] [--reply-limit N]\n"
    "       [--no-bulk-in-reply] [--wrong-tag-first] [--no-term-char] [--bad-tag-inverse]\n"
    "       [--unplug-after N] [--zero-length-packets] [--wrong-tag-always]\n";

bool parse_number(const char* text, unsigned long max, unsigned long& value) {
  char* end = nullptr;
  errno = 0;
  value = std::strtoul(text, &end, 0);
  return errno == 0 && end != text && *end == '\0' && value <= max;
}

bool parse_options(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    const bool has_value = i + 1 < argc;
    unsigned long number = 0;
    if (flag == "--family" && has_value) {
      const auto family = sim::parse_family(argv[++i]);
      if (!family) return false;
      options.family = *family;
    } else if (flag == "--identity" && has_value) {
      options.identity = argv[++i];
    } else if (flag == "--store" && has_value) {
      options.store_dir = argv[++i];
    } else if (flag == "--log" && has_value) {
      options.log_file = argv[++i];
    } else if (flag == "--vid" && has_value && parse_number(argv[++i], 0xFFFF, number)) {
      options.vendor_id = static_cast<uint16_t>(number);
    } else if (flag == "--pid" && has_value && parse_number(argv[++i], 0xFFFF, number)) {
      options.product_id = static_cast<uint16_t>(number);
    } else if (flag == "--serial" && has_value) {
      options.serial = argv[++i];
    } else if (flag == "--second-device" && has_value) {
      options.second_serial = argv[++i];
    } else if (flag == "--tmc-not-first") {
      options.tmc_not_first = true;
    } else if (flag == "--kernel-driver") {
      options.kernel_driver = true;
    } else if (flag == "--claimed-elsewhere") {
      options.claimed_elsewhere = true;
    } else if (flag == "--packet-limit" && has_value && parse_number(argv[++i], 1 << 20, number) &&
               number > 0) {
      options.faults.packet_limit = number;
    } else if (flag == "--reply-limit" && has_value && parse_number(argv[++i], 1 << 20, number) &&
               number > 0) {
      options.faults.reply_limit = number;
    } else if (flag == "--no-bulk-in-reply") {
      options.faults.no_bulk_in_reply = true;
    } else if (flag == "--wrong-tag-first") {
      options.faults.wrong_tag_first = true;
    } else if (flag == "--bad-tag-inverse") {
      options.faults.bad_tag_inverse = true;
    } else if (flag == "--unplug-after" && has_value && parse_number(argv[++i], 1 << 20, number) &&
               number > 0) {
      options.unplug_after = number;
    } else if (flag == "--zero-length-packets") {
      options.faults.bulk_in_flood = sim::UsbtmcFaults::BulkInFlood::kZeroLengthPackets;
    } else if (flag == "--wrong-tag-always") {
      options.faults.bulk_in_flood = sim::UsbtmcFaults::BulkInFlood::kWrongTag;
    } else if (flag == "--no-term-char") {
      options.faults.no_term_char = true;
    } else {
      return false;
    }
  }
  return true;
}

void put_u16(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value));
  out.push_back(static_cast<uint8_t>(value >> 8));
}

void add_interface(std::vector<uint8_t>& out, uint8_t number, uint8_t cls, uint8_t subclass,
                   uint8_t protocol, uint8_t out_endpoint, uint8_t in_endpoint) {
  const uint8_t endpoints = 2;
  out.insert(out.end(), {kInterfaceDescriptorSize, kInterfaceDescriptorType, number, 0, endpoints,
                         cls, subclass, protocol, 0});
  for (const uint8_t address : {out_endpoint, in_endpoint}) {
    out.insert(out.end(), {kEndpointDescriptorSize, kEndpointDescriptorType, address, kBulkTransfer});
    put_u16(out, kHighSpeedBulkPacketSize);
    out.push_back(0);
  }
}

// The device descriptor followed by the configuration, as the sysfs
// "descriptors" attribute holds them.
std::vector<uint8_t> descriptors(const Options& options) {
  std::vector<uint8_t> out = {kDeviceDescriptorSize, kDeviceDescriptorType};
  put_u16(out, kUsb20);
  out.insert(out.end(), {0, 0, 0, kControlPacketSize});
  put_u16(out, options.vendor_id);
  put_u16(out, options.product_id);
  put_u16(out, 0x0100);
  out.insert(out.end(), {kManufacturerIndex, kProductIndex, kSerialIndex, 1});

  std::vector<uint8_t> interfaces;
  uint8_t count = 0;
  if (options.tmc_not_first) {
    add_interface(interfaces, count++, kVendorClass, 0, 0, 0x03, 0x84);
  }
  add_interface(interfaces, count++, usbtmc::kInterfaceClass, usbtmc::kInterfaceSubclass,
                usbtmc::kProtocolUsb488, 0x01, 0x82);
  const uint16_t total = static_cast<uint16_t>(kConfigDescriptorSize + interfaces.size());
  out.insert(out.end(), {kConfigDescriptorSize, kConfigDescriptorType});
  put_u16(out, total);
  out.insert(out.end(), {count, 1, 0, kSelfPowered, kMaxPower100mA});
  out.insert(out.end(), interfaces.begin(), interfaces.end());
  return out;
}

// One emulated device: its node, strings, SCPI model and USBTMC endpoints.
struct Device {
  std::string node;  // /dev/bus/usb/BBB/DDD
  std::string serial;
  std::string label;  // prefix of its event lines
  std::vector<uint8_t> descriptors;
  std::unique_ptr<sim::Instrument> instrument;
  std::unique_ptr<sim::UsbtmcDevice> tmc;
  bool driver_bound = false;
  unsigned long messages = 0;  // complete Bulk-OUT transfers
  bool unplugged = false;
};

// An URB the client submitted and has not reaped yet.
struct Urb {
  UMockdevIoctlClient* client = nullptr;
  UMockdevIoctlData* data = nullptr;  // the struct usbdevfs_urb, one reference held
  UMockdevIoctlData* buffer = nullptr;
  Device* device = nullptr;
};

struct Bus {
  std::mutex mutex;
  std::vector<std::unique_ptr<Device>> devices;
  std::list<Urb> waiting_in;  // Bulk-IN URBs without data yet
  std::list<Urb> completed;   // ready to be reaped
  Options options;
};

Bus bus;

void print_event(const Device& device, const std::string& text) {
  std::printf("event %s%s\n", device.label.c_str(), text.c_str());
  std::fflush(stdout);
}

void flush_model_events(Device& device) {
  for (const std::string& text : device.tmc->take_events()) print_event(device, text);
}

// The unsigned int an ioctl's argument points to.
unsigned int pointed_number(UMockdevIoctlData* arg) {
  UMockdevIoctlData* value = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned int), nullptr);
  return value == nullptr ? 0 : *reinterpret_cast<unsigned int*>(value->data);
}

Device* device_of(UMockdevIoctlClient* client) {
  const char* node = umockdev_ioctl_client_get_devnode(client);
  for (auto& device : bus.devices) {
    if (node != nullptr && device->node == node) return device.get();
  }
  return nullptr;
}

usbdevfs_urb* urb_of(const Urb& urb) { return reinterpret_cast<usbdevfs_urb*>(urb.data->data); }

// Gives waiting Bulk-IN URBs whatever the device has to send now.
void serve_bulk_in() {
  for (auto it = bus.waiting_in.begin(); it != bus.waiting_in.end();) {
    usbdevfs_urb* urb = urb_of(*it);
    const auto bytes = it->device->tmc->bulk_in(static_cast<size_t>(urb->buffer_length));
    if (!bytes) {
      ++it;
      continue;
    }
    if (!bytes->empty()) std::memcpy(it->buffer->data, bytes->data(), bytes->size());
    urb->actual_length = static_cast<int>(bytes->size());
    urb->status = 0;
    bus.completed.push_back(*it);
    it = bus.waiting_in.erase(it);
  }
}

// A control URB: the setup packet, then room for the data stage.
void control_urb(Device& device, usbdevfs_urb* urb, uint8_t* buffer) {
  const uint8_t request_type = buffer[0];
  const uint8_t request = buffer[1];
  const uint16_t value = static_cast<uint16_t>(buffer[2] | buffer[3] << 8);
  const uint16_t index = static_cast<uint16_t>(buffer[4] | buffer[5] << 8);
  const uint16_t length = static_cast<uint16_t>(buffer[6] | buffer[7] << 8);
  std::optional<std::vector<uint8_t>> answer;
  if (request_type == kRequestTypeStandardIn && request == kGetDescriptor) {
    const uint8_t type = static_cast<uint8_t>(value >> 8);
    const uint8_t descriptor_index = static_cast<uint8_t>(value);
    if (type == kStringDescriptorType) {
      switch (descriptor_index) {
        case usb::kLanguageIdsIndex: answer = usb::encode_language_ids(usb::kLanguageEnglishUnitedStates); break;
        case kManufacturerIndex: answer = usb::encode_string_descriptor(kManufacturer); break;
        case kProductIndex: answer = usb::encode_string_descriptor(kProduct); break;
        case kSerialIndex: answer = usb::encode_string_descriptor(device.serial); break;
        default: break;
      }
    } else if (type == kDeviceDescriptorType) {
      answer = std::vector<uint8_t>(device.descriptors.begin(),
                                    device.descriptors.begin() + kDeviceDescriptorSize);
    } else if (type == kConfigDescriptorType) {
      answer = std::vector<uint8_t>(device.descriptors.begin() + kDeviceDescriptorSize,
                                    device.descriptors.end());
    }
  } else {
    answer = device.tmc->control(request_type, request, value, index, length);
    flush_model_events(device);
  }
  if (!answer) {
    urb->status = -EPIPE;
    urb->actual_length = 0;
    return;
  }
  const size_t size = std::min<size_t>(answer->size(), length);
  std::memcpy(buffer + kSetupSize, answer->data(), size);
  urb->actual_length = static_cast<int>(size);
  urb->status = 0;
}

void complete(UMockdevIoctlClient* client, long result, int error) {
  umockdev_ioctl_client_complete(client, result, error);
}

gboolean submit_urb(UMockdevIoctlClient* client, Device& device) {
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
  if (data == nullptr) {
    complete(client, -1, EFAULT);
    return TRUE;
  }
  usbdevfs_urb* urb = reinterpret_cast<usbdevfs_urb*>(data->data);
  UMockdevIoctlData* buffer = umockdev_ioctl_data_resolve(
      data, G_STRUCT_OFFSET(usbdevfs_urb, buffer), static_cast<size_t>(urb->buffer_length), nullptr);
  Urb entry{client, static_cast<UMockdevIoctlData*>(g_object_ref(data)), buffer, &device};
  if (urb->type == USBDEVFS_URB_TYPE_CONTROL && buffer != nullptr && urb->buffer_length >= 8) {
    control_urb(device, urb, buffer->data);
    bus.completed.push_back(entry);
  } else if (urb->type == USBDEVFS_URB_TYPE_BULK && (urb->endpoint & 0x80) == 0) {
    device.tmc->bulk_out(buffer != nullptr ? buffer->data : nullptr,
                         static_cast<size_t>(urb->buffer_length));
    flush_model_events(device);
    urb->actual_length = urb->buffer_length;
    urb->status = 0;
    bus.completed.push_back(entry);
    if (bus.options.unplug_after != 0 && ++device.messages == bus.options.unplug_after) {
      device.unplugged = true;
      print_event(device, "UNPLUGGED");
    }
  } else if (urb->type == USBDEVFS_URB_TYPE_BULK && buffer != nullptr) {
    bus.waiting_in.push_back(entry);
  } else {
    g_object_unref(entry.data);
    complete(client, -1, EINVAL);
    return TRUE;
  }
  serve_bulk_in();
  complete(client, 0, 0);
  return TRUE;
}

gboolean reap_urb(UMockdevIoctlClient* client) {
  serve_bulk_in();
  for (auto it = bus.completed.begin(); it != bus.completed.end(); ++it) {
    if (it->client != client) continue;
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    UMockdevIoctlData* pointer = umockdev_ioctl_data_resolve(arg, 0, sizeof(gpointer), nullptr);
    umockdev_ioctl_data_set_ptr(pointer, 0, it->data);
    complete(client, 0, 0);
    g_object_unref(it->data);
    bus.completed.erase(it);
    return TRUE;
  }
  // The node always polls ready, so the client asks again: never block.
  complete(client, -1, EAGAIN);
  return TRUE;
}

gboolean discard_urb(UMockdevIoctlClient* client) {
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  const gulong address = *reinterpret_cast<gulong*>(arg->data);
  for (auto it = bus.waiting_in.begin(); it != bus.waiting_in.end(); ++it) {
    if (it->client != client || it->data->client_addr != address) continue;
    usbdevfs_urb* urb = urb_of(*it);
    urb->status = -ENOENT;
    urb->actual_length = 0;
    bus.completed.push_back(*it);
    bus.waiting_in.erase(it);
    complete(client, 0, 0);
    return TRUE;
  }
  complete(client, -1, EINVAL);
  return TRUE;
}

gboolean on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer) {
  std::lock_guard<std::mutex> lock(bus.mutex);
  Device* device = device_of(client);
  if (device == nullptr) return FALSE;
  const unsigned long request = umockdev_ioctl_client_get_request(client);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  if (device->unplugged && request != USBDEVFS_REAPURB && request != USBDEVFS_REAPURBNDELAY &&
      request != USBDEVFS_DISCARDURB) {
    complete(client, -1, ENODEV);
    return TRUE;
  }
  switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
      UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(guint32), nullptr);
      *reinterpret_cast<guint32*>(caps->data) =
          USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
          USBDEVFS_CAP_REAP_AFTER_DISCONNECT | USBDEVFS_CAP_ZERO_PACKET;
      complete(client, 0, 0);
      return TRUE;
    }
    case USBDEVFS_CLAIMINTERFACE: {
      const unsigned int number = pointed_number(arg);
      if (bus.options.claimed_elsewhere || device->driver_bound) {
        print_event(*device, "CLAIM_REFUSED " + std::to_string(number));
        complete(client, -1, EBUSY);
        return TRUE;
      }
      print_event(*device, "CLAIM " + std::to_string(number));
      complete(client, 0, 0);
      return TRUE;
    }
    case USBDEVFS_RELEASEINTERFACE:
      print_event(*device, "RELEASE " + std::to_string(pointed_number(arg)));
      complete(client, 0, 0);
      return TRUE;
    case USBDEVFS_CLEAR_HALT: {
      const unsigned int endpoint = pointed_number(arg);
      device->tmc->clear_halt(static_cast<uint8_t>(endpoint));
      flush_model_events(*device);
      complete(client, 0, 0);
      return TRUE;
    }
    case USBDEVFS_SETCONFIGURATION:
    case USBDEVFS_SETINTERFACE:
    case USBDEVFS_RESET:
    case USBDEVFS_RESETEP:
      complete(client, 0, 0);
      return TRUE;
    case USBDEVFS_GETDRIVER: {
      UMockdevIoctlData* driver =
          umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_getdriver), nullptr);
      auto* query = reinterpret_cast<usbdevfs_getdriver*>(driver->data);
      if (!device->driver_bound) {
        complete(client, -1, ENODATA);
        return TRUE;
      }
      std::snprintf(query->driver, sizeof query->driver, "%s", kKernelDriver);
      complete(client, 0, 0);
      return TRUE;
    }
    case USBDEVFS_IOCTL: {
      UMockdevIoctlData* command = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_ioctl), nullptr);
      const auto* call = reinterpret_cast<usbdevfs_ioctl*>(command->data);
      if (call->ioctl_code == static_cast<int>(USBDEVFS_DISCONNECT) && device->driver_bound) {
        device->driver_bound = false;
        print_event(*device, "DRIVER_DETACHED " + std::to_string(call->ifno));
        complete(client, 0, 0);
      } else if (call->ioctl_code == static_cast<int>(USBDEVFS_CONNECT) && !device->driver_bound) {
        device->driver_bound = true;
        print_event(*device, "DRIVER_ATTACHED " + std::to_string(call->ifno));
        complete(client, 0, 0);
      } else {
        complete(client, -1, ENODATA);
      }
      return TRUE;
    }
    case USBDEVFS_SUBMITURB:
      return submit_urb(client, *device);
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY:
      return reap_urb(client);
    case USBDEVFS_DISCARDURB:
      return discard_urb(client);
    default:
      complete(client, -1, ENOTTY);
      return TRUE;
  }
}

void on_client_vanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer) {
  std::lock_guard<std::mutex> lock(bus.mutex);
  for (auto* list : {&bus.waiting_in, &bus.completed}) {
    for (auto it = list->begin(); it != list->end();) {
      if (it->client == client) {
        g_object_unref(it->data);
        it = list->erase(it);
      } else {
        ++it;
      }
    }
  }
}

char hex_digit(unsigned value) { return "0123456789abcdef"[value & 0xF]; }

// The device in umockdev's text format (udevadm-like records).
std::string device_record(const Device& device, int number, const Options& options) {
  char buffer[32];
  std::string record = "P: /devices/pci0000:00/0000:00:14.0/usb1/1-" + std::to_string(number) + "\n";
  std::snprintf(buffer, sizeof buffer, "%03d/%03d", kBusNumber, number);
  record += "N: bus/usb/" + std::string(buffer) + "\n";
  record += "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\n";
  record += "E: BUSNUM=" + std::string(buffer, 3) + "\nE: DEVNUM=" + std::string(buffer + 4) + "\n";
  record += "E: DEVNAME=/dev/bus/usb/" + std::string(buffer) + "\n";
  record += "A: busnum=" + std::to_string(kBusNumber) + "\\n\n";
  record += "A: devnum=" + std::to_string(number) + "\\n\n";
  record += "A: speed=480\\n\nA: bConfigurationValue=1\\n\n";
  std::snprintf(buffer, sizeof buffer, "%04x", options.vendor_id);
  record += "A: idVendor=" + std::string(buffer) + "\\n\n";
  std::snprintf(buffer, sizeof buffer, "%04x", options.product_id);
  record += "A: idProduct=" + std::string(buffer) + "\\n\n";
  record += "A: serial=" + device.serial + "\\n\n";
  record += "H: descriptors=";
  for (uint8_t byte : device.descriptors) {
    record.push_back(hex_digit(byte >> 4));
    record.push_back(hex_digit(byte));
  }
  return record + "\n";
}

}  // namespace

int main(int argc, char** argv) {
  Options& options = bus.options;
  if (!parse_options(argc, argv, options)) {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  std::unique_ptr<sim::DirectoryStore> store;
  if (options.store_dir) {
    if (!sim::is_directory(*options.store_dir)) {
      std::fprintf(stderr, "morvelt-usb-sim: --store: '%s' is not a directory\n",
                   options.store_dir->c_str());
      return kExitUsage;
    }
    store = std::make_unique<sim::DirectoryStore>(*options.store_dir);
  }
  sim::FileMessageLog log;
  if (options.log_file && !log.open(*options.log_file)) {
    std::fprintf(stderr, "morvelt-usb-sim: cannot open log file '%s'\n", options.log_file->c_str());
    return kExitFailure;
  }

  // Blocked before the test bed starts its threads, so only sigwait takes them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::vector<std::string> serials = {options.serial};
  if (options.second_serial) serials.push_back(*options.second_serial);
  for (size_t i = 0; i < serials.size(); ++i) {
    auto device = std::make_unique<Device>();
    const int number = kFirstDeviceNumber + static_cast<int>(i);
    char node[32];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", kBusNumber, number);
    device->node = node;
    device->serial = serials[i];
    device->label = i == 0 ? "" : serials[i] + " ";
    device->descriptors = descriptors(options);
    device->driver_bound = options.kernel_driver;
    sim::InstrumentConfig config;
    config.family = options.family;
    config.identity = options.identity;
    config.store = store.get();
    device->instrument = std::make_unique<sim::Instrument>(config);
    // Only the first device's messages are logged: a second one must
    // never receive any.
    device->tmc = std::make_unique<sim::UsbtmcDevice>(
        *device->instrument, options.faults, i == 0 && options.log_file ? &log : nullptr);
    bus.devices.push_back(std::move(device));
  }

  UMockdevTestbed* testbed = umockdev_testbed_new();
  UMockdevIoctlBase* handler = umockdev_ioctl_base_new();
  g_signal_connect(handler, "handle-ioctl", G_CALLBACK(on_ioctl), nullptr);
  g_signal_connect(handler, "client-vanished", G_CALLBACK(on_client_vanished), nullptr);
  for (size_t i = 0; i < bus.devices.size(); ++i) {
    const Device& device = *bus.devices[i];
    GError* error = nullptr;
    // The handler first, so the node answers from the moment it exists.
    if (!umockdev_testbed_attach_ioctl(testbed, device.node.c_str(), handler, &error) ||
        !umockdev_testbed_add_from_string(
            testbed, device_record(device, kFirstDeviceNumber + static_cast<int>(i), options).c_str(),
            &error)) {
      std::fprintf(stderr, "morvelt-usb-sim: test bed: %s\n", error ? error->message : "failed");
      return kExitFailure;
    }
  }
  gchar* root = umockdev_testbed_get_root_dir(testbed);
  std::printf("ready %s\n", root);
  std::fflush(stdout);
  g_free(root);

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  g_object_unref(testbed);
  g_object_unref(handler);
  return kExitOk;
}
