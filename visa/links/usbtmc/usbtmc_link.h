// The USBTMC (USB488) link: one interface of a USB test and measurement
// device, reached through libusb-1.0 (bound at run time). The device is
// found by vendor id, product id and serial number; its first USBTMC
// interface, or the one the resource names, is claimed for the session
// (a kernel driver bound to it is detached meanwhile and re-attached at
// close). A write or read ends within the session timeout plus the
// transport's I/O margin (kUsbtmcTransport in transports.h), the abort
// sequence's share, whatever the device sends.
#ifndef MORVELT_VISA_USBTMC_LINK_H
#define MORVELT_VISA_USBTMC_LINK_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "visa/links/link.h"
#include "visa/links/resource_name.h"
#include "visa/links/service_request_relay.h"
#include "visa/links/usbtmc/libusb_api.h"
#include "visa/net/deadline.h"
#include "visa/net/worker_thread.h"

namespace visa {

class UsbtmcLink : public Link {
 public:
  // Transfers wait the session timeout, but at least this, taken out of the
  // abort's share (the transport's I/O margin): even what can be done at
  // once (a zero timeout) is a transfer the device must answer.
  static constexpr std::chrono::milliseconds kShortestTransferWait{100};
  // Largest number of data bytes in one Bulk-OUT transfer or asked for by
  // one REQUEST_DEV_DEP_MSG_IN.
  static constexpr uint32_t kMaxTransferSize = 1024 * 1024;

  static ViStatus open(const ResourceName& name, const LinkOptions& options,
                       std::unique_ptr<Link>& out);
  ~UsbtmcLink() override;

  LinkFraming framing() const override;
  // DEV_DEP_MSG_OUT transfers of at most kMaxTransferSize, EOM on the last
  // when end.
  ViStatus send(const uint8_t* data, size_t count, bool end, const IoSettings& io,
                const Deadline& deadline, size_t& sent) override;
  // One REQUEST_DEV_DEP_MSG_IN and its DEV_DEP_MSG_IN transfer (asking the
  // device to stop on the termination character when it can); end with
  // EOM.
  ViStatus receive(uint8_t* buffer, size_t capacity, const IoSettings& io,
                   const Deadline& deadline, size_t& received, bool& end) override;
  ViStatus clear(const IoSettings& io) override;
  ViStatus read_status_byte(const IoSettings& io, uint8_t& status_byte) override;
  // The USB488 TRIGGER message; VI_ERROR_NSUP_OPER unless the interface
  // says it takes one.
  ViStatus assert_trigger(const IoSettings& io) override;
  // The USB488 requests REN_CONTROL, GO_TO_LOCAL and LOCAL_LOCKOUT;
  // VI_ERROR_NSUP_OPER unless the interface says it takes them.
  ViStatus control_ren(const IoSettings& io, uint16_t mode) override;
  ViStatus close() override;
  // Bulk waits look for this between slices of kInterruptCheck.
  void interrupt() override { interrupted_ = true; }
  void describe(LinkFacts& facts) const override;

  // Longest a bulk transfer waits before looking whether another thread
  // interrupted the link; a transfer goes on where the slice ended.
  static constexpr std::chrono::milliseconds kInterruptCheck{100};

  // USB488 service requests come as notifications on the Interrupt-IN
  // endpoint; while they are enabled a watcher thread of the link's own
  // keeps a transfer waiting there, beside the operations' transfers, and
  // hands the status byte notifications it meets to read_status_byte.
  // VI_ERROR_NSUP_OPER for an interface without the endpoint.
  ViStatus enable_service_requests(ServiceRequestListener& listener,
                                   const IoSettings& io) override;
  ViStatus disable_service_requests(const IoSettings& io) override;

  // How long one Interrupt-IN transfer of the watcher waits before it
  // looks whether it is to stop: what disabling or closing may wait for it.
  static constexpr std::chrono::milliseconds kWatchSlice{100};

  // The endpoints of the interface the link uses.
  struct Endpoints {
    uint8_t bulk_out = 0;
    uint8_t bulk_in = 0;
    uint16_t bulk_in_packet_size = 0;
    uint8_t interrupt_in = 0;  // 0: none
    uint16_t interrupt_in_packet_size = 0;
  };

