// The serial port on Windows: a COM port through the Win32 comm API.
// The port is opened with no sharing, which the system enforces for every
// program, administrators included, and which ends with the handle however
// the program ends. Every transfer is overlapped: it is waited for together
// with an event that interrupt() sets, and cancelled when the deadline or
// the interruption comes first. A read takes what the input queue holds,
// looking at the queue until the deadline while it is empty. The driver
// does the rest of what the configuration asks for (NULs dropped,
// erroneous bytes replaced, flow control), so nothing received is decoded
// here.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <string>
#include <string_view>

#include "visa/links/serial/serial_port.h"

namespace visa::serial {

namespace {

// What a port name is: COM and its number, as the resource name gives it.
constexpr std::string_view kPortNamePrefix = "COM";
// The Win32 device namespace: COM10 and above are reachable only through
// it, and a file of that name in the working directory never is.
constexpr const wchar_t* kDeviceNamespace = L"\\\\.\\";
// Reads return at once with what has arrived (this one MAXDWORD and the
// other read timeouts zero). The waiting for input is the input queue
// looked at until the deadline: the driver's own waits do not serve. A
// read that waits for its first byte (MAXDWORD, MAXDWORD and a total) is
// not taken by every driver (Wine's waits for the whole count), and
// WaitCommEvent cannot be ended at once by every driver (Wine's ends later,
// into an OVERLAPPED that has gone, and not at all on a pseudo-terminal).
constexpr DWORD kReadWhatHasArrived = MAXDWORD;
// How often the driver's queues are looked at while read() waits for
// input and drain() for the output to go.
constexpr DWORD kQueuePollIntervalMs = 2;
// The driver's own output-line query (ntddser.h's IOCTL_SERIAL_GET_DTRRTS,
// CTL_CODE(FILE_DEVICE_SERIAL_PORT, 30, METHOD_BUFFERED, FILE_ANY_ACCESS))
// and the bits of its answer.
constexpr DWORD kGetDtrRtsControl = (0x1Bu << 16) | (30u << 2);
constexpr ULONG kDtrStateBit = 0x1;
constexpr ULONG kRtsStateBit = 0x2;

bool is_port_name(const std::string& path) {
  if (path.size() <= kPortNamePrefix.size()) return false;
  for (size_t i = 0; i < kPortNamePrefix.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(path[i])) != kPortNamePrefix[i]) return false;
  }
  return std::all_of(path.begin() + static_cast<std::ptrdiff_t>(kPortNamePrefix.size()),
                     path.end(), [](char c) { return c >= '0' && c <= '9'; });
}

PortStatus status_of_error(DWORD error) {
  switch (error) {
    // What a port whose device was removed answers, by driver.
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_BAD_COMMAND:
    case ERROR_ACCESS_DENIED:
    case ERROR_GEN_FAILURE:
    case ERROR_IO_DEVICE:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_FILE_NOT_FOUND:
    case ERROR_INVALID_HANDLE:
      return PortStatus::kGone;
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_FUNCTION:
    case ERROR_NOT_SUPPORTED:
      return PortStatus::kUnsupported;
    default:
      return PortStatus::kError;
  }
}

OpenStatus open_status_of_error(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_DEVICE_NOT_CONNECTED:
      return OpenStatus::kNotFound;
    // A COM port that another program holds answers access denied.
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return OpenStatus::kBusy;
    default:
      return OpenStatus::kError;
  }
}

BYTE parity_code(Parity parity) {
  switch (parity) {
    case Parity::kOdd:
      return ODDPARITY;
    case Parity::kEven:
      return EVENPARITY;
    case Parity::kMark:
      return MARKPARITY;
    case Parity::kSpace:
      return SPACEPARITY;
    case Parity::kNone:
      break;
  }
  return NOPARITY;
}

BYTE stop_bits_code(StopBits stop_bits) {
  switch (stop_bits) {
    case StopBits::kOneAndHalf:
      return ONE5STOPBITS;
    case StopBits::kTwo:
      return TWOSTOPBITS;
    case StopBits::kOne:
      break;
  }
  return ONESTOPBIT;
}

