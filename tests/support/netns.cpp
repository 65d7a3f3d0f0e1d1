#include "netns.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace testproc {

namespace {

bool WriteProcFile(const char* path, const std::string& content) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  close(fd);
  return ok;
}

std::string Failure(const char* step) { return std::string(step) + ": " + std::strerror(errno); }

}  // namespace

std::string EnterPrivateNetwork() {
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return Failure("unshare");
  // Map ourselves to root inside, as `unshare -r` does, so binding port 111
  // is allowed in the new namespace.
  WriteProcFile("/proc/self/setgroups", "deny");
  if (!WriteProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n")) {
    return Failure("uid_map");
  }
  if (!WriteProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) {
    return Failure("gid_map");
  }
  const int control = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (control < 0) return Failure("socket");
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ioctl(control, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  up = up && ioctl(control, SIOCSIFFLAGS, &request) == 0;
  const std::string result = up ? "" : Failure("loopback up");
  close(control);
  return result;
}

}  // namespace testproc
