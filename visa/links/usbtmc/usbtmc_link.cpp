#include "visa/links/usbtmc/usbtmc_link.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "proto/ascii.h"
#include "proto/usbtmc.h"

namespace visa {

namespace {

// Standard USB requests and descriptors (USB 2.0, chapter 9).
constexpr uint8_t kRequestTypeStandardIn = 0x80;
constexpr uint8_t kGetDescriptor = 6;
constexpr uint8_t kStringDescriptorType = 3;
constexpr uint16_t kLanguageIdsIndex = 0;
constexpr uint16_t kMaxDescriptorSize = 255;
constexpr uint8_t kStringDescriptorHeader = 2;  // bLength, bDescriptorType
constexpr uint8_t kEndpointDirectionIn = 0x80;
constexpr uint8_t kEndpointTypeMask = 0x03;
constexpr uint8_t kEndpointTypeBulk = 0x02;
constexpr uint8_t kEndpointTypeInterrupt = 0x03;

// READ_STATUS_BYTE response: status, bTag, status byte. Interrupt-IN
// notification: bNotify1 (D7 set, bTag), bNotify2 the status byte.
constexpr size_t kStatusByteAt = 2;
constexpr size_t kNotifyTagAt = 0;
constexpr size_t kNotifyStatusAt = 1;
constexpr uint8_t kNotifyTagMask = 0x7F;
constexpr size_t kNotifySize = 2;

// CHECK_ABORT_BULK_IN_STATUS, CHECK_CLEAR_STATUS: the flags byte.
constexpr size_t kCheckFlagsAt = 1;
// USB488 interface capabilities: the interface is a 488.2 one.
constexpr uint8_t kUsb488Is4882 = 0x04;

int timeout_for(const Deadline& deadline) {
  // libusb takes 0 as "no limit"; a passed deadline still gets one
  // millisecond, which lets a completed transfer be collected.
  const int ms = deadline.wait_ms();
  if (ms < 0) return 0;
  return ms == 0 ? 1 : ms;
}


ViStatus transfer_failure(int code) {
  switch (code) {
    case LIBUSB_ERROR_TIMEOUT:
      return VI_ERROR_TMO;
    case LIBUSB_ERROR_NO_DEVICE:
      return VI_ERROR_CONN_LOST;
    default:
      return VI_ERROR_IO;
  }
}

// A string descriptor of an opened device (its serial number, its
// manufacturer or product name), read with the open deadline (libusb's own
// helper waits a fixed second per request).
bool read_serial(const LibusbApi& usb, libusb_device_handle* handle, uint8_t index,
                 const Deadline& deadline, std::string& serial) {
  if (index == 0) return false;
  uint8_t buffer[kMaxDescriptorSize];
  int got = usb.control_transfer(handle, kRequestTypeStandardIn, kGetDescriptor,
                                 kStringDescriptorType << 8 | kLanguageIdsIndex, 0, buffer,
                                 kMaxDescriptorSize, static_cast<unsigned>(timeout_for(deadline)));
  if (got < kStringDescriptorHeader + 2) return false;
  const uint16_t language = static_cast<uint16_t>(buffer[2] | buffer[3] << 8);
  got = usb.control_transfer(handle, kRequestTypeStandardIn, kGetDescriptor,
                             static_cast<uint16_t>(kStringDescriptorType << 8 | index), language,
                             buffer, kMaxDescriptorSize, static_cast<unsigned>(timeout_for(deadline)));
  if (got < kStringDescriptorHeader || buffer[1] != kStringDescriptorType) return false;
  const int length = std::min<int>(got, buffer[0]);
  serial.clear();
  // UTF-16LE; anything outside ASCII cannot match a resource name.
  for (int i = kStringDescriptorHeader; i + 1 < length; i += 2) {
    serial.push_back(buffer[i + 1] == 0 && buffer[i] < 0x80 ? static_cast<char>(buffer[i]) : '?');
  }
  return true;
}

struct InterfaceChoice {
  int number = -1;
  uint8_t protocol = 0;
  uint16_t interrupt_packet_size = 0;
  UsbtmcLink::Endpoints endpoints;
};

// The first USBTMC interface of the active configuration, or the named
// one when it is a USBTMC interface.
bool choose_interface(const libusb_config_descriptor& config, int wanted, InterfaceChoice& out) {
  for (int i = 0; i < config.bNumInterfaces; ++i) {
    const libusb_interface& entry = config.interface[i];
    if (entry.num_altsetting < 1) continue;
    const libusb_interface_descriptor& setting = entry.altsetting[0];
    if (wanted >= 0 && setting.bInterfaceNumber != wanted) continue;
    if (setting.bInterfaceClass != usbtmc::kInterfaceClass ||
        setting.bInterfaceSubClass != usbtmc::kInterfaceSubclass) {
      if (wanted >= 0) return false;
      continue;
    }
    InterfaceChoice choice;
    choice.number = setting.bInterfaceNumber;
    choice.protocol = setting.bInterfaceProtocol;
    for (int e = 0; e < setting.bNumEndpoints; ++e) {
      const libusb_endpoint_descriptor& endpoint = setting.endpoint[e];
      const uint8_t type = endpoint.bmAttributes & kEndpointTypeMask;
      const bool in = (endpoint.bEndpointAddress & kEndpointDirectionIn) != 0;
      if (type == kEndpointTypeBulk && in && choice.endpoints.bulk_in == 0) {
        choice.endpoints.bulk_in = endpoint.bEndpointAddress;
        choice.endpoints.bulk_in_packet_size = endpoint.wMaxPacketSize;
      } else if (type == kEndpointTypeBulk && !in && choice.endpoints.bulk_out == 0) {
        choice.endpoints.bulk_out = endpoint.bEndpointAddress;
      } else if (type == kEndpointTypeInterrupt && in && choice.endpoints.interrupt_in == 0) {
        choice.endpoints.interrupt_in = endpoint.bEndpointAddress;
        choice.interrupt_packet_size = endpoint.wMaxPacketSize;
      }
    }
    const UsbtmcLink::Endpoints& found = choice.endpoints;
    if (found.bulk_in == 0 || found.bulk_out == 0 || found.bulk_in_packet_size == 0) {
      return false;
    }
    out = choice;
    return true;
  }
  return false;
}

}  // namespace

UsbtmcLink::UsbtmcLink(const LibusbApi& usb, libusb_context* context,
                       libusb_device_handle* handle, int interface_number,
                       const Endpoints& endpoints, bool reattach_driver)
    : usb_(usb),
      context_(context),
      handle_(handle),
      interface_number_(interface_number),
      endpoints_(endpoints),
      reattach_driver_(reattach_driver) {}

UsbtmcLink::~UsbtmcLink() { release(); }

ViStatus UsbtmcLink::open(const ResourceName& name, const LinkOptions&,
                          std::unique_ptr<Link>& out) {
  // USB has no device locks: a claimed interface is the session's alone.
  const LibusbApi* usb = libusb_api();
  if (usb == nullptr) return VI_ERROR_RSRC_NFOUND;
  const Deadline deadline = Deadline::after(kOpenDeadline);
  libusb_context* context = nullptr;
  if (usb->init(&context) != LIBUSB_SUCCESS) return VI_ERROR_RSRC_NFOUND;

  libusb_device** devices = nullptr;
  const ssize_t count = usb->get_device_list(context, &devices);
  libusb_device_handle* handle = nullptr;
  libusb_device* device = nullptr;
  libusb_device_descriptor found_descriptor{};
  std::string found_serial;
  for (ssize_t i = 0; i < count && handle == nullptr && !deadline.expired(); ++i) {
    libusb_device_descriptor descriptor;
    if (usb->get_device_descriptor(devices[i], &descriptor) != LIBUSB_SUCCESS) continue;
    if (descriptor.idVendor != name.vendor_id || descriptor.idProduct != name.product_id) continue;
    libusb_device_handle* candidate = nullptr;
    // A node we may not open is "not found", as for any VISA.
    if (usb->open(devices[i], &candidate) != LIBUSB_SUCCESS) continue;
    std::string serial;
    if (read_serial(*usb, candidate, descriptor.iSerialNumber, deadline, serial) &&
        ascii::equals_nocase(serial, name.serial)) {
      handle = candidate;
      device = devices[i];
      found_descriptor = descriptor;
      found_serial = serial;
    } else {
      usb->close(candidate);
    }
  }

  ViStatus status = VI_ERROR_RSRC_NFOUND;
  InterfaceChoice choice;
  bool reattach = false;
  if (handle != nullptr) {
    libusb_config_descriptor* config = nullptr;
    bool chosen = false;
    if (usb->get_active_config_descriptor(device, &config) == LIBUSB_SUCCESS) {
      chosen = choose_interface(*config, name.interface_number, choice);
      usb->free_config_descriptor(config);
    }
    if (chosen) {
      if (usb->kernel_driver_active(handle, choice.number) == 1) {
        reattach = usb->detach_kernel_driver(handle, choice.number) == LIBUSB_SUCCESS;
      }
      const int claimed = usb->claim_interface(handle, choice.number);
      if (claimed == LIBUSB_SUCCESS) {
        status = VI_SUCCESS;
      } else {
        status = claimed == LIBUSB_ERROR_BUSY ? VI_ERROR_RSRC_BUSY : VI_ERROR_RSRC_NFOUND;
        if (reattach) usb->attach_kernel_driver(handle, choice.number);
      }
    }
    if (status != VI_SUCCESS) usb->close(handle);
  }
  if (devices != nullptr) usb->free_device_list(devices, 1);
  if (status != VI_SUCCESS) {
    usb->exit(context);
    return status;
  }

  std::unique_ptr<UsbtmcLink> link(
      new UsbtmcLink(*usb, context, handle, choice.number, choice.endpoints, reattach));
  // Without an answer the device is taken to have no TermChar support.
  uint8_t answer[usbtmc::kCapabilitiesLength];
  const int got = link->control(usbtmc::kRequestTypeInterface, usbtmc::kGetCapabilities, 0,
                                static_cast<uint16_t>(choice.number), answer,
                                usbtmc::kCapabilitiesLength, deadline);
  usbtmc::Capabilities capabilities;
  LinkFacts::Usb& facts = link->facts_;
  if (got > 0 && usbtmc::decode_capabilities(answer, static_cast<size_t>(got), capabilities) &&
      capabilities.status == usbtmc::kStatusSuccess) {
    link->device_term_char_ = (capabilities.device_capabilities & usbtmc::kCapTermChar) != 0;
    facts.is_488_compliant = choice.protocol == usbtmc::kProtocolUsb488 &&
                              (capabilities.usb488_interface_capabilities & kUsb488Is4882) != 0;
  }
  facts.vendor_id = found_descriptor.idVendor;
  facts.product_id = found_descriptor.idProduct;
  facts.serial = found_serial;
  read_serial(*usb, handle, found_descriptor.iManufacturer, deadline, facts.manufacturer);
  read_serial(*usb, handle, found_descriptor.iProduct, deadline, facts.model);
  facts.interface_number = static_cast<int16_t>(choice.number);
  facts.protocol = choice.protocol;
  facts.max_interrupt_size = choice.interrupt_packet_size;
  out = std::move(link);
  return VI_SUCCESS;
}

uint8_t UsbtmcLink::take_tag() {
  last_tag_ = usbtmc::next_tag(last_tag_);
  return last_tag_;
}

int UsbtmcLink::bulk(uint8_t endpoint, uint8_t* data, int size, int& done,
                     const Deadline& deadline) {
  done = 0;
  for (;;) {
    if (interrupted_) return LIBUSB_ERROR_INTERRUPTED;
    const Deadline slice = Deadline::earliest(deadline, Deadline::after(kInterruptCheck));
    int moved = 0;
    const int result = usb_.bulk_transfer(handle_, endpoint, data + done, size - done, &moved,
                                          static_cast<unsigned>(timeout_for(slice)));
    done += moved;
    if (result == LIBUSB_ERROR_NO_DEVICE) lost_ = true;
    // Only the slice ended: the transfer goes on where it stopped (whole
    // packets moved so far, so the device sees one transfer).
    if (result == LIBUSB_ERROR_TIMEOUT && !deadline.expired() && done < size) continue;
    return result;
  }
}

void UsbtmcLink::describe(LinkFacts& facts) const { facts.usb = facts_; }

int UsbtmcLink::control(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index,
                        uint8_t* data, uint16_t size, const Deadline& deadline) {
  if (interrupted_) return LIBUSB_ERROR_INTERRUPTED;
  const int result = usb_.control_transfer(handle_, request_type, request, value, index, data,
                                           size, static_cast<unsigned>(timeout_for(deadline)));
  if (result == LIBUSB_ERROR_NO_DEVICE) lost_ = true;
  return result;
}

ViStatus UsbtmcLink::send_transfer(const std::vector<uint8_t>& transfer, uint8_t tag,
                                   const Deadline& deadline) {
  int done = 0;
  const int result = bulk(endpoints_.bulk_out, const_cast<uint8_t*>(transfer.data()),
                          static_cast<int>(transfer.size()), done, deadline);
  if (result == LIBUSB_SUCCESS && done == static_cast<int>(transfer.size())) return VI_SUCCESS;
  if (lost_) return VI_ERROR_CONN_LOST;
  if (result == LIBUSB_ERROR_TIMEOUT) {
    abort_bulk_out(tag);
    return lost_ ? VI_ERROR_CONN_LOST : VI_ERROR_TMO;
  }
  return transfer_failure(result);
}

ViStatus UsbtmcLink::write(const uint8_t* data, uint32_t count, const IoSettings& io,
                           uint32_t& written) {
  written = 0;
  if (lost_) return VI_ERROR_CONN_LOST;
  // The rest of a reply the link cut at the termination character belongs
  // to the last query: a new message interrupts it, as on the device.
  pending_.clear();
  pending_eom_ = false;
  const Deadline deadline = io_deadline(io.timeout_ms);
  // A transfer carries at least one byte, so an empty write sends nothing.
  while (written < count) {
    const uint32_t size = std::min(count - written, kMaxTransferSize);
    const bool last = written + size == count;
    const uint8_t tag = take_tag();
    const ViStatus status = send_transfer(
        usbtmc::encode_dev_dep_msg_out(tag, data + written, size, last && io.send_end), tag,
        deadline);
    if (status != VI_SUCCESS) return status;
    written += size;
  }
  return VI_SUCCESS;
}

ViStatus UsbtmcLink::receive_reply(uint8_t tag, uint32_t requested, const Deadline& deadline,
                                   Reply& reply) {
  const size_t packet = endpoints_.bulk_in_packet_size;
  // Room for the header, the data, alignment bytes and the short packet
  // that ends the transfer.
  const size_t room = (usbtmc::kHeaderSize + requested + packet - 1) / packet * packet + packet;
  std::vector<uint8_t> buffer(room);
  for (;;) {
    int got = 0;
    const int result = bulk(endpoints_.bulk_in, buffer.data(), static_cast<int>(room), got,
                            deadline);
    if (result == LIBUSB_ERROR_TIMEOUT) {
      abort_bulk_in(tag);
      return lost_ ? VI_ERROR_CONN_LOST : VI_ERROR_TMO;
    }
    if (result != LIBUSB_SUCCESS) return transfer_failure(result);
    // A zero-length packet left over from an earlier transfer.
    if (got == 0) continue;
    const bool ended = got < static_cast<int>(room);
    usbtmc::BulkHeader header;
    if (usbtmc::decode_header(buffer.data(), static_cast<size_t>(got), header) !=
            usbtmc::HeaderCheck::kOk ||
        header.msg_id != usbtmc::kDevDepMsgIn || header.transfer_size > requested) {
      if (!ended) abort_bulk_in(tag);
      return lost_ ? VI_ERROR_CONN_LOST : VI_ERROR_IO;
    }
    const size_t size = header.transfer_size;
    size_t have = std::min(static_cast<size_t>(got) - usbtmc::kHeaderSize, size);
    reply.data.assign(buffer.begin() + usbtmc::kHeaderSize,
                      buffer.begin() + static_cast<std::ptrdiff_t>(usbtmc::kHeaderSize + have));
    // The rest of the transfer's data, when the device ended packets short
    // before it had sent TransferSize bytes.
    while (have < size) {
      const int more_result = bulk(endpoints_.bulk_in, buffer.data(), static_cast<int>(room), got,
                                   deadline);
      if (more_result == LIBUSB_ERROR_TIMEOUT) {
        abort_bulk_in(tag);
        return lost_ ? VI_ERROR_CONN_LOST : VI_ERROR_TMO;
      }
      if (more_result != LIBUSB_SUCCESS) return transfer_failure(more_result);
      const size_t take = std::min(static_cast<size_t>(got), size - have);
      reply.data.insert(reply.data.end(), buffer.begin(),
                        buffer.begin() + static_cast<std::ptrdiff_t>(take));
      have += take;
    }
    // A reply to another request (the tail of an aborted one) is never
    // taken as the answer.
    if (header.tag != tag) continue;
    reply.eom = (header.attributes & usbtmc::kAttrEom) != 0;
    reply.term_char = (header.attributes & usbtmc::kAttrTermCharMatched) != 0;
    return VI_SUCCESS;
  }
}

bool UsbtmcLink::take_pending(uint8_t* buffer, uint32_t count, const IoSettings& io,
                              uint32_t& received, ViStatus& status) {
  bool at_term_char = false;
  const size_t take =
      through_term_char(pending_.data(), std::min<size_t>(pending_.size(), count), io, at_term_char);
  std::memcpy(buffer, pending_.data(), take);
  received = static_cast<uint32_t>(take);
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(take));
  if (pending_.empty() && pending_eom_) {
    pending_eom_ = false;
    status = VI_SUCCESS;
    return true;
  }
  if (at_term_char) {
    status = VI_SUCCESS_TERM_CHAR;
    return true;
  }
  if (received == count) {
    status = VI_SUCCESS_MAX_CNT;
    return true;
  }
  return false;
}

