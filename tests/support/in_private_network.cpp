// in-private-network COMMAND [ARGUMENT...]
//
// Runs COMMAND in a private network namespace of its own, with its loopback
// up (see netns.h): the one way the scripts, the Python tests and CTest
// commands enter one, as the C++ test programs do in-process. Exits with
// kCannotEnter when the namespace cannot be had, with 127 when COMMAND
// cannot be run, else COMMAND's own status.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "netns.h"

namespace {

// As env(1) and timeout(1) report a failure of their own.
constexpr int kCannotEnter = 125;
constexpr int kCannotRun = 127;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: in-private-network COMMAND [ARGUMENT...]\n");
    return kCannotEnter;
  }
  const std::string failure = testproc::EnterPrivateNetwork();
  if (!failure.empty()) {
    std::fprintf(stderr, "in-private-network: cannot enter a private network namespace: %s\n",
                 failure.c_str());
    return kCannotEnter;
  }
  execvp(argv[1], argv + 1);
  std::fprintf(stderr, "in-private-network: cannot run %s: %s\n", argv[1], std::strerror(errno));
  return kCannotRun;
}
