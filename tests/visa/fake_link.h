// A link without a device, for the tests of what sits above the links (the
// session layer, the event model): it records what is asked of it, tells
// every transport's facts as a real link would, answers reads from a reply
// queue (reads can be made to wait until the session's timeout or until the
// link is interrupted from another thread), and raises service requests
// when the test says. Those are passed to the listener on a thread of the
// fake's own under the contract of link.h, as a real transport passes them:
// never on the caller's thread, one at a time, none after disable or close
// returned, the thread gone once close returned. It can refuse enabling as
// a transport that cannot carry service requests does, and counts what was
// asked of it.
#ifndef MORVELT_TESTS_VISA_FAKE_LINK_H
#define MORVELT_TESTS_VISA_FAKE_LINK_H

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "visa/api/library.h"
#include "visa/links/link.h"
#include "visa/links/service_request_relay.h"
#include "visa/net/worker_thread.h"

namespace visa_test {

class FakeLink;

// What all links opened by one FakeOpener did, shared with the test.
struct FakeDevice {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> replies;
  std::vector<std::string> writes;
  std::vector<visa::IoSettings> io_seen;  // the settings of every operation
  int opens = 0;
  int closes = 0;
  int clears = 0;
  int interrupts = 0;
  int reads_waiting = 0;
  bool hold_reads = false;  // reads wait for their timeout or an interrupt
  uint8_t status_byte = 0x10;
  visa::LinkOptions last_options;
  std::vector<visa::ResourceName> opened;
  std::vector<FakeLink*> links;  // those alive, in the order opened

  // Every live link's device requests service `count` times (see
  // FakeLink::raise_service_request).
  void raise_service_request(size_t count = 1);
  // Waits until every live link passed on or dropped what was raised.
  void wait_until_delivered();
};

// The facts each transport tells, as the tests expect to read them back.
inline visa::LinkFacts FactsOf(visa::Protocol protocol) {
  visa::LinkFacts facts;
  switch (protocol) {
    case visa::Protocol::kVxi11:
    case visa::Protocol::kSocket:
      facts.tcpip_address = "192.0.2.7";
      break;
    case visa::Protocol::kHislip:
      facts.tcpip_address = "192.0.2.7";
      facts.hislip.version = 0x00100000;
      facts.hislip.overlapped = false;
      facts.hislip.max_message_kb = 1024;
      break;
    case visa::Protocol::kUsbtmc:
      facts.usb.vendor_id = 0x1D50;
      facts.usb.product_id = 0x6A01;
      facts.usb.serial = "MV0001";
      facts.usb.manufacturer = "Morvelt";
      facts.usb.model = "Simulated USB instrument";
      facts.usb.interface_number = 0;
      facts.usb.protocol = 1;
      facts.usb.is_488_compliant = true;
      facts.usb.max_interrupt_size = 8;
      break;
    case visa::Protocol::kSerial:
      break;
  }
  return facts;
}

class FakeLink : public visa::Link {
 public:
  FakeLink(std::shared_ptr<FakeDevice> device, visa::LinkFacts facts);
  // A link with a device of its own.
  FakeLink();
  ~FakeLink() override;
  FakeLink(const FakeLink&) = delete;
  FakeLink& operator=(const FakeLink&) = delete;

  visa::LinkFraming framing() const override { return visa::LinkFraming(); }

  ViStatus send(const uint8_t* data, size_t count, bool end, const visa::IoSettings& io,
                const visa::Deadline& deadline, size_t& sent) override {
    (void)end;
    (void)deadline;
    std::lock_guard<std::mutex> lock(device_->mutex);
    device_->io_seen.push_back(io);
    // One viWrite may reach the link in pieces; the device sees one message.
    if (pending_write_.empty() && count == 0) {
      sent = 0;
      return VI_SUCCESS;
    }
    pending_write_.append(reinterpret_cast<const char*>(data), count);
    if (end || !io.send_end) {
      device_->writes.push_back(pending_write_);
      pending_write_.clear();
    }
    sent = count;
    return VI_SUCCESS;
  }

  // Each queued reply is one message, its last byte carrying END.
  ViStatus receive(uint8_t* buffer, size_t capacity, const visa::IoSettings& io,
                   const visa::Deadline& deadline, size_t& received, bool& end) override {
    received = 0;
    end = false;
    std::unique_lock<std::mutex> lock(device_->mutex);
    device_->io_seen.push_back(io);
    if (device_->hold_reads) {
      ++device_->reads_waiting;
      device_->changed.notify_all();
      const auto interrupted = [this] { return interrupted_; };
      if (!deadline.limited()) {
        device_->changed.wait(lock, interrupted);
      } else {
        device_->changed.wait_for(lock, std::chrono::milliseconds(deadline.wait_ms()),
                                  interrupted);
      }
      --device_->reads_waiting;
      return interrupted_ ? VI_ERROR_CONN_LOST : VI_ERROR_TMO;
    }
    if (device_->replies.empty()) return VI_ERROR_TMO;
    std::string& reply = device_->replies.front();
    received = std::min(reply.size(), capacity);
    std::memcpy(buffer, reply.data(), received);
    reply.erase(0, received);
    if (reply.empty()) {
      end = true;
      device_->replies.pop_front();
    }
    return VI_SUCCESS;
  }

  ViStatus clear(const visa::IoSettings& io) override {
    std::lock_guard<std::mutex> lock(device_->mutex);
    device_->io_seen.push_back(io);
    ++device_->clears;
    return VI_SUCCESS;
  }

  ViStatus read_status_byte(const visa::IoSettings& io, uint8_t& status_byte) override {
    std::lock_guard<std::mutex> lock(device_->mutex);
    device_->io_seen.push_back(io);
    status_byte = device_->status_byte;
    return VI_SUCCESS;
  }

  ViStatus close() override;

  void interrupt() override {
    std::lock_guard<std::mutex> lock(device_->mutex);
    interrupted_ = true;
    ++device_->interrupts;
    device_->changed.notify_all();
  }

  void describe(visa::LinkFacts& facts) const override { facts = facts_; }

  ViStatus enable_service_requests(visa::ServiceRequestListener& listener,
                                   const visa::IoSettings& io) override;
  ViStatus disable_service_requests(const visa::IoSettings& io) override;

  // The test's side; callable from any thread.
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

  std::shared_ptr<FakeDevice> device_;
  visa::LinkFacts facts_;
  bool interrupted_ = false;  // guarded by the device's mutex
  std::string pending_write_;  // guarded by the device's mutex

  // Service requests; guarded by srq_mutex_.
  std::mutex srq_mutex_;
  std::condition_variable srq_changed_;
  ViStatus enable_status_ = VI_SUCCESS;
  size_t raised_ = 0;  // requests raised and not yet taken by the thread
  bool delivering_ = false;
  bool stopping_ = false;
  size_t enables_ = 0;
  size_t disables_ = 0;
  bool closed_ = false;
  visa::ServiceRequestRelay relay_;
  visa::WorkerThread thread_;  // last: joined before the rest goes
};

// A link opener for visa::Library that opens fake links to device.
inline visa::LinkOpenerFunction FakeOpener(std::shared_ptr<FakeDevice> device) {
  return [device](const visa::ResourceName& name, const visa::LinkOptions& options,
                  std::unique_ptr<visa::Link>& out) {
    {
      std::lock_guard<std::mutex> lock(device->mutex);
      ++device->opens;
      device->last_options = options;
      device->opened.push_back(name);
    }
    out = std::make_unique<FakeLink>(device, FactsOf(name.protocol));
    return VI_SUCCESS;
  };
}

}  // namespace visa_test

#endif
