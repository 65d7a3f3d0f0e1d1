// Name lookup shared by the platform network layers: getaddrinfo() on a
// thread of its own, so that a lookup is bounded by the caller's deadline.
// Each platform file supplies the two functions at the end.
#ifndef MORVELT_VISA_NET_LOOKUP_H
#define MORVELT_VISA_NET_LOOKUP_H

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "visa/net/net.h"

namespace visa::net {

// Shared by a name lookup's thread and its caller, who may stop waiting.
struct NameLookup {
  std::string host;
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  bool found = false;
  std::vector<Address> addresses;
};

// Every IPv4 and IPv6 address of host, in the resolver's order.
bool lookup_addresses(const std::string& host, bool numeric_only, std::vector<Address>& out);
// Looks the name up and wakes the caller; the body of the lookup thread.
void run_lookup(NameLookup& lookup);

// Platform parts.
// Whether the socket layer can be used at all (Winsock must be started).
bool sockets_ready();
// Starts a detached thread running run_lookup on lookup, which the thread
// keeps alive; false when no thread could be started.
bool start_lookup_thread(const std::shared_ptr<NameLookup>& lookup);

}  // namespace visa::net

#endif
