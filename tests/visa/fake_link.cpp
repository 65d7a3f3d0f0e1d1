#include "fake_link.h"

#include <algorithm>
#include <cstring>

namespace visa_test {

FakeLink::FakeLink() { thread_.start([this] { deliver(); }); }

FakeLink::~FakeLink() { stop(); }

void FakeLink::stop() {
  relay_.detach();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void FakeLink::deliver() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || raised_ > 0; });
    if (stopping_) return;
    --raised_;
    delivering_ = true;
    lock.unlock();
    relay_.deliver();
    lock.lock();
    delivering_ = false;
    changed_.notify_all();
  }
}

ViStatus FakeLink::write(const uint8_t* data, uint32_t count, const visa::IoSettings&,
                         uint32_t& written) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return VI_ERROR_CONN_LOST;
  written_.append(reinterpret_cast<const char*>(data), count);
  written = count;
  return VI_SUCCESS;
}

ViStatus FakeLink::read(uint8_t* buffer, uint32_t count, const visa::IoSettings&,
                        uint32_t& received) {
  std::lock_guard<std::mutex> lock(mutex_);
  received = 0;
  if (closed_) return VI_ERROR_CONN_LOST;
  if (replies_.empty()) return VI_ERROR_TMO;
  std::string& reply = replies_.front();
  received = static_cast<uint32_t>(std::min<size_t>(count, reply.size()));
  std::memcpy(buffer, reply.data(), received);
  reply.erase(0, received);
  if (!reply.empty()) return VI_SUCCESS_MAX_CNT;
  replies_.pop_front();
  return VI_SUCCESS;
}

ViStatus FakeLink::clear(const visa::IoSettings&) {
  std::lock_guard<std::mutex> lock(mutex_);
  replies_.clear();
  return closed_ ? VI_ERROR_CONN_LOST : VI_SUCCESS;
}

ViStatus FakeLink::read_status_byte(const visa::IoSettings&, uint8_t& status_byte) {
  std::lock_guard<std::mutex> lock(mutex_);
  status_byte = status_byte_;
  return closed_ ? VI_ERROR_CONN_LOST : VI_SUCCESS;
}

ViStatus FakeLink::close() {
  stop();
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  return VI_SUCCESS;
}

ViStatus FakeLink::enable_service_requests(visa::ServiceRequestListener& listener,
                                           const visa::IoSettings&) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++enables_;
    if (closed_) return VI_ERROR_CONN_LOST;
    if (enable_status_ != VI_SUCCESS) return enable_status_;
  }
  relay_.attach(listener);
  return VI_SUCCESS;
}

ViStatus FakeLink::disable_service_requests(const visa::IoSettings&) {
  relay_.detach();
  std::lock_guard<std::mutex> lock(mutex_);
  ++disables_;
  return VI_SUCCESS;
}

void FakeLink::queue_reply(const std::string& reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  replies_.push_back(reply);
}

std::string FakeLink::written() {
  std::lock_guard<std::mutex> lock(mutex_);
  return written_;
}

void FakeLink::set_status_byte(uint8_t status_byte) {
  std::lock_guard<std::mutex> lock(mutex_);
  status_byte_ = status_byte;
}

void FakeLink::refuse_enable(ViStatus status) {
  std::lock_guard<std::mutex> lock(mutex_);
  enable_status_ = status;
}

void FakeLink::raise_service_request(size_t count) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    raised_ += count;
  }
  changed_.notify_all();
}

void FakeLink::wait_until_delivered() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return stopping_ || (raised_ == 0 && !delivering_); });
}

size_t FakeLink::enables() {
  std::lock_guard<std::mutex> lock(mutex_);
  return enables_;
}

size_t FakeLink::disables() {
  std::lock_guard<std::mutex> lock(mutex_);
  return disables_;
}

bool FakeLink::closed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}

}  // namespace visa_test