ViStatus UsbtmcLink::read(uint8_t* buffer, uint32_t count, const IoSettings& io,
                          uint32_t& received) {
  received = 0;
  if (lost_) return VI_ERROR_CONN_LOST;
  if (count == 0) return VI_SUCCESS_MAX_CNT;
  ViStatus status = VI_SUCCESS;
  if (!pending_.empty() && take_pending(buffer, count, io, received, status)) return status;
  const Deadline deadline = io_deadline(io.timeout_ms);
  const bool device_stops = io.term_char_enabled && device_term_char_;
  while (received < count) {
    const uint32_t requested = std::min(count - received, kMaxTransferSize);
    const uint8_t tag = take_tag();
    status = send_transfer(
        usbtmc::encode_request_dev_dep_msg_in(tag, requested, device_stops, io.term_char), tag,
        deadline);
    if (status != VI_SUCCESS) return status;
    Reply reply;
    status = receive_reply(tag, requested, deadline, reply);
    if (status != VI_SUCCESS) return status;
    size_t take = reply.data.size();
    if (!device_stops) {
      bool at_term_char = false;
      take = through_term_char(reply.data.data(), reply.data.size(), io, at_term_char);
      if (at_term_char) reply.term_char = true;
      if (take < reply.data.size()) {
        pending_.assign(reply.data.begin() + static_cast<std::ptrdiff_t>(take), reply.data.end());
        pending_eom_ = reply.eom;
        reply.eom = false;
      }
    }
    std::memcpy(buffer + received, reply.data.data(), take);
    received += static_cast<uint32_t>(take);
    if (reply.eom) return VI_SUCCESS;
    if (reply.term_char && io.term_char_enabled) return VI_SUCCESS_TERM_CHAR;
  }
  return VI_SUCCESS_MAX_CNT;
}

