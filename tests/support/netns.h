// Moves the calling process into a private network namespace of its own
// (inside a new user namespace, so no privilege is needed) with its loopback
// up. Children inherit it: a simulated instrument may take port 111 there
// without meeting a portmapper the machine runs. Must be called while the
// process has a single thread.
#ifndef MORVELT_TESTS_NETNS_H
#define MORVELT_TESTS_NETNS_H

#include <string>

namespace testproc {

// Empty on success, else why it failed.
std::string EnterPrivateNetwork();

}  // namespace testproc

#endif
