// A link that records what the session layer asks of it, for the tests of
// visa/api: every transport's facts as a real link would tell them, a reply
// queue, and reads that can be made to wait until the session's timeout or
// until the link is interrupted from another thread.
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

namespace visa_test {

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
  FakeLink(std::shared_ptr<FakeDevice> device, visa::LinkFacts facts)
      : device_(std::move(device)), facts_(std::move(facts)) {}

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

  ViStatus close() override {
    std::lock_guard<std::mutex> lock(device_->mutex);
    ++device_->closes;
    return VI_SUCCESS;
  }

  void interrupt() override {
    std::lock_guard<std::mutex> lock(device_->mutex);
    interrupted_ = true;
    ++device_->interrupts;
    device_->changed.notify_all();
  }

  void describe(visa::LinkFacts& facts) const override { facts = facts_; }

 private:
  std::shared_ptr<FakeDevice> device_;
  visa::LinkFacts facts_;
  bool interrupted_ = false;  // guarded by the device's mutex
  std::string pending_write_;  // guarded by the device's mutex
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
