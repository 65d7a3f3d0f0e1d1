#include "visa/links/serial/serial_link.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "visa/links/transports.h"

namespace visa {

namespace {

// What a clear says to a device that speaks 488.2 strings.
constexpr std::string_view kClearStatusCommand = "*CLS\n";
constexpr uint8_t kAllFlowModes = VI_ASRL_FLOW_XON_XOFF | VI_ASRL_FLOW_RTS_CTS | VI_ASRL_FLOW_DTR_DSR;

ViStatus status_of(serial::PortStatus status) {
  switch (status) {
    case serial::PortStatus::kOk:
      return VI_SUCCESS;
    case serial::PortStatus::kTimeout:
      return VI_ERROR_TMO;
    case serial::PortStatus::kGone:
      return VI_ERROR_CONN_LOST;
    case serial::PortStatus::kInterrupted:
      return VI_ERROR_ABORT;
    case serial::PortStatus::kUnsupported:
      return VI_ERROR_NSUP_OPER;
    case serial::PortStatus::kError:
      break;
  }
  return VI_ERROR_IO;
}

ViStatus status_of_open(serial::OpenStatus status) {
  switch (status) {
    case serial::OpenStatus::kOk:
      return VI_SUCCESS;
    case serial::OpenStatus::kBusy:
      return VI_ERROR_RSRC_BUSY;
    case serial::OpenStatus::kNotFound:
    case serial::OpenStatus::kNotATty:
    case serial::OpenStatus::kDenied:
    case serial::OpenStatus::kError:
      break;
  }
  return VI_ERROR_RSRC_NFOUND;
}

uint64_t state_value(serial::LineState state) {
  switch (state) {
    case serial::LineState::kAsserted:
      return VI_STATE_ASSERTED;
    case serial::LineState::kUnasserted:
      return VI_STATE_UNASSERTED;
    case serial::LineState::kUnknown:
      break;
  }
  // VI_STATE_UNKNOWN as the 16-bit attribute reads it.
  return static_cast<uint64_t>(static_cast<int64_t>(VI_STATE_UNKNOWN));
}

bool parity_of(uint64_t value, serial::Parity& parity) {
  switch (value) {
    case VI_ASRL_PAR_NONE:
      parity = serial::Parity::kNone;
      return true;
    case VI_ASRL_PAR_ODD:
      parity = serial::Parity::kOdd;
      return true;
    case VI_ASRL_PAR_EVEN:
      parity = serial::Parity::kEven;
      return true;
    case VI_ASRL_PAR_MARK:
      parity = serial::Parity::kMark;
      return true;
    case VI_ASRL_PAR_SPACE:
      parity = serial::Parity::kSpace;
      return true;
  }
  return false;
}

uint64_t parity_value(serial::Parity parity) {
  switch (parity) {
    case serial::Parity::kOdd:
      return VI_ASRL_PAR_ODD;
    case serial::Parity::kEven:
      return VI_ASRL_PAR_EVEN;
    case serial::Parity::kMark:
      return VI_ASRL_PAR_MARK;
    case serial::Parity::kSpace:
      return VI_ASRL_PAR_SPACE;
    case serial::Parity::kNone:
      break;
  }
  return VI_ASRL_PAR_NONE;
}

bool stop_bits_of(uint64_t value, serial::StopBits& stop_bits) {
  switch (value) {
    case VI_ASRL_STOP_ONE:
      stop_bits = serial::StopBits::kOne;
      return true;
    case VI_ASRL_STOP_ONE5:
      stop_bits = serial::StopBits::kOneAndHalf;
      return true;
    case VI_ASRL_STOP_TWO:
      stop_bits = serial::StopBits::kTwo;
      return true;
  }
  return false;
}

uint64_t stop_bits_value(serial::StopBits stop_bits) {
  switch (stop_bits) {
    case serial::StopBits::kOneAndHalf:
      return VI_ASRL_STOP_ONE5;
    case serial::StopBits::kTwo:
      return VI_ASRL_STOP_TWO;
    case serial::StopBits::kOne:
      break;
  }
  return VI_ASRL_STOP_ONE;
}

uint64_t flow_value(const serial::FlowControl& flow) {
  return (flow.xon_xoff ? VI_ASRL_FLOW_XON_XOFF : 0) | (flow.rts_cts ? VI_ASRL_FLOW_RTS_CTS : 0) |
         (flow.dtr_dsr ? VI_ASRL_FLOW_DTR_DSR : 0);
}

}  // namespace

ViStatus SerialLink::open(const std::string& device, std::unique_ptr<Link>& out) {
  std::unique_ptr<serial::SerialPort> port;
  const ViStatus status = status_of_open(serial::open_port(device, port));
  if (status == VI_SUCCESS) out.reset(new SerialLink(std::move(port)));
  return status;
}

SerialLink::SerialLink(std::unique_ptr<serial::SerialPort> port) : port_(std::move(port)) {}

LinkFraming SerialLink::framing() const {
  return {kSerialTransport.marks_end, kSerialTransport.io_margin};
}

ViStatus SerialLink::send(const uint8_t* data, size_t count, bool end, const IoSettings& io,
                          const Deadline& deadline, size_t& sent) {
  sent = 0;
  if (gone_) return VI_ERROR_CONN_LOST;
  if (count == 0) return VI_SUCCESS;
  serial::PortStatus status = serial::PortStatus::kOk;
  if (end_out_ == VI_ASRL_END_LAST_BIT) {
    // Every byte goes with its last data bit clear but the one that ends
    // the message.
    std::vector<uint8_t> marked(data, data + count);
    for (uint8_t& byte : marked) byte = static_cast<uint8_t>(byte & ~last_bit());
    if (end) marked.back() = static_cast<uint8_t>(marked.back() | last_bit());
    status = port_->write(marked.data(), marked.size(), deadline, sent);
  } else {
    status = port_->write(data, count, deadline, sent);
  }
  if (status == serial::PortStatus::kOk && end) {
    // A message that ends with the termination character already has its
    // END (the rules above send "*STB?\n" so, whatever the end-out mode).
    if (end_out_ == VI_ASRL_END_TERMCHAR && data[count - 1] != io.term_char) {
      size_t term_sent = 0;
      status = port_->write(&io.term_char, 1, deadline, term_sent);
    } else if (end_out_ == VI_ASRL_END_BREAK) {
      status = port_->drain(deadline);
      if (status == serial::PortStatus::kOk) {
        return send_break(std::chrono::milliseconds(break_length_ms_));
      }
    }
  }
  if (status == serial::PortStatus::kGone) gone_ = true;
  return status_of(status);
}

ViStatus SerialLink::receive(uint8_t* buffer, size_t capacity, const IoSettings& io,
                             const Deadline& deadline, size_t& received, bool& end) {
  received = 0;
  end = false;
  if (capacity == 0) return VI_SUCCESS;
  if (!early_.empty()) {
    received = std::min(capacity, early_.size());
    std::memcpy(buffer, early_.data(), received);
    early_.erase(early_.begin(), early_.begin() + static_cast<std::ptrdiff_t>(received));
  } else {
    if (gone_) return VI_ERROR_CONN_LOST;
    const serial::PortStatus status = port_->read(buffer, capacity, deadline, received);
    if (status != serial::PortStatus::kOk) {
      if (status == serial::PortStatus::kGone) gone_ = true;
      return status_of(status);
    }
  }
  size_t ending = received;
  for (size_t i = 0; i < received; ++i) {
    const bool ends = (end_in_ == VI_ASRL_END_TERMCHAR && buffer[i] == io.term_char) ||
                      (end_in_ == VI_ASRL_END_LAST_BIT && (buffer[i] & last_bit()) != 0);
    if (ends) {
      ending = i + 1;
      end = true;
      break;
    }
  }
  if (ending < received) {
    early_.insert(early_.begin(), buffer + ending, buffer + received);
    received = ending;
  }
  return VI_SUCCESS;
}

ViStatus SerialLink::send_break(std::chrono::milliseconds length) {
  serial::PortStatus status = port_->set_break(true);
  if (status == serial::PortStatus::kOk) status = port_->pause(Deadline::after(length));
  const serial::PortStatus cleared = port_->set_break(break_asserted_);
  if (status == serial::PortStatus::kOk) status = cleared;
  // A pseudo-terminal has no line to break: the break is only not sent.
  if (status == serial::PortStatus::kUnsupported) return VI_SUCCESS;
  return status_of(status);
}

ViStatus SerialLink::clear(const IoSettings& io) {
  if (gone_) return VI_ERROR_CONN_LOST;
  early_.clear();
  ViStatus status = status_of(port_->discard(true, true));
  if (status != VI_SUCCESS) return status;
  if (io.io_protocol == VI_PROT_4882_STRS) {
    size_t sent = 0;
    status = status_of(port_->write(reinterpret_cast<const uint8_t*>(kClearStatusCommand.data()),
                                    kClearStatusCommand.size(), io_deadline(io.timeout_ms), sent));
  } else {
    status = send_break(std::chrono::milliseconds(break_length_ms_));
  }
  if (status == VI_ERROR_CONN_LOST) gone_ = true;
  return status;
}

ViStatus SerialLink::flush_driver(bool discard_received, bool send_unsent, bool discard_unsent,
                                  const Deadline& deadline) {
  if (gone_) return VI_ERROR_CONN_LOST;
  if (discard_received) early_.clear();
  ViStatus status = status_of(port_->discard(discard_received, discard_unsent));
  if (status == VI_SUCCESS && send_unsent) status = status_of(port_->drain(deadline));
  return status;
}

ViStatus SerialLink::get_line_attribute(ViAttr attribute, uint64_t& value) {
  value = 0;
  serial::LineState state = serial::LineState::kUnknown;
  serial::PortStatus status = serial::PortStatus::kOk;
  const auto line = [&](serial::ModemLine which) {
    if (!gone_) status = port_->line(which, state);
    value = state_value(state);
  };
  switch (attribute) {
    case VI_ATTR_ASRL_BAUD:
      value = config_.baud_rate;
      break;
    case VI_ATTR_ASRL_DATA_BITS:
      value = config_.data_bits;
      break;
    case VI_ATTR_ASRL_PARITY:
      value = parity_value(config_.parity);
      break;
    case VI_ATTR_ASRL_STOP_BITS:
      value = stop_bits_value(config_.stop_bits);
      break;
    case VI_ATTR_ASRL_FLOW_CNTRL:
      value = flow_value(config_.flow);
      break;
    case VI_ATTR_ASRL_END_IN:
      value = end_in_;
      break;
    case VI_ATTR_ASRL_END_OUT:
      value = end_out_;
      break;
    case VI_ATTR_ASRL_BREAK_LEN:
      value = static_cast<uint64_t>(break_length_ms_);
      break;
    case VI_ATTR_ASRL_BREAK_STATE:
      value = break_asserted_ ? VI_STATE_ASSERTED : VI_STATE_UNASSERTED;
      break;
    case VI_ATTR_ASRL_DISCARD_NULL:
      value = config_.discard_null ? VI_TRUE : VI_FALSE;
      break;
    case VI_ATTR_ASRL_REPLACE_CHAR:
      value = config_.replace_char;
      break;
    case VI_ATTR_ASRL_XON_CHAR:
      value = config_.xon_char;
      break;
    case VI_ATTR_ASRL_XOFF_CHAR:
      value = config_.xoff_char;
      break;
    case VI_ATTR_ASRL_CTS_STATE:
      line(serial::ModemLine::kCts);
      break;
    case VI_ATTR_ASRL_DCD_STATE:
      line(serial::ModemLine::kDcd);
      break;
    case VI_ATTR_ASRL_DSR_STATE:
      line(serial::ModemLine::kDsr);
      break;
    case VI_ATTR_ASRL_RI_STATE:
      line(serial::ModemLine::kRi);
      break;
    case VI_ATTR_ASRL_DTR_STATE:
      line(serial::ModemLine::kDtr);
      break;
    case VI_ATTR_ASRL_RTS_STATE:
      line(serial::ModemLine::kRts);
      break;
    case VI_ATTR_ASRL_AVAIL_NUM: {
      uint32_t queued = 0;
      if (!gone_) status = port_->available(queued);
      value = queued + early_.size();
      break;
    }
    default:
      return VI_ERROR_NSUP_ATTR;
  }
  // A value the port cannot tell reads as unknown, or as none waiting.
  (void)status;
  return VI_SUCCESS;
}

ViStatus SerialLink::set_line_attribute(ViAttr attribute, uint64_t value) {
  serial::PortConfig wanted = config_;
  switch (attribute) {
    case VI_ATTR_ASRL_BAUD:
      if (value == 0) return VI_ERROR_NSUP_ATTR_STATE;
      wanted.baud_rate = static_cast<uint32_t>(value);
      break;
    case VI_ATTR_ASRL_DATA_BITS:
      if (value < serial::kMinDataBits || value > serial::kMaxDataBits) {
        return VI_ERROR_NSUP_ATTR_STATE;
      }
      wanted.data_bits = static_cast<uint8_t>(value);
      break;
    case VI_ATTR_ASRL_PARITY:
      if (!parity_of(value, wanted.parity)) return VI_ERROR_NSUP_ATTR_STATE;
      break;
    case VI_ATTR_ASRL_STOP_BITS:
      if (!stop_bits_of(value, wanted.stop_bits)) return VI_ERROR_NSUP_ATTR_STATE;
      break;
    case VI_ATTR_ASRL_FLOW_CNTRL:
      if ((value & ~static_cast<uint64_t>(kAllFlowModes)) != 0) return VI_ERROR_NSUP_ATTR_STATE;
      wanted.flow.xon_xoff = (value & VI_ASRL_FLOW_XON_XOFF) != 0;
      wanted.flow.rts_cts = (value & VI_ASRL_FLOW_RTS_CTS) != 0;
      wanted.flow.dtr_dsr = (value & VI_ASRL_FLOW_DTR_DSR) != 0;
      break;
    case VI_ATTR_ASRL_DISCARD_NULL:
      wanted.discard_null = value == VI_TRUE;
      break;
    case VI_ATTR_ASRL_REPLACE_CHAR:
      wanted.replace_char = static_cast<uint8_t>(value);
      break;
    case VI_ATTR_ASRL_XON_CHAR:
      wanted.xon_char = static_cast<uint8_t>(value);
      break;
    case VI_ATTR_ASRL_XOFF_CHAR:
      wanted.xoff_char = static_cast<uint8_t>(value);
      break;
    case VI_ATTR_ASRL_END_IN:
      // A break ends nothing that is read.
      if (value > VI_ASRL_END_TERMCHAR) return VI_ERROR_NSUP_ATTR_STATE;
      end_in_ = static_cast<uint16_t>(value);
      return VI_SUCCESS;
    case VI_ATTR_ASRL_END_OUT:
      if (value > VI_ASRL_END_BREAK) return VI_ERROR_NSUP_ATTR_STATE;
      end_out_ = static_cast<uint16_t>(value);
      return VI_SUCCESS;
    case VI_ATTR_ASRL_BREAK_LEN:
      if (value < static_cast<uint64_t>(kMinBreakLengthMs) ||
          value > static_cast<uint64_t>(kMaxBreakLengthMs)) {
        return VI_ERROR_NSUP_ATTR_STATE;
      }
      break_length_ms_ = static_cast<int16_t>(value);
      return VI_SUCCESS;
    case VI_ATTR_ASRL_BREAK_STATE:
    case VI_ATTR_ASRL_DTR_STATE:
    case VI_ATTR_ASRL_RTS_STATE: {
      if (value != VI_STATE_ASSERTED && value != VI_STATE_UNASSERTED) {
        return VI_ERROR_NSUP_ATTR_STATE;
      }
      if (gone_) return VI_ERROR_CONN_LOST;
      const bool asserted = value == VI_STATE_ASSERTED;
      serial::PortStatus status = serial::PortStatus::kOk;
      if (attribute == VI_ATTR_ASRL_BREAK_STATE) {
        status = port_->set_break(asserted);
        if (status == serial::PortStatus::kOk) break_asserted_ = asserted;
      } else {
        status = port_->set_line(
            attribute == VI_ATTR_ASRL_DTR_STATE ? serial::ModemLine::kDtr : serial::ModemLine::kRts,
            asserted);
      }
      return status == serial::PortStatus::kUnsupported ? VI_ERROR_NSUP_ATTR_STATE
                                                        : status_of(status);
    }
    default:
      return VI_ERROR_NSUP_ATTR;
  }
  if (gone_) return VI_ERROR_CONN_LOST;
  const serial::PortStatus status = port_->configure(wanted);
  if (status == serial::PortStatus::kUnsupported) return VI_ERROR_NSUP_ATTR_STATE;
  if (status != serial::PortStatus::kOk) return status_of(status);
  config_ = wanted;
  return VI_SUCCESS;
}

ViStatus SerialLink::close() {
  // The last command written must reach the device: the driver gets a
  // bounded time to send what it holds; the rest is dropped with the port.
  if (port_ && !gone_) port_->drain(Deadline::after(kSerialCloseDrain));
  // The port's release (its locks, its queues) is the port object's end.
  port_.reset();
  gone_ = true;
  return VI_SUCCESS;
}

}  // namespace visa
