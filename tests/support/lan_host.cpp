// lan-host ADDRESS COMMAND [ARGUMENT...]
//
// Runs COMMAND as a host of its own on the test LAN of the private network
// it is started in (see lan.h): in a network namespace of its own whose
// eth0 has ADDRESS (192.0.2.2 to 192.0.2.254) on the LAN's bridge. The
// launchers take it as the command to run a simulator under. Exits with
// kCannotEnter when the host cannot be made, with 127 when COMMAND cannot be
// run, else COMMAND's own status (it replaces this process).
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "lan.h"

namespace {

// As env(1) and timeout(1) report a failure of their own.
constexpr int kCannotEnter = 125;
constexpr int kCannotRun = 127;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: lan-host ADDRESS COMMAND [ARGUMENT...]\n");
    return kCannotEnter;
  }
  const std::string failure = testproc::JoinLanAsHost(argv[1]);
  if (!failure.empty()) {
    std::fprintf(stderr, "lan-host: cannot join the LAN as %s: %s\n", argv[1], failure.c_str());
    return kCannotEnter;
  }
  execvp(argv[2], argv + 2);
  std::fprintf(stderr, "lan-host: cannot run %s: %s\n", argv[2], std::strerror(errno));
  return kCannotRun;
}