// Manual reset: interrupt()'s event stays set for every later wait; a
// transfer's is reset as the transfer starts.
HANDLE new_event() { return ::CreateEventW(nullptr, TRUE, FALSE, nullptr); }

class Win32SerialPort final : public SerialPort {
 public:
  Win32SerialPort(HANDLE port, HANDLE wake, HANDLE read_done, HANDLE write_done)
      : port_(port), wake_(wake), read_done_(read_done), write_done_(write_done) {}
  ~Win32SerialPort() override {
    // Nothing is purged: on a pseudo-terminal behind the port that would
    // drop what the other side has not read yet. Closing does not wait for
    // the output either.
    ::CloseHandle(port_);
    ::CloseHandle(wake_);
    ::CloseHandle(read_done_);
    ::CloseHandle(write_done_);
  }

  PortStatus configure(const PortConfig& config) override;
  PortStatus read(uint8_t* buffer, size_t capacity, const Deadline& deadline,
                  size_t& got) override;
  PortStatus write(const uint8_t* data, size_t count, const Deadline& deadline,
                   size_t& written) override;
  PortStatus drain(const Deadline& deadline) override;
  PortStatus discard(bool received, bool unsent) override;
  PortStatus set_break(bool asserted) override {
    if (interrupted_) return PortStatus::kInterrupted;
    const BOOL done = asserted ? ::SetCommBreak(port_) : ::ClearCommBreak(port_);
    return done ? PortStatus::kOk : status_of_error(::GetLastError());
  }
  PortStatus pause(const Deadline& until) override;
  PortStatus line(ModemLine which, LineState& state) override;
  PortStatus set_line(ModemLine which, bool asserted) override;
  PortStatus available(uint32_t& bytes) override;
  void interrupt() override {
    interrupted_ = true;
    ::SetEvent(wake_);
  }

 private:
  // Waits for a transfer begun with overlapped (begun: what ReadFile or
  // WriteFile returned) until it ends, the deadline passes or interrupt()
  // comes; a transfer still running then is cancelled. transferred tells
  // how many bytes it moved, whatever the status.
  PortStatus finish(BOOL begun, OVERLAPPED& overlapped, const Deadline& deadline,
                    DWORD& transferred);
  PortStatus queues(COMSTAT& state);

  const HANDLE port_;
  const HANDLE wake_;
  const HANDLE read_done_;
  const HANDLE write_done_;
  std::atomic<bool> interrupted_{false};
  PortConfig config_;
  // The output lines as last set: a new configuration keeps them.
  bool dtr_asserted_ = true;
  bool rts_asserted_ = true;
};

// Reads return what has arrived at once; writes have no timeout of the
// driver's (the waits here bound them).
bool set_timeouts(HANDLE port) {
  COMMTIMEOUTS timeouts{};
  timeouts.ReadIntervalTimeout = kReadWhatHasArrived;
  return ::SetCommTimeouts(port, &timeouts) != 0;
}

DWORD wait_ms_of(const Deadline& deadline) {
  const int ms = deadline.wait_ms();
  return ms < 0 ? INFINITE : static_cast<DWORD>(ms);
}

PortStatus Win32SerialPort::finish(BOOL begun, OVERLAPPED& overlapped, const Deadline& deadline,
                                   DWORD& transferred) {
  transferred = 0;
  PortStatus ended_by = PortStatus::kOk;
  if (!begun) {
    const DWORD error = ::GetLastError();
    if (error != ERROR_IO_PENDING) return status_of_error(error);
    const HANDLE waits[2] = {overlapped.hEvent, wake_};
    for (;;) {
      const DWORD wait_ms = wait_ms_of(deadline);
      const DWORD waited = ::WaitForMultipleObjects(2, waits, FALSE, wait_ms);
      if (waited == WAIT_OBJECT_0) break;
      if (waited == WAIT_OBJECT_0 + 1) {
        ended_by = PortStatus::kInterrupted;
      } else if (waited == WAIT_TIMEOUT) {
        if (!deadline.expired() && wait_ms != 0) continue;
        ended_by = PortStatus::kTimeout;
      } else {
        ended_by = PortStatus::kError;
      }
      ::CancelIoEx(port_, &overlapped);
      break;
    }
  }
  // A cancelled transfer ends at once; it must have ended before its
  // OVERLAPPED goes.
  if (::GetOverlappedResult(port_, &overlapped, &transferred, TRUE)) {
    // It ended by itself, perhaps just as it was cancelled: what it moved
    // counts.
    return PortStatus::kOk;
  }
  const DWORD error = ::GetLastError();
  if (error == ERROR_OPERATION_ABORTED && ended_by != PortStatus::kOk) return ended_by;
  return status_of_error(error);
}