 private:
  // One DEV_DEP_MSG_IN transfer's message bytes.
  struct Reply {
    std::vector<uint8_t> data;
    bool eom = false;
  };

  UsbtmcLink(const LibusbApi& usb, libusb_context* context, libusb_device_handle* handle,
             int interface_number, const Endpoints& endpoints, bool reattach_driver);

  // The deadlines of one write or read: its transfers wait until
  // `transfers`, the abort sequence of one that timed out until `whole`,
  // the session timeout plus kAbortBudget.
  struct IoDeadlines {
    Deadline transfers = Deadline::never();
    Deadline whole = Deadline::never();
  };
  // Within whole, a call's deadline (the session timeout plus the margin):
  // transfers end by the session timeout, at least kShortestTransferWait
  // from now, so that the abort sequence has the rest.
  static IoDeadlines io_deadlines(uint32_t timeout_ms, const Deadline& whole);
  // The abort sequence's deadline: whole, and never more than kAbortBudget
  // (an infinite timeout has no whole deadline).
  static Deadline abort_deadline(const Deadline& whole);

  // libusb's return codes; a timeout, without calling libusb, once the
  // deadline has passed.
  int bulk(uint8_t endpoint, uint8_t* data, int size, int& done, const Deadline& deadline);
  int control(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index,
              uint8_t* data, uint16_t size, const Deadline& deadline);
  ViStatus send_transfer(const std::vector<uint8_t>& transfer, uint8_t tag,
                         const IoDeadlines& deadlines);
  ViStatus receive_reply(uint8_t tag, uint32_t requested, const IoDeadlines& deadlines,
                         Reply& reply);
  // Reads Bulk-IN until a short packet ends the transfer in progress.
  void drain_bulk_in(const Deadline& deadline);
  void abort_bulk_in(uint8_t tag, const Deadline& whole);
  void abort_bulk_out(uint8_t tag, const Deadline& whole);
  uint8_t take_tag();
  // One of the USB488 remote/local requests, answered by a status alone.
  ViStatus remote_local_request(uint8_t request, uint16_t value, const Deadline& deadline);
  void release();
  // Reads and drops what Interrupt-IN holds now: each transfer waits
  // kNotificationPoll, at most kMaxNotificationsDropped of them.
  void drop_waiting_notifications();
  static constexpr std::chrono::milliseconds kNotificationPoll{10};
  static constexpr size_t kMaxNotificationsDropped = 16;
  // Interrupt-IN packets are at most this long (full speed; high speed
  // allows more, but a notification is two bytes).
  static constexpr size_t kMaxInterruptPacket = 64;
  // The watcher's loop, and stopping it.
  void watch();
  void stop_watching();
  // The status byte notification tagged `tag`, from the watcher, by deadline.
  ViStatus await_status_notification(uint8_t tag, const Deadline& deadline,
                                     uint8_t& status_byte);

  const LibusbApi& usb_;
  libusb_context* context_;
  libusb_device_handle* handle_;
  int interface_number_;
  Endpoints endpoints_;
  bool reattach_driver_;
  bool device_term_char_ = false;
  // The USB488 interface capabilities (kUsb488Cap*); 0 on a plain USBTMC
  // interface.
  uint8_t usb488_capabilities_ = 0;
  uint8_t last_tag_ = 0;
  uint8_t last_status_tag_ = 0;
  std::atomic<bool> lost_{false};  // the device is gone
  std::atomic<bool> interrupted_{false};
  LinkFacts::Usb facts_;  // as found at open

  // Service requests: the listener, the watcher, and the status byte
  // notifications it took for read_status_byte (the latest only: an older
  // one answers a request given up on).
  ServiceRequestRelay relay_;
  WorkerThread watcher_;
  std::mutex watch_mutex_;
  std::condition_variable watch_changed_;
  bool stop_watching_ = false;          // guarded by watch_mutex_
  bool notification_taken_ = false;     // guarded by watch_mutex_
  uint8_t notification_tag_ = 0;       // guarded by watch_mutex_
  uint8_t notification_status_ = 0;    // guarded by watch_mutex_
};

}  // namespace visa

#endif
