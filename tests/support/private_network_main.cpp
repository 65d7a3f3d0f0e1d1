// main() of the test programs that run in a private network namespace of
// their own (see netns.h), entered before anything starts a thread: there a
// simulator's portmapper can take port 111 and nothing else on the machine
// shares the loopback. A program built with MORVELT_PRIVATE_NETWORK_OPTIONAL
// also runs without one, and its tests ask InPrivateNetwork(); any other
// fails at once.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "netns.h"

namespace testproc {

namespace {
bool g_in_private_network = false;
}  // namespace

bool InPrivateNetwork() { return g_in_private_network; }

}  // namespace testproc

int main(int argc, char** argv) {
  const std::string failure = testproc::EnterPrivateNetwork();
  testproc::g_in_private_network = failure.empty();
  ::testing::InitGoogleTest(&argc, argv);
  if (!failure.empty()) {
#ifdef MORVELT_PRIVATE_NETWORK_OPTIONAL
    std::fprintf(stderr, "no private network namespace (%s): tests that need one are skipped\n",
                 failure.c_str());
#else
    std::fprintf(stderr, "cannot enter a private network namespace: %s\n", failure.c_str());
    return 1;
#endif
  }
  return RUN_ALL_TESTS();
}
