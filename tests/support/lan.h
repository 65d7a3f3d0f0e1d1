// A test LAN inside a private network namespace (see netns.h): a bridge,
// lan0, with the address the tests search from, and hosts of their own on
// it, each a further network namespace joined to the bridge by a veth pair,
// so that broadcasts and multicasts really travel from host to host. Made
// with rtnetlink and interface ioctls, no outside tool.
//
// The addresses are from 192.0.2.0/24 (TEST-NET-1, RFC 5737), which no
// real network uses; nothing leaves the private namespace anyway.
//
// The ways in: a test program in a private network calls MakeLan(); a
// simulator (or any program) becomes a host with the `lan-host` command,
// `lan-host ADDRESS COMMAND...`, which the launchers take as the command
// to run it under; scripts use `in-private-network --lan COMMAND...`.
#ifndef MORVELT_TESTS_LAN_H
#define MORVELT_TESTS_LAN_H

#include <string>

namespace testproc {

constexpr char kLanBridge[] = "lan0";
constexpr char kLanSearcherAddress[] = "192.0.2.1";
constexpr int kLanPrefixLength = 24;

// Makes the bridge with kLanSearcherAddress in the current network
// namespace, unless it is there already. Empty on success, else why not.
std::string MakeLan();

// Moves the calling process, which must have a single thread, into a
// network namespace of its own on the LAN of the namespace it was in: the
// interface eth0 with `address` (dotted IPv4 in 192.0.2.0/24, not .1 nor
// .255) and its loopback up. Empty on success, else why not.
std::string JoinLanAsHost(const std::string& address);

}  // namespace testproc

#endif
