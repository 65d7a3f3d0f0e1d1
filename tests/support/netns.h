// Moves the calling process into a private network namespace of its own
// (inside a new user namespace, so no privilege is needed) with its loopback
// up. Children inherit it: a simulated instrument may take port 111 there
// without meeting a portmapper the machine runs. Must be called while the
// process has a single thread.
//
// The one way into such a namespace: test programs link
// private_network_main.cpp, which calls it first thing; scripts, Python
// tests and CTest commands run what needs one under `in-private-network`.
#ifndef MORVELT_TESTS_NETNS_H
#define MORVELT_TESTS_NETNS_H

#include <string>

namespace testproc {

// Empty on success, else why it failed.
std::string EnterPrivateNetwork();

// Whether private_network_main.cpp got this test program into one.
bool InPrivateNetwork();

}  // namespace testproc

#endif