void UsbtmcLink::drain_bulk_in(const Deadline& deadline) {
  const size_t packet = endpoints_.bulk_in_packet_size;
  std::vector<uint8_t> buffer(packet * 4);
  while (!deadline.expired() && !lost_) {
    int got = 0;
    const int result = bulk(endpoints_.bulk_in, buffer.data(), static_cast<int>(buffer.size()),
                            got, deadline);
    if (result != LIBUSB_SUCCESS || got < static_cast<int>(buffer.size())) return;
  }
}

void UsbtmcLink::abort_bulk_in(uint8_t tag) {
  const Deadline deadline = Deadline::after(kAbortBudget);
  uint8_t answer[usbtmc::kCheckAbortLength] = {};
  int got = control(usbtmc::kRequestTypeEndpoint, usbtmc::kInitiateAbortBulkIn, tag,
                    endpoints_.bulk_in, answer, usbtmc::kInitiateAbortLength, deadline);
  // Not in progress or failed: nothing of that transfer is on its way.
  if (got < 1 || answer[0] != usbtmc::kStatusSuccess) return;
  drain_bulk_in(deadline);
  while (!deadline.expired() && !lost_) {
    got = control(usbtmc::kRequestTypeEndpoint, usbtmc::kCheckAbortBulkInStatus, 0,
                  endpoints_.bulk_in, answer, usbtmc::kCheckAbortLength, deadline);
    if (got < 2 || answer[0] != usbtmc::kStatusPending) return;
    if (answer[kCheckFlagsAt] & usbtmc::kBulkInFifoBytes) drain_bulk_in(deadline);
  }
}

