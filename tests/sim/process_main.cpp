// The process tests run in a network namespace of their own when the host
// allows one: there the sim's portmapper can take port 111 and nothing else
// on the machine shares the loopback. Without one, only the portmapper
// tests are skipped.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "netns.h"

bool g_private_network = false;

int main(int argc, char** argv) {
  // Before InitGoogleTest: entering a namespace needs a single thread.
  const std::string failure = testproc::EnterPrivateNetwork();
  g_private_network = failure.empty();
  ::testing::InitGoogleTest(&argc, argv);
  if (!g_private_network) {
    std::fprintf(stderr, "no private network namespace (%s): portmapper tests skipped\n",
                 failure.c_str());
  }
  return RUN_ALL_TESTS();
}
