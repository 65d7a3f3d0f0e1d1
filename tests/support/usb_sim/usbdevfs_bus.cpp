#include "usbdevfs_bus.h"

#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "proto/usb.h"

namespace usbsim {

namespace {

constexpr const char* kKernelDriver = "usbtmc";
// A control URB's buffer starts with the setup packet.
constexpr size_t kSetupSize = usb::kSetupPacketSize;

void complete(UMockdevIoctlClient* client, long result, int error) {
  umockdev_ioctl_client_complete(client, result, error);
}

// The unsigned int an ioctl's argument points to.
unsigned int pointed_number(UMockdevIoctlData* arg) {
  UMockdevIoctlData* value = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned int), nullptr);
  return value == nullptr ? 0 : *reinterpret_cast<unsigned int*>(value->data);
}

usbdevfs_urb* urb_struct(UMockdevIoctlData* data) {
  return reinterpret_cast<usbdevfs_urb*>(data->data);
}

}  // namespace

UsbdevfsBus::UsbdevfsBus(BusConfig config) : config_(config) {}

UsbdevfsBus::~UsbdevfsBus() {
  if (handler_ != nullptr) g_object_unref(handler_);
}

void UsbdevfsBus::add(std::unique_ptr<Device> device) { devices_.push_back(std::move(device)); }

bool UsbdevfsBus::attach(UMockdevTestbed* testbed, std::string& error) {
  handler_ = umockdev_ioctl_base_new();
  g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(on_ioctl), this);
  g_signal_connect(handler_, "client-vanished", G_CALLBACK(on_client_vanished), this);
  for (const auto& device : devices_) {
    GError* failure = nullptr;
    // The handler first, so the node answers from the moment it exists.
    if (!umockdev_testbed_attach_ioctl(testbed, device->node.c_str(), handler_, &failure) ||
        !umockdev_testbed_add_from_string(
            testbed,
            testbed_record(config_.shape, device->descriptors, device->serial, device->number)
                .c_str(),
            &failure)) {
      error = failure != nullptr ? failure->message : "failed";
      return false;
    }
  }
  return true;
}

gboolean UsbdevfsBus::on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer bus) {
  return static_cast<UsbdevfsBus*>(bus)->handle_ioctl(client);
}

void UsbdevfsBus::on_client_vanished(UMockdevIoctlBase*, UMockdevIoctlClient* client,
                                     gpointer bus) {
  static_cast<UsbdevfsBus*>(bus)->forget_client(client);
}

void UsbdevfsBus::print_event(const Device& device, const std::string& text) {
  std::printf("event %s%s\n", device.label.c_str(), text.c_str());
  std::fflush(stdout);
}

void UsbdevfsBus::flush_model_events(Device& device) {
  for (const std::string& text : device.tmc->take_events()) print_event(device, text);
}

Device* UsbdevfsBus::device_of(UMockdevIoctlClient* client) {
  const char* node = umockdev_ioctl_client_get_devnode(client);
  for (auto& device : devices_) {
    if (node != nullptr && device->node == node) return device.get();
  }
  return nullptr;
}

void UsbdevfsBus::serve_bulk_in() {
  for (auto it = waiting_in_.begin(); it != waiting_in_.end();) {
    usbdevfs_urb* urb = urb_struct(it->data);
    const auto bytes = it->device->tmc->bulk_in(static_cast<size_t>(urb->buffer_length));
    if (!bytes) {
      ++it;
      continue;
    }
    if (!bytes->empty()) std::memcpy(it->buffer->data, bytes->data(), bytes->size());
    urb->actual_length = static_cast<int>(bytes->size());
    urb->status = 0;
    completed_.push_back(*it);
    it = waiting_in_.erase(it);
  }
}

void UsbdevfsBus::serve_interrupt_in() {
  for (auto it = waiting_interrupt_.begin(); it != waiting_interrupt_.end();) {
    usbdevfs_urb* urb = urb_struct(it->data);
    const auto packet = it->device->tmc->interrupt_in();
    if (!packet) {
      ++it;
      continue;
    }
    // A packet longer than the URB's buffer overflows it, as on a real bus.
    const size_t room = static_cast<size_t>(urb->buffer_length);
    const size_t size = std::min(room, packet->size());
    std::memcpy(it->buffer->data, packet->data(), size);
    urb->actual_length = static_cast<int>(size);
    urb->status = packet->size() > room ? -EOVERFLOW : 0;
    completed_.push_back(*it);
    it = waiting_interrupt_.erase(it);
  }
}

