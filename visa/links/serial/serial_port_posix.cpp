// The serial port on Linux: a tty device (a serial driver's, a USB
// adapter's, or a pseudo-terminal's slave side) in raw mode, configured
// through termios2 so that any baud rate can be asked for. The whole port
// is set through ioctl() here: glibc's <termios.h> and the kernel's
// termios2 cannot meet in one translation unit. Every wait is a poll()
// that also watches an eventfd, which interrupt() makes readable.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
// After <sys/ioctl.h>: the kernel's termios2 and its flags, without glibc's
// struct termios.
#include <asm/termbits.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "visa/links/serial/received_bytes.h"
#include "visa/links/serial/serial_port.h"

namespace visa::serial {

namespace {

// The kernel's list of tty drivers: name, node, major, minor range, type.
constexpr const char* kTtyDrivers = "/proc/tty/drivers";

// The baud rates termios names with a constant; others go as BOTHER.
struct NamedRate {
  uint32_t rate;
  tcflag_t code;
};
constexpr NamedRate kNamedRates[] = {
    {50, B50},         {75, B75},         {110, B110},       {134, B134},
    {150, B150},       {200, B200},       {300, B300},       {600, B600},
    {1200, B1200},     {1800, B1800},     {2400, B2400},     {4800, B4800},
    {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},
    {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},
    {576000, B576000}, {921600, B921600}, {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

// What the port's settings consist of, beyond the flags raw mode clears.
constexpr tcflag_t kLineFlags = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS;

// DTR/DSR flow control has no termios flag: output goes out in pieces of
// at most this, each once the driver's queue is empty and DSR is asserted,
// so a device that drops DSR is sent at most this much more.
constexpr size_t kDsrPacedPiece = 16;
// How often the driver's transmit queue and DSR are looked at while output
// waits for them.
constexpr std::chrono::milliseconds kQueuePollInterval{2};
// A read takes at most this much from the driver at once.
constexpr size_t kReadPiece = 64 * 1024;

// Whether major:minor is a device of a tty driver, by the kernel's list;
// nothing when the list cannot be read.
std::optional<bool> is_tty_device(dev_t device) {
  std::ifstream drivers(kTtyDrivers);
  if (!drivers) return std::nullopt;
  const unsigned long major_number = major(device);
  const unsigned long minor_number = minor(device);
  for (std::string line; std::getline(drivers, line);) {
    std::istringstream fields(line);
    std::string name, node, minors;
    unsigned long driver_major = 0;
    if (!(fields >> name >> node >> driver_major >> minors)) continue;
    if (driver_major != major_number) continue;
    unsigned long first = 0, last = 0;
    const int parsed = std::sscanf(minors.c_str(), "%lu-%lu", &first, &last);
    if (parsed == 1) last = first;
    if (parsed >= 1 && minor_number >= first && minor_number <= last) return true;
  }
  return false;
}

PortStatus status_of_errno(int error) {
  switch (error) {
    case EIO:
    case ENXIO:
    case ENODEV:
    case EBADF:
      return PortStatus::kGone;
    case ENOTTY:
    case EINVAL:
    case ENOSYS:
    case EOPNOTSUPP:
      return PortStatus::kUnsupported;
    default:
      return PortStatus::kError;
  }
}

tcflag_t data_bits_flag(uint8_t bits) {
  switch (bits) {
    case 5:
      return CS5;
    case 6:
      return CS6;
    case 7:
      return CS7;
    default:
      return CS8;
  }
}

int modem_bit(ModemLine line) {
  switch (line) {
    case ModemLine::kCts:
      return TIOCM_CTS;
    case ModemLine::kDsr:
      return TIOCM_DSR;
    case ModemLine::kDcd:
      return TIOCM_CAR;
    case ModemLine::kRi:
      return TIOCM_RNG;
    case ModemLine::kDtr:
      return TIOCM_DTR;
    case ModemLine::kRts:
      return TIOCM_RTS;
  }
  return 0;
}

class PosixSerialPort final : public SerialPort {
 public:
  PosixSerialPort(int fd, int wake) : fd_(fd), wake_(wake) {}
  ~PosixSerialPort() override {
    // What the driver still holds to send would hold the close up to the
    // driver's closing_wait (30 s): dropped. Only then: a pseudo-terminal
    // holds nothing (its bytes are the other side's already), and flushing
    // it would drop what the other side has not read yet.
    int queued = 0;
    if (::ioctl(fd_, TIOCOUTQ, &queued) != 0 || queued > 0) ::ioctl(fd_, TCFLSH, TCOFLUSH);
    // A pseudo-terminal keeps its exclusive flag beyond our close.
    ::ioctl(fd_, TIOCNXCL);
    ::close(fd_);
    ::close(wake_);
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
    return ::ioctl(fd_, asserted ? TIOCSBRK : TIOCCBRK) == 0 ? PortStatus::kOk
                                                             : status_of_errno(errno);
  }
  PortStatus pause(const Deadline& until) override;
  PortStatus line(ModemLine which, LineState& state) override;
  PortStatus set_line(ModemLine which, bool asserted) override;
  PortStatus available(uint32_t& bytes) override;
  void interrupt() override {
    interrupted_ = true;
    const uint64_t one = 1;
    // The counter only grows; a full one is readable all the same.
    [[maybe_unused]] const ssize_t ignored = ::write(wake_, &one, sizeof one);
  }

 private:
  // Waits until fd_ has one of events or the deadline passes; revents
  // tells which came. kOk, kTimeout or kInterrupted.
  PortStatus wait_for(short events, const Deadline& deadline, short& revents);
  // DTR/DSR flow control: until the driver's queue is empty and DSR is
  // asserted.
  PortStatus wait_for_dsr(const Deadline& deadline);
  PortStatus queued_output(int& bytes);

  const int fd_;
  const int wake_;
  std::atomic<bool> interrupted_{false};
  PortConfig config_;
  ReceivedBytes received_;
};

PortStatus PosixSerialPort::wait_for(short events, const Deadline& deadline, short& revents) {
  revents = 0;
  for (;;) {
    if (interrupted_) return PortStatus::kInterrupted;
    pollfd fds[2] = {{fd_, events, 0}, {wake_, POLLIN, 0}};
    const int ready = ::poll(fds, 2, deadline.wait_ms());
    if (ready < 0) {
      if (errno == EINTR) continue;
      return PortStatus::kError;
    }
    if (fds[1].revents != 0) return PortStatus::kInterrupted;
    if (ready == 0) {
      if (deadline.expired() || deadline.wait_ms() == 0) return PortStatus::kTimeout;
      continue;
    }
    revents = fds[0].revents;
    return PortStatus::kOk;
  }
}

PortStatus PosixSerialPort::pause(const Deadline& until) {
  short ignored = 0;
  const PortStatus status = wait_for(0, until, ignored);
  return status == PortStatus::kTimeout ? PortStatus::kOk : status;
}

PortStatus PosixSerialPort::configure(const PortConfig& config) {
  if (interrupted_) return PortStatus::kInterrupted;
  if (config.data_bits < kMinDataBits || config.data_bits > kMaxDataBits ||
      config.baud_rate == 0) {
    return PortStatus::kUnsupported;
  }
  // One and a half stop bits exist only with five data bits, where the
  // UART makes them of the two-stop-bits setting.
  if (config.stop_bits == StopBits::kOneAndHalf && config.data_bits != 5) {
    return PortStatus::kUnsupported;
  }
  termios2 previous{};
  if (::ioctl(fd_, TCGETS2, &previous) != 0) return status_of_errno(errno);
  if (config.flow.dtr_dsr) {
    // Emulated from the modem lines, which the port must have.
    LineState dsr = LineState::kUnknown;
    const PortStatus status = line(ModemLine::kDsr, dsr);
    if (status != PortStatus::kOk) return status;
    if (dsr == LineState::kUnknown) return PortStatus::kUnsupported;
  }

  termios2 wanted = previous;
  // Raw: no echo, no line editing, no signals, no translation of line
  // ends, no output processing; breaks received are ignored; errors are
  // marked so that they can be replaced (received_bytes.h).
  wanted.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                                           IXOFF | IXANY | IGNPAR | IUCLC | IMAXBEL | IUTF8);
  wanted.c_iflag |= IGNBRK | INPCK | PARMRK;
  wanted.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  wanted.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL | ECHOPRT |
                                           ECHOKE | ICANON | ISIG | IEXTEN | TOSTOP | XCASE);
  wanted.c_cflag &= ~static_cast<tcflag_t>(kLineFlags | CBAUD | CIBAUD);
  wanted.c_cflag |= CREAD | CLOCAL | data_bits_flag(config.data_bits);
  switch (config.parity) {
    case Parity::kNone:
      break;
    case Parity::kOdd:
      wanted.c_cflag |= PARENB | PARODD;
      break;
    case Parity::kEven:
      wanted.c_cflag |= PARENB;
      break;
    case Parity::kMark:
      wanted.c_cflag |= PARENB | CMSPAR | PARODD;
      break;
    case Parity::kSpace:
      wanted.c_cflag |= PARENB | CMSPAR;
      break;
  }
  if (config.stop_bits != StopBits::kOne) wanted.c_cflag |= CSTOPB;
  if (config.flow.rts_cts) wanted.c_cflag |= CRTSCTS;
  if (config.flow.xon_xoff) wanted.c_iflag |= IXON | IXOFF;
  wanted.c_cc[VSTART] = config.xon_char;
  wanted.c_cc[VSTOP] = config.xoff_char;
  // Reads return what is there; the waiting is poll()'s.
  wanted.c_cc[VMIN] = 0;
  wanted.c_cc[VTIME] = 0;
  const NamedRate* named =
      std::find_if(std::begin(kNamedRates), std::end(kNamedRates),
                   [&config](const NamedRate& rate) { return rate.rate == config.baud_rate; });
  // Input at the output's rate (CIBAUD zero), whether named or not.
  wanted.c_cflag |= named != std::end(kNamedRates) ? named->code : BOTHER;
  wanted.c_ispeed = config.baud_rate;
  wanted.c_ospeed = config.baud_rate;

  // TCSETS2, not TCSETSW2: waiting for the output to drain first has no
  // bound.
  if (::ioctl(fd_, TCSETS2, &wanted) != 0) return status_of_errno(errno);
  // A driver takes what it can of the settings and says what it took: a
  // baud rate out of its range, mark and space parity, a character size
  // it lacks. The port then goes back to what it had.
  termios2 taken{};
  const bool read_back = ::ioctl(fd_, TCGETS2, &taken) == 0;
  if (!read_back || taken.c_ospeed != config.baud_rate ||
      (taken.c_cflag & kLineFlags) != (wanted.c_cflag & kLineFlags)) {
    ::ioctl(fd_, TCSETS2, &previous);
    return read_back ? PortStatus::kUnsupported : status_of_errno(errno);
  }
  config_ = config;
  return PortStatus::kOk;
}

PortStatus PosixSerialPort::read(uint8_t* buffer, size_t capacity, const Deadline& deadline,
                                 size_t& got) {
  got = 0;
  const size_t piece = std::min(capacity, kReadPiece);
  // A device that keeps the descriptor ready without giving bytes must not
  // hold the read past its deadline either.
  for (bool first = true;; first = false) {
    if (!first && deadline.expired()) return PortStatus::kTimeout;
    short revents = 0;
    const PortStatus waited = wait_for(POLLIN, deadline, revents);
    if (waited != PortStatus::kOk) return waited;
    if ((revents & POLLNVAL) != 0) return PortStatus::kError;
    const bool hung_up = (revents & (POLLHUP | POLLERR)) != 0;
    if ((revents & POLLIN) == 0) {
      if (hung_up) return PortStatus::kGone;
      continue;
    }
    const ssize_t count = ::read(fd_, buffer, piece);
    if (count > 0) {
      got = received_.decode(buffer, static_cast<size_t>(count), config_.discard_null,
                             config_.replace_char);
      // All of it NULs dropped, or the start of an error mark: wait on.
      if (got > 0) return PortStatus::kOk;
      continue;
    }
    // In raw mode with no bytes waiting, read() returns 0 rather than
    // EAGAIN; a hang-up (the device unplugged, the pseudo-terminal's master
    // closed) says so in poll()'s answer.
    if (count == 0 || errno == EIO) {
      if (hung_up || count < 0) return PortStatus::kGone;
      continue;
    }
    if (errno == EAGAIN || errno == EINTR) continue;
    return status_of_errno(errno);
  }
}

PortStatus PosixSerialPort::queued_output(int& bytes) {
  bytes = 0;
  return ::ioctl(fd_, TIOCOUTQ, &bytes) == 0 ? PortStatus::kOk : status_of_errno(errno);
}

PortStatus PosixSerialPort::wait_for_dsr(const Deadline& deadline) {
  for (;;) {
    int queued = 0;
    PortStatus status = queued_output(queued);
    if (status != PortStatus::kOk) return status;
    LineState dsr = LineState::kUnknown;
    status = line(ModemLine::kDsr, dsr);
    if (status != PortStatus::kOk) return status;
    if (queued == 0 && dsr == LineState::kAsserted) return PortStatus::kOk;
    if (deadline.expired()) return PortStatus::kTimeout;
    status = pause(Deadline::earliest(Deadline::after(kQueuePollInterval), deadline));
    if (status != PortStatus::kOk) return status;
  }
}

PortStatus PosixSerialPort::write(const uint8_t* data, size_t count, const Deadline& deadline,
                                  size_t& written) {
  written = 0;
  while (written < count) {
    size_t piece = count - written;
    if (config_.flow.dtr_dsr) {
      const PortStatus status = wait_for_dsr(deadline);
      if (status != PortStatus::kOk) return status;
      piece = std::min(piece, kDsrPacedPiece);
    }
    short revents = 0;
    const PortStatus waited = wait_for(POLLOUT, deadline, revents);
    if (waited != PortStatus::kOk) return waited;
    if ((revents & POLLNVAL) != 0) return PortStatus::kError;
    if ((revents & POLLOUT) == 0) {
      if ((revents & (POLLHUP | POLLERR)) != 0) return PortStatus::kGone;
      continue;
    }
    const ssize_t sent = ::write(fd_, data + written, piece);
    if (sent > 0) {
      written += static_cast<size_t>(sent);
      continue;
    }
    if (sent < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (sent == 0) continue;
    return status_of_errno(errno);
  }
  return PortStatus::kOk;
}

PortStatus PosixSerialPort::drain(const Deadline& deadline) {
  for (;;) {
    int queued = 0;
    const PortStatus status = queued_output(queued);
    if (status != PortStatus::kOk) return status;
    if (queued == 0) return PortStatus::kOk;
    if (deadline.expired()) return PortStatus::kTimeout;
    const PortStatus paused =
        pause(Deadline::earliest(Deadline::after(kQueuePollInterval), deadline));
    if (paused != PortStatus::kOk) return paused;
  }
}

PortStatus PosixSerialPort::discard(bool received, bool unsent) {
  if (interrupted_) return PortStatus::kInterrupted;
  if (!received && !unsent) return PortStatus::kOk;
  const int queues = received && unsent ? TCIOFLUSH : received ? TCIFLUSH : TCOFLUSH;
  if (::ioctl(fd_, TCFLSH, queues) != 0) return status_of_errno(errno);
  if (received) received_.reset();
  return PortStatus::kOk;
}

PortStatus PosixSerialPort::line(ModemLine which, LineState& state) {
  state = LineState::kUnknown;
  if (interrupted_) return PortStatus::kInterrupted;
  int lines = 0;
  if (::ioctl(fd_, TIOCMGET, &lines) != 0) {
    const PortStatus status = status_of_errno(errno);
    // A port without modem lines (a pseudo-terminal) cannot tell.
    return status == PortStatus::kUnsupported ? PortStatus::kOk : status;
  }
  state = (lines & modem_bit(which)) != 0 ? LineState::kAsserted : LineState::kUnasserted;
  return PortStatus::kOk;
}

PortStatus PosixSerialPort::set_line(ModemLine which, bool asserted) {
  if (interrupted_) return PortStatus::kInterrupted;
  if (which != ModemLine::kDtr && which != ModemLine::kRts) return PortStatus::kUnsupported;
  const int bit = modem_bit(which);
  if (::ioctl(fd_, asserted ? TIOCMBIS : TIOCMBIC, &bit) != 0) return status_of_errno(errno);
  return PortStatus::kOk;
}

PortStatus PosixSerialPort::available(uint32_t& bytes) {
  bytes = 0;
  if (interrupted_) return PortStatus::kInterrupted;
  int count = 0;
  if (::ioctl(fd_, FIONREAD, &count) != 0) return status_of_errno(errno);
  bytes = count > 0 ? static_cast<uint32_t>(count) : 0;
  return PortStatus::kOk;
}

OpenStatus open_status_of_errno(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ENXIO:
    case ENODEV:
    case ELOOP:
    case ENAMETOOLONG:
    case EIO:
      return OpenStatus::kNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return OpenStatus::kDenied;
    case EBUSY:
      return OpenStatus::kBusy;
    case EISDIR:
      return OpenStatus::kNotATty;
    default:
      return OpenStatus::kError;
  }
}

}  // namespace

OpenStatus open_port(const std::string& path, std::unique_ptr<SerialPort>& out) {
  out.reset();
  // Opening a device may do something (a watchdog starts counting on
  // open): only what the kernel lists as a tty is opened at all.
  struct stat named {};
  if (::stat(path.c_str(), &named) != 0) return open_status_of_errno(errno);
  if (!S_ISCHR(named.st_mode)) return OpenStatus::kNotATty;
  const std::optional<bool> listed = is_tty_device(named.st_rdev);
  if (listed && !*listed) return OpenStatus::kNotATty;

  // Not blocking: an open would otherwise wait for carrier (DCD), and
  // every later wait is poll()'s.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return open_status_of_errno(errno);
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || !S_ISCHR(opened.st_mode) || opened.st_rdev != named.st_rdev ||
      ::isatty(fd) != 1) {
    ::close(fd);
    return OpenStatus::kNotATty;
  }
  // Two locks: flock() keeps out every program that asks for it, root
  // included, and goes with the descriptor however the program ends;
  // TIOCEXCL keeps out the programs that do not ask, unless they are
  // root. Nothing about the port is touched before both are ours.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    return error == EWOULDBLOCK ? OpenStatus::kBusy : OpenStatus::kError;
  }
  if (::ioctl(fd, TIOCEXCL) != 0) {
    ::close(fd);
    return OpenStatus::kError;
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    ::ioctl(fd, TIOCNXCL);
    ::close(fd);
    return OpenStatus::kError;
  }
  std::unique_ptr<PosixSerialPort> port(new PosixSerialPort(fd, wake));
  if (port->configure(PortConfig()) != PortStatus::kOk ||
      port->discard(true, true) != PortStatus::kOk) {
    return OpenStatus::kError;
  }
  out = std::move(port);
  return OpenStatus::kOk;
}

}  // namespace visa::serial