void UsbtmcLink::abort_bulk_out(uint8_t tag) {
  const Deadline deadline = Deadline::after(kAbortBudget);
  uint8_t answer[usbtmc::kCheckAbortLength] = {};
  int got = control(usbtmc::kRequestTypeEndpoint, usbtmc::kInitiateAbortBulkOut, tag,
                    endpoints_.bulk_out, answer, usbtmc::kInitiateAbortLength, deadline);
  if (got < 1 || answer[0] != usbtmc::kStatusSuccess) return;
  while (!deadline.expired() && !lost_) {
    got = control(usbtmc::kRequestTypeEndpoint, usbtmc::kCheckAbortBulkOutStatus, 0,
                  endpoints_.bulk_out, answer, usbtmc::kCheckAbortLength, deadline);
    if (got < 1 || answer[0] != usbtmc::kStatusPending) break;
  }
  // The device halted Bulk-OUT for the abort.
  if (!lost_) usb_.clear_halt(handle_, endpoints_.bulk_out);
}

ViStatus UsbtmcLink::clear(const IoSettings& io) {
  if (lost_) return VI_ERROR_CONN_LOST;
  pending_.clear();
  pending_eom_ = false;
  const Deadline deadline =
      io.timeout_ms == VI_TMO_INFINITE ? Deadline::after(kAbortBudget)
                                       : Deadline::after(std::chrono::milliseconds(io.timeout_ms) +
                                                         kAbortBudget);
  uint8_t answer[usbtmc::kCheckClearLength] = {};
  int got = control(usbtmc::kRequestTypeInterface, usbtmc::kInitiateClear, 0,
                    static_cast<uint16_t>(interface_number_), answer,
                    usbtmc::kInitiateClearLength, deadline);
  if (got < 1) return lost_ ? VI_ERROR_CONN_LOST : transfer_failure(got);
  if (answer[0] != usbtmc::kStatusSuccess) return VI_ERROR_IO;
  for (;;) {
    if (deadline.expired()) return VI_ERROR_TMO;
    got = control(usbtmc::kRequestTypeInterface, usbtmc::kCheckClearStatus, 0,
                  static_cast<uint16_t>(interface_number_), answer, usbtmc::kCheckClearLength,
                  deadline);
    if (got < 1) return lost_ ? VI_ERROR_CONN_LOST : transfer_failure(got);
    if (answer[0] != usbtmc::kStatusPending) break;
    if (got > 1 && (answer[kCheckFlagsAt] & usbtmc::kBulkInFifoBytes)) drain_bulk_in(deadline);
  }
  if (answer[0] != usbtmc::kStatusSuccess) return VI_ERROR_IO;
  return usb_.clear_halt(handle_, endpoints_.bulk_out) == LIBUSB_SUCCESS ? VI_SUCCESS
                                                                         : VI_ERROR_IO;
}

