// A link without a device, for the tests of what sits above the links (the
// session layer, the event model): I/O answered from what the test queues,
// and service requests raised when the test says, passed to the listener on
// a thread of the fake's own under the contract of link.h, as a real
// transport passes them: never on the caller's thread, one at a time, none
// after disable or close returned, the thread gone once close returned.
// It can refuse enabling as a transport that cannot carry service requests
// does, and counts what was asked of it.
#ifndef MORVELT_TESTS_VISA_FAKE_LINK_H
#define MORVELT_TESTS_VISA_FAKE_LINK_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "visa/links/link.h"
#include "visa/links/service_request_relay.h"
#include "visa/net/worker_thread.h"

namespace visa_test {

class FakeLink : public visa::Link {
 public:
  FakeLink();
  ~FakeLink() override;
  FakeLink(const FakeLink&) = delete;
  FakeLink& operator=(const FakeLink&) = delete;

  // Writes are kept whole; a read hands out the queued replies in order,
  // each ending with END.
  ViStatus write(const uint8_t* data, uint32_t count, const visa::IoSettings& io,
                 uint32_t& written) override;
  ViStatus read(uint8_t* buffer, uint32_t count, const visa::IoSettings& io,
                uint32_t& received) override;
  ViStatus clear(const visa::IoSettings& io) override;
  ViStatus read_status_byte(const visa::IoSettings& io, uint8_t& status_byte) override;
  ViStatus close() override;
  ViStatus enable_service_requests(visa::ServiceRequestListener& listener,
                                   const visa::IoSettings& io) override;
  ViStatus disable_service_requests(const visa::IoSettings& io) override;

  // The test's side; callable from any thread.
  void queue_reply(const std::string& reply);
  std::string written();
  void set_status_byte(uint8_t status_byte);
  // Every enable fails with this status from now on (VI_SUCCESS again to
  // stop): VI_ERROR_NSUP_OPER is a transport without service requests.
  void refuse_enable(ViStatus status);
  // The device requests service `count` times; each request is passed on
  // once if requests are enabled when the fake's thread comes to it, else
  // dropped, as a device's request nobody enabled.
  void raise_service_request(size_t count = 1);
  // Waits until every request raised so far was passed on or dropped.
  void wait_until_delivered();

  size_t enables();
  size_t disables();
  bool closed();

 private:
  void deliver();
  void stop();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> replies_;
  std::string written_;
  uint8_t status_byte_ = 0;
  ViStatus enable_status_ = VI_SUCCESS;
  size_t raised_ = 0;     // requests raised and not yet taken by the thread
  bool delivering_ = false;
  bool stopping_ = false;
  size_t enables_ = 0;
  size_t disables_ = 0;
  bool closed_ = false;
  visa::ServiceRequestRelay relay_;
  visa::WorkerThread thread_;  // last: joined before the rest goes
};

}  // namespace visa_test

#endif