PortStatus Win32SerialPort::pause(const Deadline& until) {
  if (interrupted_) return PortStatus::kInterrupted;
  for (;;) {
    const DWORD wait_ms = wait_ms_of(until);
    const DWORD waited = ::WaitForSingleObject(wake_, wait_ms);
    if (waited == WAIT_OBJECT_0) return PortStatus::kInterrupted;
    if (waited != WAIT_TIMEOUT) return PortStatus::kError;
    if (until.expired() || wait_ms == 0) return PortStatus::kOk;
  }
}

PortStatus Win32SerialPort::configure(const PortConfig& config) {
  if (interrupted_) return PortStatus::kInterrupted;
  if (config.data_bits < kMinDataBits || config.data_bits > kMaxDataBits ||
      config.baud_rate == 0) {
    return PortStatus::kUnsupported;
  }
  // One and a half stop bits exist only with five data bits.
  if (config.stop_bits == StopBits::kOneAndHalf && config.data_bits != 5) {
    return PortStatus::kUnsupported;
  }
  DCB previous{};
  previous.DCBlength = sizeof previous;
  if (!::GetCommState(port_, &previous)) return status_of_error(::GetLastError());

  DCB wanted = previous;
  wanted.BaudRate = config.baud_rate;
  wanted.ByteSize = config.data_bits;
  wanted.Parity = parity_code(config.parity);
  wanted.StopBits = stop_bits_code(config.stop_bits);
  // Binary: no end-of-file character. Errors never stop the port until
  // ClearCommError is called.
  wanted.fBinary = TRUE;
  wanted.fAbortOnError = FALSE;
  wanted.EofChar = 0;
  wanted.EvtChar = 0;
  wanted.fParity = config.parity != Parity::kNone;
  // A byte received with a parity error arrives as the replacement
  // character.
  wanted.fErrorChar = TRUE;
  wanted.ErrorChar = static_cast<char>(config.replace_char);
  wanted.fNull = config.discard_null;
  wanted.fOutX = config.flow.xon_xoff;
  wanted.fInX = config.flow.xon_xoff;
  wanted.XonChar = static_cast<char>(config.xon_char);
  wanted.XoffChar = static_cast<char>(config.xoff_char);
  // Without it the port stops sending once it has sent XOFF itself, and
  // two ports that both did would wait for each other.
  wanted.fTXContinueOnXoff = TRUE;
  wanted.fOutxCtsFlow = config.flow.rts_cts;
  wanted.fRtsControl = config.flow.rts_cts ? RTS_CONTROL_HANDSHAKE
                       : rts_asserted_     ? RTS_CONTROL_ENABLE
                                           : RTS_CONTROL_DISABLE;
  wanted.fOutxDsrFlow = config.flow.dtr_dsr;
  wanted.fDtrControl = config.flow.dtr_dsr ? DTR_CONTROL_HANDSHAKE
                       : dtr_asserted_      ? DTR_CONTROL_ENABLE
                                            : DTR_CONTROL_DISABLE;
  wanted.fDsrSensitivity = FALSE;

  if (!::SetCommState(port_, &wanted)) {
    const PortStatus status = status_of_error(::GetLastError());
    // The driver refused the whole of it and kept what it had.
    return status == PortStatus::kError ? PortStatus::kUnsupported : status;
  }
  // A driver may round what it does not take exactly (a baud rate between
  // its divisors): the port then goes back to what it had.
  DCB taken{};
  taken.DCBlength = sizeof taken;
  const bool read_back = ::GetCommState(port_, &taken) != 0;
  if (!read_back || taken.BaudRate != wanted.BaudRate || taken.ByteSize != wanted.ByteSize ||
      taken.Parity != wanted.Parity || taken.StopBits != wanted.StopBits) {
    ::SetCommState(port_, &previous);
    return read_back ? PortStatus::kUnsupported : status_of_error(::GetLastError());
  }
  config_ = config;
  return PortStatus::kOk;
}