ViStatus UsbtmcLink::read_status_byte(const IoSettings& io, uint8_t& status_byte) {
  if (lost_) return VI_ERROR_CONN_LOST;
  const Deadline deadline =
      Deadline::earliest(io_deadline(io.timeout_ms), Deadline::after(kAbortBudget + kAbortBudget));
  last_status_tag_ = usbtmc::next_status_tag(last_status_tag_);
  uint8_t answer[usbtmc::kReadStatusByteLength] = {};
  const int got = control(usbtmc::kRequestTypeInterface, usbtmc::kUsb488ReadStatusByte,
                          last_status_tag_, static_cast<uint16_t>(interface_number_), answer,
                          usbtmc::kReadStatusByteLength, deadline);
  if (got < static_cast<int>(usbtmc::kReadStatusByteLength)) {
    return lost_ ? VI_ERROR_CONN_LOST : (got < 0 ? transfer_failure(got) : VI_ERROR_IO);
  }
  if (answer[0] != usbtmc::kStatusSuccess || answer[1] != last_status_tag_) return VI_ERROR_IO;
  if (endpoints_.interrupt_in == 0) {
    status_byte = answer[kStatusByteAt];
    return VI_SUCCESS;
  }
  // With an Interrupt-IN endpoint the status byte comes there, tagged.
  for (;;) {
    uint8_t notify[kNotifySize] = {};
    int done = 0;
    const int result = usb_.interrupt_transfer(handle_, endpoints_.interrupt_in, notify,
                                               sizeof notify, &done,
                                               static_cast<unsigned>(timeout_for(deadline)));
    if (result != LIBUSB_SUCCESS) return transfer_failure(result);
    if (done == static_cast<int>(kNotifySize) &&
        (notify[kNotifyTagAt] & kNotifyTagMask) == last_status_tag_) {
      status_byte = notify[kNotifyStatusAt];
      return VI_SUCCESS;
    }
  }
}

void UsbtmcLink::release() {
  if (handle_ == nullptr) return;
  if (!lost_) {
    usb_.release_interface(handle_, interface_number_);
    if (reattach_driver_) usb_.attach_kernel_driver(handle_, interface_number_);
  }
  usb_.close(handle_);
  usb_.exit(context_);
  handle_ = nullptr;
  context_ = nullptr;
}

ViStatus UsbtmcLink::close() {
  release();
  return VI_SUCCESS;
}

}  // namespace visa
