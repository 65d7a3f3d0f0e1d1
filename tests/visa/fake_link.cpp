#include "fake_link.h"

namespace visa_test {

void FakeDevice::raise_service_request(size_t count) {
  std::lock_guard<std::mutex> lock(mutex);
  for (FakeLink* link : links) link->raise_service_request(count);
}

void FakeDevice::wait_until_delivered() {
  std::lock_guard<std::mutex> lock(mutex);
  for (FakeLink* link : links) link->wait_until_delivered();
}

FakeLink::FakeLink(std::shared_ptr<FakeDevice> device, visa::LinkFacts facts)
    : device_(std::move(device)), facts_(std::move(facts)) {
  {
    std::lock_guard<std::mutex> lock(device_->mutex);
    device_->links.push_back(this);
  }
  thread_.start([this] { deliver(); });
}

FakeLink::FakeLink() : FakeLink(std::make_shared<FakeDevice>(), visa::LinkFacts()) {}

FakeLink::~FakeLink() {
  stop();
  std::lock_guard<std::mutex> lock(device_->mutex);
  device_->links.erase(std::remove(device_->links.begin(), device_->links.end(), this),
                       device_->links.end());
}

void FakeLink::stop() {
  relay_.detach();
  {
    std::lock_guard<std::mutex> lock(srq_mutex_);
    stopping_ = true;
  }
  srq_changed_.notify_all();
  thread_.join();
}

void FakeLink::deliver() {
  std::unique_lock<std::mutex> lock(srq_mutex_);
  for (;;) {
    srq_changed_.wait(lock, [this] { return stopping_ || raised_ > 0; });
    if (stopping_) return;
    --raised_;
    delivering_ = true;
    lock.unlock();
    relay_.deliver();
    lock.lock();
    delivering_ = false;
    srq_changed_.notify_all();
  }
}

ViStatus FakeLink::close() {
  stop();
  {
    std::lock_guard<std::mutex> lock(srq_mutex_);
    closed_ = true;
  }
  std::lock_guard<std::mutex> lock(device_->mutex);
  ++device_->closes;
  return VI_SUCCESS;
}

ViStatus FakeLink::enable_service_requests(visa::ServiceRequestListener& listener,
                                           const visa::IoSettings&) {
  {
    std::lock_guard<std::mutex> lock(srq_mutex_);
    ++enables_;
    if (closed_) return VI_ERROR_CONN_LOST;
    if (enable_status_ != VI_SUCCESS) return enable_status_;
  }
  relay_.attach(listener);
  return VI_SUCCESS;
}

ViStatus FakeLink::disable_service_requests(const visa::IoSettings&) {
  relay_.detach();
  std::lock_guard<std::mutex> lock(srq_mutex_);
  ++disables_;
  return VI_SUCCESS;
}

void FakeLink::refuse_enable(ViStatus status) {
  std::lock_guard<std::mutex> lock(srq_mutex_);
  enable_status_ = status;
}

void FakeLink::raise_service_request(size_t count) {
  {
    std::lock_guard<std::mutex> lock(srq_mutex_);
    if (stopping_) return;
    raised_ += count;
  }
  srq_changed_.notify_all();
}

void FakeLink::wait_until_delivered() {
  std::unique_lock<std::mutex> lock(srq_mutex_);
  srq_changed_.wait(lock, [this] { return stopping_ || (raised_ == 0 && !delivering_); });
}

size_t FakeLink::enables() {
  std::lock_guard<std::mutex> lock(srq_mutex_);
  return enables_;
}

size_t FakeLink::disables() {
  std::lock_guard<std::mutex> lock(srq_mutex_);
  return disables_;
}

bool FakeLink::closed() {
  std::lock_guard<std::mutex> lock(srq_mutex_);
  return closed_;
}

}  // namespace visa_test
