// in-private-network [--lan] COMMAND [ARGUMENT...]
//
// Runs COMMAND in a private network namespace of its own, with its loopback
// up (see netns.h): the one way the scripts, the Python tests and CTest
// commands enter one, as the C++ test programs do in-process. With --lan
// the namespace also has the test LAN (see lan.h), for hosts that
// `lan-host` starts. Exits with
// kCannotEnter when the namespace cannot be had, with 127 when COMMAND
// cannot be run, else COMMAND's own status.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "lan.h"
#include "netns.h"

namespace {

// As env(1) and timeout(1) report a failure of their own.
constexpr int kCannotEnter = 125;
constexpr int kCannotRun = 127;

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  const bool lan = argc > 1 && std::strcmp(argv[1], "--lan") == 0;
  if (lan) ++first;
  if (argc <= first) {
    std::fprintf(stderr, "usage: in-private-network [--lan] COMMAND [ARGUMENT...]\n");
    return kCannotEnter;
  }
  std::string failure = testproc::EnterPrivateNetwork();
  if (failure.empty() && lan) failure = testproc::MakeLan();
  if (!failure.empty()) {
    std::fprintf(stderr, "in-private-network: cannot enter a private network namespace: %s\n",
                 failure.c_str());
    return kCannotEnter;
  }
  execvp(argv[first], argv + first);
  std::fprintf(stderr, "in-private-network: cannot run %s: %s\n", argv[first],
               std::strerror(errno));
  return kCannotRun;
}
