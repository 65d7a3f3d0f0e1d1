// A byte stream for the RPC client's tests that plays back scripted chunks
// (or statuses) and takes whatever is sent. An empty script times out.
#ifndef MORVELT_TESTS_VISA_SCRIPTED_STREAM_H
#define MORVELT_TESTS_VISA_SCRIPTED_STREAM_H

#include <algorithm>
#include <cstdint>
#include <deque>
#include <vector>

#include "visa/net/tcp.h"

namespace visa_test {

class ScriptedStream : public visa::net::ByteStream {
 public:
  struct Step {
    visa::net::NetStatus status;
    std::vector<uint8_t> bytes;
  };
  explicit ScriptedStream(std::deque<Step>* steps) : steps_(steps) {}

  visa::net::NetStatus send(const uint8_t*, size_t size, const visa::Deadline&,
                            size_t& sent) override {
    sent = size;
    return visa::net::NetStatus::kOk;
  }
  visa::net::NetStatus receive(uint8_t* buffer, size_t capacity, const visa::Deadline&,
                               size_t& received) override {
    received = 0;
    if (steps_->empty()) return visa::net::NetStatus::kTimeout;
    Step& step = steps_->front();
    if (step.status != visa::net::NetStatus::kOk) {
      const auto status = step.status;
      steps_->pop_front();
      return status;
    }
    received = std::min(capacity, step.bytes.size());
    std::copy(step.bytes.begin(), step.bytes.begin() + static_cast<std::ptrdiff_t>(received),
              buffer);
    step.bytes.erase(step.bytes.begin(), step.bytes.begin() + static_cast<std::ptrdiff_t>(received));
    if (step.bytes.empty()) steps_->pop_front();
    return visa::net::NetStatus::kOk;
  }

 private:
  std::deque<Step>* steps_;
};

}  // namespace visa_test

#endif
