// A serial port as the operating system offers it: termios on Linux
// (serial_port_posix.cpp), the Win32 comm API on Windows
// (serial_port_win32.cpp). The port moves bytes, holds the line
// settings and the modem lines, and waits no longer than it is told; the
// VISA rules of a serial session (where a message ends, what END looks
// like on the wire) live above it, in SerialLink, behind this interface.
// Statuses are the port's own, mapped to VISA statuses once, in
// SerialLink.
#ifndef MORVELT_VISA_LINKS_SERIAL_SERIAL_PORT_H
#define MORVELT_VISA_LINKS_SERIAL_SERIAL_PORT_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "visa/net/deadline.h"

namespace visa::serial {

enum class Parity { kNone, kOdd, kEven, kMark, kSpace };
enum class StopBits { kOne, kOneAndHalf, kTwo };

// Software and hardware flow control may be combined, as VISA allows.
struct FlowControl {
  bool xon_xoff = false;
  bool rts_cts = false;
  bool dtr_dsr = false;

  bool operator==(const FlowControl& other) const {
    return xon_xoff == other.xon_xoff && rts_cts == other.rts_cts && dtr_dsr == other.dtr_dsr;
  }
};

// The ASCII flow-control characters, XON (DC1) and XOFF (DC3).
constexpr uint8_t kDefaultXonChar = 0x11;
constexpr uint8_t kDefaultXoffChar = 0x13;
constexpr uint32_t kDefaultBaudRate = 9600;
constexpr uint8_t kDefaultDataBits = 8;
constexpr uint8_t kMinDataBits = 5;
constexpr uint8_t kMaxDataBits = 8;

// The line settings of a port; the defaults are VISA's (9600 baud, 8 data
// bits, no parity, one stop bit, no flow control).
struct PortConfig {
  uint32_t baud_rate = kDefaultBaudRate;
  uint8_t data_bits = kDefaultDataBits;
  Parity parity = Parity::kNone;
  StopBits stop_bits = StopBits::kOne;
  FlowControl flow;
  uint8_t xon_char = kDefaultXonChar;
  uint8_t xoff_char = kDefaultXoffChar;
  // NUL bytes received are dropped.
  bool discard_null = false;
  // A byte received with a parity or framing error arrives as this one.
  uint8_t replace_char = 0;

  bool operator==(const PortConfig& other) const {
    return baud_rate == other.baud_rate && data_bits == other.data_bits &&
           parity == other.parity && stop_bits == other.stop_bits && flow == other.flow &&
           xon_char == other.xon_char && xoff_char == other.xoff_char &&
           discard_null == other.discard_null && replace_char == other.replace_char;
  }
  bool operator!=(const PortConfig& other) const { return !(*this == other); }
};

enum class ModemLine {
  // Inputs.
  kCts,
  kDsr,
  kDcd,
  kRi,
  // Outputs.
  kDtr,
  kRts,
};

enum class LineState { kUnasserted, kAsserted, kUnknown };

enum class PortStatus {
  kOk,
  // The deadline passed first.
  kTimeout,
  // The device is gone: unplugged, or the other side of a pseudo-terminal
  // closed.
  kGone,
  // Another thread ended the port's waits (interrupt()).
  kInterrupted,
  // The port or its driver cannot do this (a baud rate the driver does not
  // take, modem lines on a pseudo-terminal).
  kUnsupported,
  kError,
};

enum class OpenStatus {
  kOk,
  // No such path, or no such device behind it.
  kNotFound,
  // The path names something that is not a serial port.
  kNotATty,
  // Another program holds the port.
  kBusy,
  // The user may not open it.
  kDenied,
  kError,
};

class SerialPort {
 public:
  virtual ~SerialPort() = default;

  // Applies the whole configuration; on failure the port keeps the one it
  // had.
  virtual PortStatus configure(const PortConfig& config) = 0;
  // What came in, at most capacity bytes, waiting until deadline for the
  // first (read 0 only on failure). Errors replaced and NULs discarded as
  // the configuration says.
  virtual PortStatus read(uint8_t* buffer, size_t capacity, const Deadline& deadline,
                          size_t& got) = 0;
  // Hands bytes to the driver, waiting until deadline for room (flow
  // control may hold the output back); written tells how many it took.
  virtual PortStatus write(const uint8_t* data, size_t count, const Deadline& deadline,
                           size_t& written) = 0;
  // Waits until the driver has sent everything it was handed.
  virtual PortStatus drain(const Deadline& deadline) = 0;
  // Drops what the driver holds: received and not yet read, handed over
  // and not yet sent.
  virtual PortStatus discard(bool received, bool unsent) = 0;
  virtual PortStatus set_break(bool asserted) = 0;
  // Waits until deadline, or until interrupted.
  virtual PortStatus pause(const Deadline& until) = 0;
  virtual PortStatus line(ModemLine which, LineState& state) = 0;
  // DTR and RTS only.
  virtual PortStatus set_line(ModemLine which, bool asserted) = 0;
  // Bytes received and not yet read.
  virtual PortStatus available(uint32_t& bytes) = 0;
  // Ends at once whatever wait another thread has the port in, and every
  // later one; the one call that may come from another thread.
  virtual void interrupt() = 0;
};

// Opens the port at path (Linux: a device path; Windows: a COMn name, and
// nothing else) for this program alone: another program (root or
// administrator included) that tries while it is open gets kBusy, and the
// claim ends with the port object, or with the program, however it ends.
// Nothing is opened that is not a serial port or pseudo-terminal. The port
// comes in raw mode (no echo, no translation of line ends, no signals)
// with the default configuration, its queues emptied.
OpenStatus open_port(const std::string& path, std::unique_ptr<SerialPort>& out);

}  // namespace visa::serial

#endif
