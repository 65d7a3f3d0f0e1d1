// The USBTMC (USB488) link: one interface of a USB test and measurement
// device, reached through libusb-1.0 (bound at run time). The device is
// found by vendor id, product id and serial number; its first USBTMC
// interface, or the one the resource names, is claimed for the session
// (a kernel driver bound to it is detached meanwhile and re-attached at
// close). Every wait ends within the session timeout plus kAbortBudget.
#ifndef MORVELT_VISA_USBTMC_LINK_H
#define MORVELT_VISA_USBTMC_LINK_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "visa/net/deadline.h"
#include "visa/links/usbtmc/libusb_api.h"
#include "visa/links/link.h"
#include "visa/links/resource_name.h"

namespace visa {

class UsbtmcLink : public Link {
 public:
  // Time a timed-out transfer has for its abort sequence beyond the
  // session timeout, and a device clear beyond it. A status byte read ends
  // within the session timeout and never takes more than twice this.
  static constexpr std::chrono::milliseconds kAbortBudget{400};
  // Largest number of data bytes in one Bulk-OUT transfer or asked for by
  // one REQUEST_DEV_DEP_MSG_IN.
  static constexpr uint32_t kMaxTransferSize = 1024 * 1024;

  static ViStatus open(const ResourceName& name, const LinkOptions& options,
                       std::unique_ptr<Link>& out);
  ~UsbtmcLink() override;

  ViStatus write(const uint8_t* data, uint32_t count, const IoSettings& io,
                 uint32_t& written) override;
  ViStatus read(uint8_t* buffer, uint32_t count, const IoSettings& io,
                uint32_t& received) override;
  ViStatus clear(const IoSettings& io) override;
  ViStatus read_status_byte(const IoSettings& io, uint8_t& status_byte) override;
  ViStatus close() override;
  // Bulk waits look for this between slices of kInterruptCheck.
  void interrupt() override { interrupted_ = true; }
  void describe(LinkFacts& facts) const override;

  // Longest a bulk transfer waits before looking whether another thread
  // interrupted the link; a transfer goes on where the slice ended.
  static constexpr std::chrono::milliseconds kInterruptCheck{100};

  // The endpoints of the interface the link uses.
  struct Endpoints {
    uint8_t bulk_out = 0;
    uint8_t bulk_in = 0;
    uint16_t bulk_in_packet_size = 0;
    uint8_t interrupt_in = 0;  // 0: none
  };

 private:
  // One DEV_DEP_MSG_IN transfer's message bytes.
  struct Reply {
    std::vector<uint8_t> data;
    bool eom = false;
    bool term_char = false;
  };

  UsbtmcLink(const LibusbApi& usb, libusb_context* context, libusb_device_handle* handle,
             int interface_number, const Endpoints& endpoints, bool reattach_driver);

  // libusb's return codes, with a timeout when the deadline has passed.
  int bulk(uint8_t endpoint, uint8_t* data, int size, int& done, const Deadline& deadline);
  int control(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index,
              uint8_t* data, uint16_t size, const Deadline& deadline);
  ViStatus send_transfer(const std::vector<uint8_t>& transfer, uint8_t tag,
                         const Deadline& deadline);
  ViStatus receive_reply(uint8_t tag, uint32_t requested, const Deadline& deadline, Reply& reply);
  // Reads Bulk-IN until a short packet ends the transfer in progress.
  void drain_bulk_in(const Deadline& deadline);
  void abort_bulk_in(uint8_t tag);
  void abort_bulk_out(uint8_t tag);
  // Serves a read from bytes kept by an earlier one; true when that ended it.
  bool take_pending(uint8_t* buffer, uint32_t count, const IoSettings& io, uint32_t& received,
                    ViStatus& status);
  uint8_t take_tag();
  void release();

  const LibusbApi& usb_;
  libusb_context* context_;
  libusb_device_handle* handle_;
  int interface_number_;
  Endpoints endpoints_;
  bool reattach_driver_;
  bool device_term_char_ = false;
  uint8_t last_tag_ = 0;
  uint8_t last_status_tag_ = 0;
  // Bytes after a termination character found here (the device could not
  // stop on it), and whether the message ended with them.
  std::vector<uint8_t> pending_;
  bool pending_eom_ = false;
  bool lost_ = false;  // the device is gone
  std::atomic<bool> interrupted_{false};
  LinkFacts::Usb facts_;  // as found at open
};

}  // namespace visa

#endif
