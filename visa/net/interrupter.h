// Lets one thread end the waits another thread has on a link's sockets:
// the link's streams register their sockets, and interrupt() shuts every
// registered one down (ending a pending poll at once), and any registered
// later. A socket is forgotten before it is closed, under the same lock,
// so a shutdown never reaches a descriptor that was closed and reused.
#ifndef MORVELT_VISA_INTERRUPTER_H
#define MORVELT_VISA_INTERRUPTER_H

#include <algorithm>
#include <mutex>
#include <vector>

#include "visa/net/net.h"

namespace visa::net {

class Interrupter {
 public:
  void watch(SocketHandle socket) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (interrupted_) shutdown_socket(socket);
    sockets_.push_back(socket);
  }
  void forget(SocketHandle socket) {
    std::lock_guard<std::mutex> lock(mutex_);
    sockets_.erase(std::remove(sockets_.begin(), sockets_.end(), socket), sockets_.end());
  }
  void interrupt() {
    std::lock_guard<std::mutex> lock(mutex_);
    interrupted_ = true;
    for (SocketHandle socket : sockets_) shutdown_socket(socket);
  }
  bool interrupted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return interrupted_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<SocketHandle> sockets_;
  bool interrupted_ = false;
};

}  // namespace visa::net

#endif
