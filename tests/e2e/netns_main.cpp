// Each end-to-end test process enters a network namespace of its own before
// anything else starts a thread.
#include <gtest/gtest.h>

#include <cstdio>

#include "netns.h"

int main(int argc, char** argv) {
  const std::string failure = testproc::EnterPrivateNetwork();
  if (!failure.empty()) {
    std::fprintf(stderr, "cannot enter a private network namespace: %s\n", failure.c_str());
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
