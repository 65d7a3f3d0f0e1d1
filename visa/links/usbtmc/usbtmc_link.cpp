#include "visa/links/usbtmc/usbtmc_link.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "proto/ascii.h"
#include "proto/usb.h"
#include "proto/usbtmc.h"
#include "visa/links/transports.h"
#include "visa/links/usbtmc/usb_descriptors.h"

namespace visa {

namespace {

// Time a timed-out transfer has for its abort sequence beyond the session
// timeout, and a device clear beyond it: the transport's I/O margin. A
// status byte read ends within the session timeout and never takes more
// than twice this.
constexpr std::chrono::milliseconds kAbortBudget = kUsbtmcTransport.io_margin;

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

struct InterfaceChoice {
  int number = -1;
  uint8_t protocol = 0;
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
      const uint8_t type = endpoint.bmAttributes & usb::kTransferTypeMask;
      const bool in = (endpoint.bEndpointAddress & usb::kEndpointDirectionIn) != 0;
      if (type == usb::kTransferTypeBulk && in && choice.endpoints.bulk_in == 0) {
        choice.endpoints.bulk_in = endpoint.bEndpointAddress;
        choice.endpoints.bulk_in_packet_size = endpoint.wMaxPacketSize;
      } else if (type == usb::kTransferTypeBulk && !in && choice.endpoints.bulk_out == 0) {
        choice.endpoints.bulk_out = endpoint.bEndpointAddress;
      } else if (type == usb::kTransferTypeInterrupt && in &&
                 choice.endpoints.interrupt_in == 0) {
        choice.endpoints.interrupt_in = endpoint.bEndpointAddress;
        choice.endpoints.interrupt_in_packet_size = endpoint.wMaxPacketSize;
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

UsbtmcLink::~UsbtmcLink() {
  relay_.detach();
  stop_watching();
  release();
}

ViStatus UsbtmcLink::open(const ResourceName& name, const LinkOptions&,
                          std::unique_ptr<Link>& out) {
  // No lock is asked for here (kUsbtmcTransport's lock treatment): a claimed
  // interface is the session's alone.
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
    if (read_string_descriptor(*usb, candidate, descriptor.iSerialNumber, deadline, serial) &&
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
    if (choice.protocol == usbtmc::kProtocolUsb488) {
      link->usb488_capabilities_ = capabilities.usb488_interface_capabilities;
    }
    facts.is_488_compliant =
        choice.protocol == usbtmc::kProtocolUsb488 &&
        (capabilities.usb488_interface_capabilities & usbtmc::kUsb488CapIs4882) != 0;
  }
  facts.vendor_id = found_descriptor.idVendor;
  facts.product_id = found_descriptor.idProduct;
  facts.serial = found_serial;
  read_string_descriptor(*usb, handle, found_descriptor.iManufacturer, deadline,
                         facts.manufacturer);
  read_string_descriptor(*usb, handle, found_descriptor.iProduct, deadline, facts.model);
  facts.interface_number = static_cast<int16_t>(choice.number);
  facts.protocol = choice.protocol;
  facts.max_interrupt_size = choice.endpoints.interrupt_in_packet_size;
  out = std::move(link);
  return VI_SUCCESS;
}

uint8_t UsbtmcLink::take_tag() {
  last_tag_ = usbtmc::next_tag(last_tag_);
  return last_tag_;
}

UsbtmcLink::IoDeadlines UsbtmcLink::io_deadlines(uint32_t timeout_ms, const Deadline& whole) {
  IoDeadlines deadlines;
  deadlines.whole = whole;
  const std::chrono::milliseconds timeout(timeout_ms);
  const std::chrono::milliseconds shortfall =
      timeout < kShortestTransferWait ? kShortestTransferWait - timeout
                                      : std::chrono::milliseconds(0);
  deadlines.transfers = whole.earlier_by(kAbortBudget - shortfall);
  return deadlines;
}

int UsbtmcLink::bulk(uint8_t endpoint, uint8_t* data, int size, int& done,
                     const Deadline& deadline) {
  done = 0;
  // The deadline is cut into slices of kInterruptCheck so that another
  // thread's interrupt() is seen; each slice keeps the rule of a whole
  // call: no libusb call once the deadline passed, never more time than
  // is left of it.
  for (;;) {
    if (interrupted_) return LIBUSB_ERROR_INTERRUPTED;
    const Deadline slice = Deadline::earliest(deadline, Deadline::after(kInterruptCheck));
    unsigned timeout_ms = 0;
    if (!libusb_timeout(slice, timeout_ms)) return LIBUSB_ERROR_TIMEOUT;
    int moved = 0;
    const int result =
        usb_.bulk_transfer(handle_, endpoint, data + done, size - done, &moved, timeout_ms);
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
  unsigned timeout_ms = 0;
  if (!libusb_timeout(deadline, timeout_ms)) return LIBUSB_ERROR_TIMEOUT;
  const int result = usb_.control_transfer(handle_, request_type, request, value, index, data,
                                           size, timeout_ms);
  if (result == LIBUSB_ERROR_NO_DEVICE) lost_ = true;
  return result;
}

ViStatus UsbtmcLink::send_transfer(const std::vector<uint8_t>& transfer, uint8_t tag,
                                   const IoDeadlines& deadlines) {
  int done = 0;
  const int result = bulk(endpoints_.bulk_out, const_cast<uint8_t*>(transfer.data()),
                          static_cast<int>(transfer.size()), done, deadlines.transfers);
  if (result == LIBUSB_SUCCESS && done == static_cast<int>(transfer.size())) return VI_SUCCESS;
  if (lost_) return VI_ERROR_CONN_LOST;
  if (result == LIBUSB_ERROR_TIMEOUT) {
    abort_bulk_out(tag, deadlines.whole);
    return lost_ ? VI_ERROR_CONN_LOST : VI_ERROR_TMO;
  }
  return transfer_failure(result);
}

LinkFraming UsbtmcLink::framing() const {
  return {kUsbtmcTransport.marks_end, kUsbtmcTransport.io_margin};
}

ViStatus UsbtmcLink::send(const uint8_t* data, size_t count, bool end, const IoSettings& io,
                          const Deadline& deadline, size_t& written) {
  written = 0;
  if (lost_) return VI_ERROR_CONN_LOST;
  const IoDeadlines deadlines = io_deadlines(io.timeout_ms, deadline);
  // A transfer carries at least one byte, so an empty write sends nothing.
  while (written < count) {
    const uint32_t size = static_cast<uint32_t>(std::min<size_t>(count - written, kMaxTransferSize));
    const bool last = written + size == count;
    const uint8_t tag = take_tag();
    const ViStatus status = send_transfer(
        usbtmc::encode_dev_dep_msg_out(tag, data + written, size, last && end), tag, deadlines);
    if (status != VI_SUCCESS) return status;
    written += size;
  }
  return VI_SUCCESS;
}

ViStatus UsbtmcLink::receive_reply(uint8_t tag, uint32_t requested, const IoDeadlines& deadlines,
                                   Reply& reply) {
  // Every pass below calls bulk(), which fails at once when the transfer
  // deadline has passed: neither skipped transfers (zero-length packets,
  // other bTags) nor a transfer coming a byte per packet outlast it.
  const Deadline& deadline = deadlines.transfers;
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
      abort_bulk_in(tag, deadlines.whole);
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
      if (!ended) abort_bulk_in(tag, deadlines.whole);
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
        abort_bulk_in(tag, deadlines.whole);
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
    return VI_SUCCESS;
  }
}

ViStatus UsbtmcLink::receive(uint8_t* buffer, size_t capacity, const IoSettings& io,
                             const Deadline& deadline, size_t& received, bool& end) {
  received = 0;
  end = false;
  if (lost_) return VI_ERROR_CONN_LOST;
  const IoDeadlines deadlines = io_deadlines(io.timeout_ms, deadline);
  const bool device_stops = io.term_char_enabled && device_term_char_;
  const uint32_t requested = static_cast<uint32_t>(std::min<size_t>(capacity, kMaxTransferSize));
  // A transfer with no bytes that does not end the message answers
  // nothing: ask again, within the same deadlines.
  for (;;) {
    const uint8_t tag = take_tag();
    ViStatus status = send_transfer(
        usbtmc::encode_request_dev_dep_msg_in(tag, requested, device_stops, io.term_char), tag,
        deadlines);
    if (status != VI_SUCCESS) return status;
    Reply reply;
    status = receive_reply(tag, requested, deadlines, reply);
    if (status != VI_SUCCESS) return status;
    if (!reply.data.empty()) std::memcpy(buffer, reply.data.data(), reply.data.size());
    received = reply.data.size();
    end = reply.eom;
    if (received > 0 || end) return VI_SUCCESS;
    if (deadlines.transfers.expired()) return VI_ERROR_TMO;
  }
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

Deadline UsbtmcLink::abort_deadline(const Deadline& whole) {
  return Deadline::earliest(whole, Deadline::after(kAbortBudget));
}

void UsbtmcLink::abort_bulk_in(uint8_t tag, const Deadline& whole) {
  const Deadline deadline = abort_deadline(whole);
  uint8_t answer[usbtmc::kCheckAbortLength] = {};
  int got = control(usbtmc::kRequestTypeEndpoint, usbtmc::kInitiateAbortBulkIn, tag,
                    endpoints_.bulk_in, answer, usbtmc::kInitiateAbortLength, deadline);
  usbtmc::InitiateAbortResponse initiated;
  // Not in progress or failed: nothing of that transfer is on its way.
  if (got < 0 ||
      !usbtmc::decode_initiate_abort_response(answer, static_cast<size_t>(got), initiated) ||
      initiated.status != usbtmc::kStatusSuccess) {
    return;
  }
  drain_bulk_in(deadline);
  while (!deadline.expired() && !lost_) {
    got = control(usbtmc::kRequestTypeEndpoint, usbtmc::kCheckAbortBulkInStatus, 0,
                  endpoints_.bulk_in, answer, usbtmc::kCheckAbortLength, deadline);
    usbtmc::CheckAbortResponse checked;
    if (got < 0 ||
        !usbtmc::decode_check_abort_response(answer, static_cast<size_t>(got), checked) ||
        checked.status != usbtmc::kStatusPending) {
      return;
    }
    if (checked.flags & usbtmc::kBulkInFifoBytes) drain_bulk_in(deadline);
  }
}

void UsbtmcLink::abort_bulk_out(uint8_t tag, const Deadline& whole) {
  const Deadline deadline = abort_deadline(whole);
  uint8_t answer[usbtmc::kCheckAbortLength] = {};
  int got = control(usbtmc::kRequestTypeEndpoint, usbtmc::kInitiateAbortBulkOut, tag,
                    endpoints_.bulk_out, answer, usbtmc::kInitiateAbortLength, deadline);
  usbtmc::InitiateAbortResponse initiated;
  if (got < 0 ||
      !usbtmc::decode_initiate_abort_response(answer, static_cast<size_t>(got), initiated) ||
      initiated.status != usbtmc::kStatusSuccess) {
    return;
  }
  while (!deadline.expired() && !lost_) {
    got = control(usbtmc::kRequestTypeEndpoint, usbtmc::kCheckAbortBulkOutStatus, 0,
                  endpoints_.bulk_out, answer, usbtmc::kCheckAbortLength, deadline);
    usbtmc::CheckAbortResponse checked;
    if (got < 0 ||
        !usbtmc::decode_check_abort_response(answer, static_cast<size_t>(got), checked) ||
        checked.status != usbtmc::kStatusPending) {
      break;
    }
  }
  // The device halted Bulk-OUT for the abort.
  if (!lost_) usb_.clear_halt(handle_, endpoints_.bulk_out);
}

ViStatus UsbtmcLink::clear(const IoSettings& io) {
  if (lost_) return VI_ERROR_CONN_LOST;
  const Deadline deadline =
      io.timeout_ms == VI_TMO_INFINITE ? Deadline::after(kAbortBudget)
                                       : Deadline::after(std::chrono::milliseconds(io.timeout_ms) +
                                                         kAbortBudget);
  uint8_t answer[usbtmc::kCheckClearLength] = {};
  int got = control(usbtmc::kRequestTypeInterface, usbtmc::kInitiateClear, 0,
                    static_cast<uint16_t>(interface_number_), answer,
                    usbtmc::kInitiateClearLength, deadline);
  if (got < 0) return lost_ ? VI_ERROR_CONN_LOST : transfer_failure(got);
  usbtmc::ClearResponse response;
  if (!usbtmc::decode_initiate_clear_response(answer, static_cast<size_t>(got), response) ||
      response.status != usbtmc::kStatusSuccess) {
    return VI_ERROR_IO;
  }
  for (;;) {
    if (deadline.expired()) return VI_ERROR_TMO;
    got = control(usbtmc::kRequestTypeInterface, usbtmc::kCheckClearStatus, 0,
                  static_cast<uint16_t>(interface_number_), answer, usbtmc::kCheckClearLength,
                  deadline);
    if (got < 0) return lost_ ? VI_ERROR_CONN_LOST : transfer_failure(got);
    if (!usbtmc::decode_check_clear_response(answer, static_cast<size_t>(got), response)) {
      return VI_ERROR_IO;
    }
    if (response.status != usbtmc::kStatusPending) break;
    if (response.flags & usbtmc::kBulkInFifoBytes) drain_bulk_in(deadline);
  }
  if (response.status != usbtmc::kStatusSuccess) return VI_ERROR_IO;
  return usb_.clear_halt(handle_, endpoints_.bulk_out) == LIBUSB_SUCCESS ? VI_SUCCESS
                                                                         : VI_ERROR_IO;
}

ViStatus UsbtmcLink::read_status_byte(const IoSettings& io, uint8_t& status_byte) {
  if (lost_) return VI_ERROR_CONN_LOST;
  const Deadline deadline = Deadline::earliest(
      io_deadlines(io.timeout_ms, io_deadline(io.timeout_ms, kAbortBudget)).transfers,
      Deadline::after(kAbortBudget + kAbortBudget));
  last_status_tag_ = usbtmc::next_status_tag(last_status_tag_);
  uint8_t answer[usbtmc::kReadStatusByteLength] = {};
  const int got = control(usbtmc::kRequestTypeInterface, usbtmc::kUsb488ReadStatusByte,
                          last_status_tag_, static_cast<uint16_t>(interface_number_), answer,
                          usbtmc::kReadStatusByteLength, deadline);
  if (got < 0) return lost_ ? VI_ERROR_CONN_LOST : transfer_failure(got);
  usbtmc::StatusByteResponse response;
  if (!usbtmc::decode_read_status_byte_response(answer, static_cast<size_t>(got), response) ||
      response.status != usbtmc::kStatusSuccess || response.tag != last_status_tag_) {
    return VI_ERROR_IO;
  }
  if (endpoints_.interrupt_in == 0) {
    status_byte = response.status_byte;
    return VI_SUCCESS;
  }
  // The watcher keeps the Interrupt-IN endpoint while it runs.
  if (watcher_.running()) return await_status_notification(last_status_tag_, deadline, status_byte);
  // With an Interrupt-IN endpoint the status byte comes there, tagged.
  // Notifications with other bTags are passed over until the deadline.
  for (;;) {
    uint8_t notify[usbtmc::kStatusNotificationSize] = {};
    int done = 0;
    unsigned timeout_ms = 0;
    if (!libusb_timeout(deadline, timeout_ms)) return VI_ERROR_TMO;
    const int result = usb_.interrupt_transfer(handle_, endpoints_.interrupt_in, notify,
                                               sizeof notify, &done, timeout_ms);
    if (result == LIBUSB_ERROR_NO_DEVICE) lost_ = true;
    if (result != LIBUSB_SUCCESS) return transfer_failure(result);
    usbtmc::StatusNotification notification;
    if (usbtmc::decode_status_notification(notify, static_cast<size_t>(done), notification) &&
        notification.tag == last_status_tag_) {
      status_byte = notification.status_byte;
      return VI_SUCCESS;
    }
  }
}

ViStatus UsbtmcLink::assert_trigger(const IoSettings& io) {
  if ((usb488_capabilities_ & usbtmc::kUsb488CapTrigger) == 0) return VI_ERROR_NSUP_OPER;
  if (lost_) return VI_ERROR_CONN_LOST;
  const IoDeadlines deadlines =
      io_deadlines(io.timeout_ms, io_deadline(io.timeout_ms, kUsbtmcTransport.io_margin));
  const uint8_t tag = take_tag();
  return send_transfer(usbtmc::encode_usb488_trigger(tag), tag, deadlines);
}

ViStatus UsbtmcLink::remote_local_request(uint8_t request, uint16_t value,
                                          const Deadline& deadline) {
  uint8_t answer[usbtmc::kUsb488ControlLength] = {};
  const int got = control(usbtmc::kRequestTypeInterface, request, value,
                          static_cast<uint16_t>(interface_number_), answer,
                          usbtmc::kUsb488ControlLength, deadline);
  if (got < 0) return lost_ ? VI_ERROR_CONN_LOST : transfer_failure(got);
  uint8_t status = usbtmc::kStatusFailed;
  if (!usbtmc::decode_usb488_control_response(answer, static_cast<size_t>(got), status) ||
      status != usbtmc::kStatusSuccess) {
    return VI_ERROR_IO;
  }
  return VI_SUCCESS;
}

ViStatus UsbtmcLink::control_ren(const IoSettings& io, uint16_t mode) {
  if ((usb488_capabilities_ & usbtmc::kUsb488CapRemoteLocal) == 0) return VI_ERROR_NSUP_OPER;
  if (lost_) return VI_ERROR_CONN_LOST;
  // A device answers these requests at once: bounded as the status byte's.
  const Deadline deadline = Deadline::earliest(io_deadline(io.timeout_ms, kAbortBudget),
                                               Deadline::after(kAbortBudget + kAbortBudget));
  // USB has no addressing: a device with REN asserted goes to remote with
  // the next message it receives, so "assert and address" asserts REN.
  bool go_to_local = false;
  bool ren = false;
  bool assert_ren = false;
  bool lockout = false;
  switch (mode) {
    case VI_GPIB_REN_DEASSERT:
      ren = true;
      break;
    case VI_GPIB_REN_ASSERT:
    case VI_GPIB_REN_ASSERT_ADDRESS:
      ren = assert_ren = true;
      break;
    case VI_GPIB_REN_DEASSERT_GTL:
      go_to_local = ren = true;
      break;
    case VI_GPIB_REN_ASSERT_LLO:
    case VI_GPIB_REN_ASSERT_ADDRESS_LLO:
      ren = assert_ren = lockout = true;
      break;
    case VI_GPIB_REN_ADDRESS_GTL:
      go_to_local = true;
      break;
    default:
      return VI_ERROR_INV_MODE;
  }
  ViStatus status = VI_SUCCESS;
  if (go_to_local) status = remote_local_request(usbtmc::kUsb488GoToLocal, 0, deadline);
  if (status == VI_SUCCESS && ren) {
    status = remote_local_request(usbtmc::kUsb488RenControl,
                                  assert_ren ? usbtmc::kRenAssert : usbtmc::kRenDeassert, deadline);
  }
  if (status == VI_SUCCESS && lockout) {
    status = remote_local_request(usbtmc::kUsb488LocalLockout, 0, deadline);
  }
  return status;
}

ViStatus UsbtmcLink::await_status_notification(uint8_t tag, const Deadline& deadline,
                                               uint8_t& status_byte) {
  std::unique_lock<std::mutex> lock(watch_mutex_);
  for (;;) {
    if (notification_taken_ && notification_tag_ == tag) {
      notification_taken_ = false;
      status_byte = notification_status_;
      return VI_SUCCESS;
    }
    if (lost_) return VI_ERROR_CONN_LOST;
    if (deadline.expired()) return VI_ERROR_TMO;
    if (deadline.limited()) {
      watch_changed_.wait_for(lock, std::chrono::milliseconds(deadline.wait_ms()));
    } else {
      watch_changed_.wait(lock);
    }
  }
}

ViStatus UsbtmcLink::enable_service_requests(ServiceRequestListener& listener,
                                             const IoSettings&) {
  if (lost_) return VI_ERROR_CONN_LOST;
  // Without the endpoint the device cannot request service (SR0).
  if (endpoints_.interrupt_in == 0) return VI_ERROR_NSUP_OPER;
  if (watcher_.running()) {
    relay_.attach(listener);
    return VI_SUCCESS;
  }
  // Requests raised while none were enabled are not passed on: the
  // notifications the device holds for us now are read and dropped.
  drop_waiting_notifications();
  relay_.attach(listener);
  {
    std::lock_guard<std::mutex> lock(watch_mutex_);
    stop_watching_ = false;
    notification_taken_ = false;
  }
  if (!watcher_.start([this] { watch(); })) {
    relay_.detach();
    return VI_ERROR_SYSTEM_ERROR;
  }
  return VI_SUCCESS;
}

void UsbtmcLink::drop_waiting_notifications() {
  uint8_t packet[kMaxInterruptPacket];
  const int size = static_cast<int>(std::min<size_t>(
      sizeof packet,
      std::max<size_t>(endpoints_.interrupt_in_packet_size, usbtmc::kStatusNotificationSize)));
  for (size_t taken = 0; taken < kMaxNotificationsDropped && !lost_; ++taken) {
    int done = 0;
    const int result = usb_.interrupt_transfer(handle_, endpoints_.interrupt_in, packet, size,
                                               &done, static_cast<unsigned>(kNotificationPoll.count()));
    if (result == LIBUSB_ERROR_NO_DEVICE) lost_ = true;
    if (result != LIBUSB_SUCCESS) return;
  }
}

ViStatus UsbtmcLink::disable_service_requests(const IoSettings&) {
  relay_.detach();
  stop_watching();
  return VI_SUCCESS;
}

void UsbtmcLink::stop_watching() {
  {
    std::lock_guard<std::mutex> lock(watch_mutex_);
    stop_watching_ = true;
  }
  watch_changed_.notify_all();
  watcher_.join();
}

void UsbtmcLink::watch() {
  // One whole packet a transfer: a notification is one packet, and a
  // transfer the size of a packet ends with it, full or short.
  std::vector<uint8_t> packet(
      std::max<size_t>(endpoints_.interrupt_in_packet_size, usbtmc::kStatusNotificationSize));
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(watch_mutex_);
      if (stop_watching_) return;
    }
    int done = 0;
    const int result =
        usb_.interrupt_transfer(handle_, endpoints_.interrupt_in, packet.data(),
                                static_cast<int>(packet.size()), &done,
                                static_cast<unsigned>(kWatchSlice.count()));
    if (result == LIBUSB_ERROR_TIMEOUT) continue;
    if (result == LIBUSB_ERROR_NO_DEVICE) {
      // Unplugged: a status byte read waiting for the watcher learns so.
      std::lock_guard<std::mutex> lock(watch_mutex_);
      lost_ = true;
      watch_changed_.notify_all();
      return;
    }
    if (result != LIBUSB_SUCCESS) {
      // An endpoint that fails (a stall, a packet too long) may fail again
      // at once: the next try waits a slice, so a broken one costs no spin.
      std::unique_lock<std::mutex> lock(watch_mutex_);
      watch_changed_.wait_for(lock, kWatchSlice, [this] { return stop_watching_; });
      continue;
    }
    usbtmc::StatusNotification notification;
    // Vendor and class notifications are passed over.
    if (!usbtmc::decode_status_notification(packet.data(), static_cast<size_t>(done),
                                            notification)) {
      continue;
    }
    if (notification.tag == usbtmc::kServiceRequestTag) {
      relay_.deliver();
      continue;
    }
    std::lock_guard<std::mutex> lock(watch_mutex_);
    notification_taken_ = true;
    notification_tag_ = notification.tag;
    notification_status_ = notification.status_byte;
    watch_changed_.notify_all();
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
  relay_.detach();
  stop_watching();
  release();
  return VI_SUCCESS;
}

}  // namespace visa
