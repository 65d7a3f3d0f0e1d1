#include "sim/usbtmc_device.h"

#include <algorithm>

#include "proto/usbtmc.h"

namespace sim {

namespace {

// The reply a stale transfer carries in the wrong-bTag fault.
constexpr char kStaleReply[] = "stale reply\n";
constexpr uint8_t kUsbtmcVersion = 0x01;  // bcdUSBTMC/bcdUSB488 1.00, high byte
constexpr uint16_t kBcdVersion = kUsbtmcVersion << 8;
// The bad-tag-inverse fault flips these bits of the header's bTagInverse.
constexpr uint8_t kCorruptBits = 0x01;

}  // namespace

UsbtmcDevice::UsbtmcDevice(Instrument& instrument, UsbtmcFaults faults, MessageLog* log)
    : instrument_(instrument), faults_(faults), log_(log) {}

void UsbtmcDevice::event(const std::string& text) { events_.push_back(text); }

std::vector<std::string> UsbtmcDevice::take_events() {
  std::vector<std::string> out;
  out.swap(events_);
  return out;
}

void UsbtmcDevice::bulk_out(const uint8_t* data, size_t size) {
  usbtmc::BulkHeader header;
  if (usbtmc::decode_header(data, size, header) != usbtmc::HeaderCheck::kOk) {
    event("BAD_HEADER");
    return;
  }
  // Every Bulk-OUT transaction is padded to a multiple of four bytes.
  if (size % usbtmc::kOutAlignment != 0) {
    event("UNALIGNED_TRANSFER");
    return;
  }
  last_out_tag_ = header.tag;
  switch (header.msg_id) {
    case usbtmc::kDevDepMsgOut: {
      const size_t available = size - usbtmc::kHeaderSize;
      const size_t take = std::min<size_t>(header.transfer_size, available);
      message_.append(reinterpret_cast<const char*>(data + usbtmc::kHeaderSize), take);
      if (header.attributes & usbtmc::kAttrEom) {
        std::string message;
        message.swap(message_);
        if (log_ != nullptr) log_->append(message);
        // USB488: a message received while REN is asserted puts the device
        // in remote, as being addressed to listen does on a bus.
        instrument_.addressed();
        instrument_.receive(message);
        pass_on_service_request();
      }
      return;
    }
    case usbtmc::kRequestDevDepMsgIn:
      queue_reply(header);
      return;
    case usbtmc::kUsb488Trigger:
      if (faults_.no_trigger_remote) break;
      event("TRIGGER");
      instrument_.addressed();
      instrument_.trigger();
      return;
    default:
      break;
  }
  event("UNKNOWN_MSGID " + std::to_string(header.msg_id));
}

void UsbtmcDevice::queue_reply(const usbtmc::BulkHeader& request) {
  in_tag_ = request.tag;
  last_in_tag_ = request.tag;
  in_bytes_sent_ = 0;
  if (faults_.no_bulk_in_reply || faults_.bulk_in_flood != UsbtmcFaults::BulkInFlood::kNone) {
    return;
  }
  if (faults_.wrong_tag_first && !first_request_seen_) {
    const uint8_t stale_tag = request.tag == 1 ? 255 : static_cast<uint8_t>(request.tag - 1);
    in_transfers_.push_back(usbtmc::encode_dev_dep_msg_in(
        stale_tag, reinterpret_cast<const uint8_t*>(kStaleReply), sizeof kStaleReply - 1, true,
        false));
  }
  first_request_seen_ = true;
  if (!instrument_.has_response()) {
    // As on any bus: the query error at once, and silence until the
    // controller gives up.
    instrument_.report_query_unterminated();
    return;
  }
  size_t limit = request.transfer_size;
  if (faults_.reply_limit != 0) limit = std::min(limit, faults_.reply_limit);
  const bool term_asked = (request.attributes & usbtmc::kAttrTermCharEnabled) != 0;
  if (term_asked) event("REQUEST_DEV_DEP_MSG_IN TERMCHAR " + std::to_string(request.term_char));
  std::optional<uint8_t> term_char;
  const bool term_enabled = !faults_.no_term_char && term_asked;
  if (term_enabled) term_char = request.term_char;
  const ResponseChunk chunk = instrument_.read(limit, term_char);
  in_transfers_.push_back(usbtmc::encode_dev_dep_msg_in(
      request.tag, reinterpret_cast<const uint8_t*>(chunk.data.data()),
      static_cast<uint32_t>(chunk.data.size()), chunk.end, term_enabled && chunk.term_char));
  if (faults_.bad_tag_inverse) in_transfers_.back()[usbtmc::kHeaderTagInverseAt] ^= kCorruptBits;
}

std::optional<std::vector<uint8_t>> UsbtmcDevice::bulk_in(size_t room) {
  if (faults_.bulk_in_flood != UsbtmcFaults::BulkInFlood::kNone) return flood_packet();
  if (in_transfers_.empty()) return std::nullopt;
  const std::vector<uint8_t>& transfer = in_transfers_.front();
  size_t take = std::min(room, transfer.size() - in_offset_);
  // Even in pieces, the first transaction of a transfer holds the whole header.
  const size_t first_piece = in_offset_ == 0 ? usbtmc::kHeaderSize : 0;
  if (faults_.packet_limit != 0) take = std::min(take, first_piece + faults_.packet_limit);
  std::vector<uint8_t> out(transfer.begin() + static_cast<std::ptrdiff_t>(in_offset_),
                           transfer.begin() + static_cast<std::ptrdiff_t>(in_offset_ + take));
  in_offset_ += take;
  in_bytes_sent_ += static_cast<uint32_t>(take);
  if (in_offset_ == transfer.size()) {
    in_transfers_.pop_front();
    in_offset_ = 0;
    if (in_transfers_.empty()) {
      in_tag_ = 0;
      abort_in_pending_ = false;
    }
  }
  return out;
}

void UsbtmcDevice::pass_on_service_request() {
  if (!instrument_.take_service_request() || faults_.no_interrupt_in) return;
  const uint8_t status_byte = instrument_.status_byte() | Instrument::kStbRequestService;
  event("SERVICE_REQUEST " + std::to_string(status_byte));
  if (interrupt_packets_.size() >= kInterruptQueueCapacity) return;
  interrupt_packets_.push_back(usbtmc::encode_status_notification(
      usbtmc::StatusNotification{usbtmc::kServiceRequestTag, status_byte}));
}

std::optional<std::vector<uint8_t>> UsbtmcDevice::interrupt_in() {
  if (interrupt_packets_.empty()) return std::nullopt;
  std::vector<uint8_t> packet = std::move(interrupt_packets_.front());
  interrupt_packets_.pop_front();
  return packet;
}

std::vector<uint8_t> UsbtmcDevice::flood_packet() {
  // The request's transfer stays in progress, so it can be aborted; what
  // the abort queued is dropped with the rest, and the flood goes on.
  in_transfers_.clear();
  in_offset_ = 0;
  abort_in_pending_ = false;
  if (faults_.bulk_in_flood == UsbtmcFaults::BulkInFlood::kZeroLengthPackets) return {};
  const uint8_t stale_tag = last_in_tag_ == 1 ? 255 : static_cast<uint8_t>(last_in_tag_ - 1);
  return usbtmc::encode_dev_dep_msg_in(stale_tag, reinterpret_cast<const uint8_t*>(kStaleReply),
                                       sizeof kStaleReply - 1, true, false);
}

std::optional<std::vector<uint8_t>> UsbtmcDevice::control(uint8_t request_type, uint8_t request,
                                                          uint16_t value, uint16_t,
                                                          uint16_t length) {
  std::vector<uint8_t> out;
  switch (request) {
    case usbtmc::kInitiateAbortBulkIn: {
      if (request_type != usbtmc::kRequestTypeEndpoint) return std::nullopt;
      const uint8_t tag = static_cast<uint8_t>(value);
      event("INITIATE_ABORT_BULK_IN " + std::to_string(tag));
      usbtmc::InitiateAbortResponse response;
      response.tag = last_in_tag_;
      if (in_tag_ != 0 && in_tag_ == tag) {
        response.status = usbtmc::kStatusSuccess;
        // What is queued is dropped; a zero-length packet ends the transfer.
        in_transfers_.clear();
        in_offset_ = 0;
        in_transfers_.push_back({});
        abort_in_pending_ = true;
      } else if (in_tag_ != 0) {
        response.status = usbtmc::kStatusTransferNotInProgress;
      }
      out = usbtmc::encode_initiate_abort_response(response);
      break;
    }
    case usbtmc::kCheckAbortBulkInStatus: {
      if (request_type != usbtmc::kRequestTypeEndpoint) return std::nullopt;
      event("CHECK_ABORT_BULK_IN_STATUS");
      usbtmc::CheckAbortResponse response;
      if (!in_transfers_.empty()) {
        // NBYTES_TXD is zero while pending.
        response.status = usbtmc::kStatusPending;
        response.flags = usbtmc::kBulkInFifoBytes;
      } else {
        response.status = usbtmc::kStatusSuccess;
        response.byte_count = in_bytes_sent_;
      }
      out = usbtmc::encode_check_abort_response(response);
      break;
    }
    case usbtmc::kInitiateAbortBulkOut: {
      if (request_type != usbtmc::kRequestTypeEndpoint) return std::nullopt;
      event("INITIATE_ABORT_BULK_OUT " + std::to_string(value & 0xFF));
      // Every transfer arrives whole here, so none is ever in progress.
      usbtmc::InitiateAbortResponse response;
      response.status = usbtmc::kStatusFailed;
      response.tag = last_out_tag_;
      out = usbtmc::encode_initiate_abort_response(response);
      break;
    }
    case usbtmc::kCheckAbortBulkOutStatus: {
      if (request_type != usbtmc::kRequestTypeEndpoint) return std::nullopt;
      event("CHECK_ABORT_BULK_OUT_STATUS");
      usbtmc::CheckAbortResponse response;
      response.status = usbtmc::kStatusSplitNotInProgress;
      out = usbtmc::encode_check_abort_response(response);
      break;
    }
    case usbtmc::kInitiateClear:
      if (request_type != usbtmc::kRequestTypeInterface) return std::nullopt;
      event("INITIATE_CLEAR");
      message_.clear();
      in_transfers_.clear();
      in_offset_ = 0;
      in_tag_ = 0;
      instrument_.clear_output();
      out = usbtmc::encode_initiate_clear_response(usbtmc::kStatusSuccess);
      break;
    case usbtmc::kCheckClearStatus: {
      if (request_type != usbtmc::kRequestTypeInterface) return std::nullopt;
      event("CHECK_CLEAR_STATUS");
      usbtmc::ClearResponse response;
      response.status = usbtmc::kStatusSuccess;
      out = usbtmc::encode_check_clear_response(response);
      break;
    }
    case usbtmc::kGetCapabilities: {
      if (request_type != usbtmc::kRequestTypeInterface) return std::nullopt;
      usbtmc::Capabilities capabilities;
      capabilities.bcd_usbtmc = kBcdVersion;
      capabilities.device_capabilities = faults_.no_term_char ? 0 : usbtmc::kCapTermChar;
      capabilities.bcd_usb488 = kBcdVersion;
      if (!faults_.no_trigger_remote) {
        capabilities.usb488_interface_capabilities |=
            usbtmc::kUsb488CapTrigger | usbtmc::kUsb488CapRemoteLocal;
      }
      if (!faults_.no_interrupt_in) {
        capabilities.usb488_interface_capabilities |= usbtmc::kUsb488CapIs4882;
        capabilities.usb488_device_capabilities = usbtmc::kCapUsb488ServiceRequest;
      }
      out = usbtmc::encode_capabilities(capabilities);
      break;
    }
    case usbtmc::kUsb488RenControl:
    case usbtmc::kUsb488GoToLocal:
    case usbtmc::kUsb488LocalLockout: {
      if (request_type != usbtmc::kRequestTypeInterface || faults_.no_trigger_remote) {
        event("STALL " + std::to_string(request));
        return std::nullopt;
      }
      if (request == usbtmc::kUsb488RenControl) {
        const bool asserted = value == usbtmc::kRenAssert;
        event(asserted ? "REN_CONTROL 1" : "REN_CONTROL 0");
        instrument_.remote_enable(asserted);
      } else if (request == usbtmc::kUsb488GoToLocal) {
        event("GO_TO_LOCAL");
        instrument_.go_to_local();
      } else {
        event("LOCAL_LOCKOUT");
        instrument_.local_lockout();
      }
      out = usbtmc::encode_usb488_control_response(usbtmc::kStatusSuccess);
      break;
    }
    case usbtmc::kUsb488ReadStatusByte: {
      if (request_type != usbtmc::kRequestTypeInterface) return std::nullopt;
      event("READ_STATUS_BYTE");
      usbtmc::StatusByteResponse response;
      response.status = usbtmc::kStatusSuccess;
      response.tag = static_cast<uint8_t>(value);
      if (faults_.no_interrupt_in) {
        // No Interrupt-IN endpoint: the status byte comes in the response.
        response.status_byte = instrument_.status_byte();
      } else if (interrupt_packets_.size() >= kInterruptQueueCapacity) {
        response.status = usbtmc::kStatusInterruptInBusy;
      } else {
        // The status byte goes on Interrupt-IN, queued before this answer.
        interrupt_packets_.push_back(usbtmc::encode_status_notification(
            usbtmc::StatusNotification{response.tag, instrument_.status_byte()}));
      }
      out = usbtmc::encode_read_status_byte_response(response);
      break;
    }
    default:
      event("STALL " + std::to_string(request));
      return std::nullopt;
  }
  if (out.size() > length) out.resize(length);
  return out;
}

void UsbtmcDevice::clear_halt(uint8_t endpoint) { event("CLEAR_HALT " + std::to_string(endpoint)); }

}  // namespace sim