PortStatus Win32SerialPort::read(uint8_t* buffer, size_t capacity, const Deadline& deadline,
                                 size_t& got) {
  got = 0;
  for (bool first = true;; first = false) {
    if (interrupted_) return PortStatus::kInterrupted;
    COMSTAT state{};
    PortStatus status = queues(state);
    if (status != PortStatus::kOk) return status;
    if (state.cbInQue > 0) {
      // No more than is there: the read ends at once whatever the driver
      // makes of its timeouts.
      const DWORD piece = static_cast<DWORD>(std::min<size_t>(capacity, state.cbInQue));
      OVERLAPPED overlapped{};
      overlapped.hEvent = read_done_;
      ::ResetEvent(read_done_);
      const BOOL begun = ::ReadFile(port_, buffer, piece, nullptr, &overlapped);
      DWORD transferred = 0;
      status = finish(begun, overlapped, deadline, transferred);
      if (transferred > 0) {
        got = transferred;
        return PortStatus::kOk;
      }
      if (status != PortStatus::kOk) return status;
      // NULs the driver dropped: wait on.
    }
    if (!first && deadline.expired()) return PortStatus::kTimeout;
    status = pause(Deadline::earliest(
        Deadline::after(std::chrono::milliseconds(kQueuePollIntervalMs)), deadline));
    if (status != PortStatus::kOk) return status;
  }
}

PortStatus Win32SerialPort::write(const uint8_t* data, size_t count, const Deadline& deadline,
                                  size_t& written) {
  written = 0;
  while (written < count) {
    if (interrupted_) return PortStatus::kInterrupted;
    const DWORD piece = static_cast<DWORD>(std::min<size_t>(count - written, MAXDWORD));
    OVERLAPPED overlapped{};
    overlapped.hEvent = write_done_;
    ::ResetEvent(write_done_);
    const BOOL begun = ::WriteFile(port_, data + written, piece, nullptr, &overlapped);
    DWORD transferred = 0;
    const PortStatus status = finish(begun, overlapped, deadline, transferred);
    written += transferred;
    if (status != PortStatus::kOk) return status;
    if (transferred == 0 && deadline.expired()) return PortStatus::kTimeout;
  }
  return PortStatus::kOk;
}

PortStatus Win32SerialPort::queues(COMSTAT& state) {
  state = COMSTAT{};
  DWORD errors = 0;
  return ::ClearCommError(port_, &errors, &state) ? PortStatus::kOk
                                                  : status_of_error(::GetLastError());
}

// FlushFileBuffers would wait without a bound (output held by flow control
// never drains): the output queue is watched instead, up to the deadline.
PortStatus Win32SerialPort::drain(const Deadline& deadline) {
  for (;;) {
    COMSTAT state{};
    const PortStatus status = queues(state);
    if (status != PortStatus::kOk) return status;
    if (state.cbOutQue == 0) return PortStatus::kOk;
    if (deadline.expired()) return PortStatus::kTimeout;
    const PortStatus paused = pause(Deadline::earliest(
        Deadline::after(std::chrono::milliseconds(kQueuePollIntervalMs)), deadline));
    if (paused != PortStatus::kOk) return paused;
  }
}

PortStatus Win32SerialPort::discard(bool received, bool unsent) {
  if (interrupted_) return PortStatus::kInterrupted;
  const DWORD purged = (received ? PURGE_RXCLEAR : 0u) | (unsent ? PURGE_TXCLEAR : 0u);
  if (purged == 0) return PortStatus::kOk;
  return ::PurgeComm(port_, purged) ? PortStatus::kOk : status_of_error(::GetLastError());
}

