// An ASRL INSTR link: a serial port (serial_port.h) under the VISA rules of
// a serial session. The wire has no END of its own: VISA's end-in mode says
// which received byte ends a message (the termination character, by
// default, or one with its last data bit set), and the end-out mode what a
// write with END adds (nothing, by default; the termination character; the
// last data bit set; a break). The link keeps the line's settings, which
// the session's ASRL attributes read and set through get_line_attribute
// and set_line_attribute.
#ifndef MORVELT_VISA_LINKS_SERIAL_SERIAL_LINK_H
#define MORVELT_VISA_LINKS_SERIAL_SERIAL_LINK_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "visa/api/visa_abi.h"
#include "visa/links/link.h"
#include "visa/links/serial/serial_port.h"

namespace visa {

// As VISA defines them: a new ASRL session's break length, and the range
// of break lengths it takes.
constexpr int16_t kDefaultBreakLengthMs = 250;
constexpr int16_t kMinBreakLengthMs = 1;
constexpr int16_t kMaxBreakLengthMs = 500;
// viClose waits at most this for the driver to send what it still holds
// (at 9600 baud, about 900 bytes).
constexpr std::chrono::milliseconds kSerialCloseDrain{1000};

class SerialLink : public Link {
 public:
  // Opens the serial port at device for this program alone; VI_ERROR_RSRC_BUSY
  // while another program (root included) holds it.
  static ViStatus open(const std::string& device, std::unique_ptr<Link>& out);
  explicit SerialLink(std::unique_ptr<serial::SerialPort> port);

  LinkFraming framing() const override;
  ViStatus send(const uint8_t* data, size_t count, bool end, const IoSettings& io,
                const Deadline& deadline, size_t& sent) override;
  ViStatus receive(uint8_t* buffer, size_t capacity, const IoSettings& io,
                   const Deadline& deadline, size_t& received, bool& end) override;
  // Drops what either side of the driver holds, then tells the device:
  // "*CLS" with the 488.2 strings protocol, a break otherwise.
  ViStatus clear(const IoSettings& io) override;
  // A serial line carries no status byte: the rules above ask "*STB?".
  ViStatus read_status_byte(const IoSettings&, uint8_t&) override { return VI_ERROR_NSUP_OPER; }
  ViStatus flush_driver(bool discard_received, bool send_unsent, bool discard_unsent,
                        const Deadline& deadline) override;
  ViStatus get_line_attribute(ViAttr attribute, uint64_t& value) override;
  ViStatus set_line_attribute(ViAttr attribute, uint64_t value) override;
  ViStatus close() override;
  // Never beside close(), which the session runs after it.
  void interrupt() override {
    if (port_) port_->interrupt();
  }

 private:
  ViStatus send_break(std::chrono::milliseconds length);
  uint8_t last_bit() const { return static_cast<uint8_t>(1u << (config_.data_bits - 1)); }

  std::unique_ptr<serial::SerialPort> port_;
  bool gone_ = false;  // the device went away: every later call fails at once
  serial::PortConfig config_;
  uint16_t end_in_ = VI_ASRL_END_TERMCHAR;
  uint16_t end_out_ = VI_ASRL_END_NONE;
  int16_t break_length_ms_ = kDefaultBreakLengthMs;
  bool break_asserted_ = false;
  // Received beyond the byte that ended a message: the next message's start.
  std::vector<uint8_t> early_;
};

}  // namespace visa

#endif