void UsbdevfsBus::control_urb(Device& device, usbdevfs_urb* urb, uint8_t* buffer) {
  const uint8_t request_type = buffer[0];
  const uint8_t request = buffer[1];
  const uint16_t value = static_cast<uint16_t>(buffer[2] | buffer[3] << 8);
  const uint16_t index = static_cast<uint16_t>(buffer[4] | buffer[5] << 8);
  const uint16_t length = static_cast<uint16_t>(buffer[6] | buffer[7] << 8);
  std::optional<std::vector<uint8_t>> answer;
  if (is_get_descriptor(request_type, request)) {
    answer = get_descriptor(device.descriptors, device.serial, value);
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

gboolean UsbdevfsBus::submit_urb(UMockdevIoctlClient* client, Device& device) {
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
  if (data == nullptr) {
    complete(client, -1, EFAULT);
    return TRUE;
  }
  usbdevfs_urb* urb = urb_struct(data);
  UMockdevIoctlData* buffer = umockdev_ioctl_data_resolve(
      data, G_STRUCT_OFFSET(usbdevfs_urb, buffer), static_cast<size_t>(urb->buffer_length), nullptr);
  Urb entry{client, static_cast<UMockdevIoctlData*>(g_object_ref(data)), buffer, &device};
  if (urb->type == USBDEVFS_URB_TYPE_CONTROL && buffer != nullptr &&
      urb->buffer_length >= static_cast<int>(kSetupSize)) {
    control_urb(device, urb, buffer->data);
    completed_.push_back(entry);
  } else if (urb->type == USBDEVFS_URB_TYPE_BULK && (urb->endpoint & usb::kEndpointDirectionIn) == 0) {
    device.tmc->bulk_out(buffer != nullptr ? buffer->data : nullptr,
                         static_cast<size_t>(urb->buffer_length));
    flush_model_events(device);
    urb->actual_length = urb->buffer_length;
    urb->status = 0;
    completed_.push_back(entry);
    if (config_.unplug_after != 0 && ++device.messages == config_.unplug_after) {
      device.unplugged = true;
      print_event(device, "UNPLUGGED");
    }
  } else if (urb->type == USBDEVFS_URB_TYPE_BULK && buffer != nullptr) {
    waiting_in_.push_back(entry);
  } else if (urb->type == USBDEVFS_URB_TYPE_INTERRUPT &&
             (urb->endpoint & usb::kEndpointDirectionIn) != 0 && buffer != nullptr) {
    waiting_interrupt_.push_back(entry);
  } else {
    g_object_unref(entry.data);
    complete(client, -1, EINVAL);
    return TRUE;
  }
  serve_bulk_in();
  serve_interrupt_in();
  complete(client, 0, 0);
  return TRUE;
}

gboolean UsbdevfsBus::reap_urb(UMockdevIoctlClient* client) {
  serve_bulk_in();
  serve_interrupt_in();
  for (auto it = completed_.begin(); it != completed_.end(); ++it) {
    if (it->client != client) continue;
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    UMockdevIoctlData* pointer = umockdev_ioctl_data_resolve(arg, 0, sizeof(gpointer), nullptr);
    umockdev_ioctl_data_set_ptr(pointer, 0, it->data);
    complete(client, 0, 0);
    g_object_unref(it->data);
    completed_.erase(it);
    return TRUE;
  }
  // The node always polls ready, so the client asks again: never block.
  complete(client, -1, EAGAIN);
  return TRUE;
}

gboolean UsbdevfsBus::discard_urb(UMockdevIoctlClient* client) {
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  const gulong address = *reinterpret_cast<gulong*>(arg->data);
  for (auto* waiting : {&waiting_in_, &waiting_interrupt_}) {
    for (auto it = waiting->begin(); it != waiting->end(); ++it) {
      if (it->client != client || it->data->client_addr != address) continue;
      usbdevfs_urb* urb = urb_struct(it->data);
      urb->status = -ENOENT;
      urb->actual_length = 0;
      completed_.push_back(*it);
      waiting->erase(it);
      complete(client, 0, 0);
      return TRUE;
    }
  }
  complete(client, -1, EINVAL);
  return TRUE;
}

gboolean UsbdevfsBus::handle_ioctl(UMockdevIoctlClient* client) {
  std::lock_guard<std::mutex> lock(mutex_);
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
      if (config_.claimed_elsewhere || device->driver_bound) {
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
      UMockdevIoctlData* command =
          umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_ioctl), nullptr);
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

void UsbdevfsBus::forget_client(UMockdevIoctlClient* client) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto* list : {&waiting_in_, &waiting_interrupt_, &completed_}) {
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

}  // namespace usbsim