PortStatus Win32SerialPort::line(ModemLine which, LineState& state) {
  state = LineState::kUnknown;
  if (interrupted_) return PortStatus::kInterrupted;
  bool asserted = false;
  if (which == ModemLine::kDtr || which == ModemLine::kRts) {
    ULONG lines = 0;
    DWORD returned = 0;
    if (!::DeviceIoControl(port_, kGetDtrRtsControl, nullptr, 0, &lines, sizeof lines, &returned,
                           nullptr) ||
        returned != sizeof lines) {
      // A driver that cannot tell.
      return PortStatus::kOk;
    }
    asserted = (lines & (which == ModemLine::kDtr ? kDtrStateBit : kRtsStateBit)) != 0;
  } else {
    DWORD lines = 0;
    if (!::GetCommModemStatus(port_, &lines)) {
      const PortStatus status = status_of_error(::GetLastError());
      // A port without modem lines (a pseudo-terminal behind it) cannot
      // tell.
      return status == PortStatus::kGone ? status : PortStatus::kOk;
    }
    DWORD bit = 0;
    switch (which) {
      case ModemLine::kCts:
        bit = MS_CTS_ON;
        break;
      case ModemLine::kDsr:
        bit = MS_DSR_ON;
        break;
      case ModemLine::kDcd:
        bit = MS_RLSD_ON;
        break;
      case ModemLine::kRi:
        bit = MS_RING_ON;
        break;
      case ModemLine::kDtr:
      case ModemLine::kRts:
        break;
    }
    asserted = (lines & bit) != 0;
  }
  state = asserted ? LineState::kAsserted : LineState::kUnasserted;
  return PortStatus::kOk;
}

PortStatus Win32SerialPort::set_line(ModemLine which, bool asserted) {
  if (interrupted_) return PortStatus::kInterrupted;
  if (which != ModemLine::kDtr && which != ModemLine::kRts) return PortStatus::kUnsupported;
  // A line that flow control drives is the driver's: EscapeCommFunction
  // refuses it.
  if ((which == ModemLine::kDtr && config_.flow.dtr_dsr) ||
      (which == ModemLine::kRts && config_.flow.rts_cts)) {
    return PortStatus::kUnsupported;
  }
  const DWORD function = which == ModemLine::kDtr ? (asserted ? SETDTR : CLRDTR)
                                                  : (asserted ? SETRTS : CLRRTS);
  if (!::EscapeCommFunction(port_, function)) return status_of_error(::GetLastError());
  (which == ModemLine::kDtr ? dtr_asserted_ : rts_asserted_) = asserted;
  return PortStatus::kOk;
}

PortStatus Win32SerialPort::available(uint32_t& bytes) {
  bytes = 0;
  if (interrupted_) return PortStatus::kInterrupted;
  COMSTAT state{};
  const PortStatus status = queues(state);
  if (status == PortStatus::kOk) bytes = state.cbInQue;
  return status;
}

}  // namespace

OpenStatus open_port(const std::string& path, std::unique_ptr<SerialPort>& out) {
  out.reset();
  // Only COM ports: a device path (ASRL/dev/...) names nothing here.
  if (!is_port_name(path)) return OpenStatus::kNotFound;
  std::wstring device = kDeviceNamespace;
  for (char c : path) device.push_back(static_cast<wchar_t>(c));
  // No sharing: the port is this program's alone until the handle closes.
  const HANDLE port = ::CreateFileW(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (port == INVALID_HANDLE_VALUE) return open_status_of_error(::GetLastError());
  // Whatever the name reaches must be a serial port.
  DCB state{};
  state.DCBlength = sizeof state;
  if (!::GetCommState(port, &state) || !set_timeouts(port)) {
    ::CloseHandle(port);
    return OpenStatus::kNotATty;
  }
  const HANDLE wake = new_event();
  const HANDLE read_done = new_event();
  const HANDLE write_done = new_event();
  if (wake == nullptr || read_done == nullptr || write_done == nullptr) {
    for (HANDLE handle : {wake, read_done, write_done}) {
      if (handle != nullptr) ::CloseHandle(handle);
    }
    ::CloseHandle(port);
    return OpenStatus::kError;
  }
  std::unique_ptr<Win32SerialPort> opened(new Win32SerialPort(port, wake, read_done, write_done));
  if (opened->configure(PortConfig()) != PortStatus::kOk ||
      opened->discard(true, true) != PortStatus::kOk) {
    return OpenStatus::kError;
  }
  out = std::move(opened);
  return OpenStatus::kOk;
}

}  // namespace visa::serial
