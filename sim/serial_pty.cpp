#include "sim/serial_pty.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>

namespace sim {

SerialPty::~SerialPty() {
  if (!link_path_.empty()) ::unlink(link_path_.c_str());
  if (slave_ >= 0) ::close(slave_);
}

bool SerialPty::open(const std::string& link_path, std::string& error) {
  const auto fail = [&error](const std::string& what) {
    error = "--serial: " + what + ": " + std::strerror(errno);
    return false;
  };
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (master_ < 0) return fail("posix_openpt");
  if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return fail("unlockpt");
  const char* slave_name = ::ptsname(master_);
  if (slave_name == nullptr) return fail("ptsname");
  const std::string slave_path = slave_name;
  slave_ = ::open(slave_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (slave_ < 0) return fail(slave_path);
  // An instrument's port: no echo and no translation until a client says
  // otherwise.
  termios modes{};
  if (::tcgetattr(slave_, &modes) != 0) return fail("tcgetattr");
  ::cfmakeraw(&modes);
  if (::tcsetattr(slave_, TCSANOW, &modes) != 0) return fail("tcsetattr");

  struct stat existing {};
  if (::lstat(link_path.c_str(), &existing) == 0) {
    if (!S_ISLNK(existing.st_mode)) {
      errno = EEXIST;
      return fail(link_path);
    }
    ::unlink(link_path.c_str());
  }
  if (::symlink(slave_path.c_str(), link_path.c_str()) != 0) return fail(link_path);
  link_path_ = link_path;
  return true;
}

}  // namespace sim
