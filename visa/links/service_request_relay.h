// The listener of link.h's service requests, as every link holds it: the
// link's threads pass each request through deliver(), the link's
// operations attach and detach the listener. Detaching waits for a call in
// progress, so that none comes after it (the contract in link.h).
#ifndef MORVELT_VISA_SERVICE_REQUEST_RELAY_H
#define MORVELT_VISA_SERVICE_REQUEST_RELAY_H

#include <mutex>

#include "visa/links/link.h"

namespace visa {

class ServiceRequestRelay {
 public:
  void attach(ServiceRequestListener& listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    listener_ = &listener;
  }
  void detach() {
    std::lock_guard<std::mutex> lock(mutex_);
    listener_ = nullptr;
  }
  bool attached() {
    std::lock_guard<std::mutex> lock(mutex_);
    return listener_ != nullptr;
  }
  // Calls the listener, if one is attached; from the link's own threads only.
  void deliver() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (listener_ != nullptr) listener_->service_requested();
  }

 private:
  std::mutex mutex_;
  ServiceRequestListener* listener_ = nullptr;
};

}  // namespace visa

#endif
