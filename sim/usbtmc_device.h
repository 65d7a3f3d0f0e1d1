// The simulated instrument as a USBTMC (USB488) interface: what its Bulk-OUT,
// Bulk-IN and control endpoints do with the class's messages, free of any
// USB transport (the emulated bus in tests/usb feeds it). Faults on request
// show how a client copes with devices that bend the class rules.
#ifndef MORVELT_SIM_USBTMC_DEVICE_H
#define MORVELT_SIM_USBTMC_DEVICE_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "proto/usbtmc.h"
#include "sim/instrument.h"
#include "sim/message_log.h"

namespace sim {

struct UsbtmcFaults {
  // Non-zero: each Bulk-IN transaction carries at most this many message
  // bytes (the first one also the header), so a transfer arrives in many
  // short pieces.
  size_t packet_limit = 0;
  // Non-zero: each DEV_DEP_MSG_IN carries at most this many message bytes,
  // so a reply takes several requests.
  size_t reply_limit = 0;
  // REQUEST_DEV_DEP_MSG_IN is taken, Bulk-IN never answers.
  bool no_bulk_in_reply = false;
  // The first request is answered first by a stale transfer with another bTag.
  bool wrong_tag_first = false;
  // Every Bulk-IN transaction, asked for or not, gets a zero-length packet
  // or a whole stale transfer with a bTag no request had: the true reply
  // never comes, and Bulk-IN never falls silent.
  enum class BulkInFlood { kNone, kZeroLengthPackets, kWrongTag };
  BulkInFlood bulk_in_flood = BulkInFlood::kNone;
  // The interface does not support TermChar.
  bool no_term_char = false;
  // Replies carry a bTagInverse that is not the inverse of bTag.
  bool bad_tag_inverse = false;
  // The interface takes neither TRIGGER nor the remote/local requests
  // (REN_CONTROL, GO_TO_LOCAL, LOCAL_LOCKOUT), and says so.
  bool no_trigger_remote = false;
  // The interface has no Interrupt-IN endpoint: it cannot request service
  // (SR0), and READ_STATUS_BYTE answers on the control endpoint.
  bool no_interrupt_in = false;
};

class UsbtmcDevice {
 public:
  UsbtmcDevice(Instrument& instrument, UsbtmcFaults faults, MessageLog* log);

  // One complete Bulk-OUT transfer.
  void bulk_out(const uint8_t* data, size_t size);
  // The next Bulk-IN transaction of at most `room` bytes (a shorter one ends
  // the transfer), or nothing while the device has nothing to send.
  std::optional<std::vector<uint8_t>> bulk_in(size_t room);
  // A class request of the control endpoint: its response, or nothing for
  // a STALL.
  std::optional<std::vector<uint8_t>> control(uint8_t request_type, uint8_t request,
                                              uint16_t value, uint16_t index, uint16_t length);
  // CLEAR_FEATURE(ENDPOINT_HALT) on an endpoint.
  void clear_halt(uint8_t endpoint);
  // The next Interrupt-IN packet (a USB488 notification: a service request,
  // or the status byte a READ_STATUS_BYTE asked for), or nothing while none
  // is queued. A packet waits in the endpoint's queue until the host reads it.
  std::optional<std::vector<uint8_t>> interrupt_in();

  // Interrupt-IN packets the endpoint holds for the host; a READ_STATUS_BYTE
  // that finds it full is answered STATUS_INTERRUPT_IN_BUSY, and a service
  // request then is dropped (the host is not reading them).
  static constexpr size_t kInterruptQueueCapacity = 8;

  // Class requests and notable events, in order, one line each
  // ("INITIATE_ABORT_BULK_IN 5", ...), for tests to check.
  std::vector<std::string> take_events();

 private:
  // Answers a REQUEST_DEV_DEP_MSG_IN whose header bulk_out has checked.
  void queue_reply(const usbtmc::BulkHeader& request);
  // The next Bulk-IN packet of a flood fault.
  std::vector<uint8_t> flood_packet();
  // A service request the instrument raised goes out on Interrupt-IN
  // (USB488: bTag 1, the status byte with RQS).
  void pass_on_service_request();
  void event(const std::string& text);

  Instrument& instrument_;
  UsbtmcFaults faults_;
  MessageLog* log_;
  std::string message_;            // DEV_DEP_MSG_OUT bytes until EOM
  std::deque<std::vector<uint8_t>> in_transfers_;  // queued Bulk-IN transfers
  size_t in_offset_ = 0;           // bytes of the front transfer already sent
  // bTag of the Bulk-IN transfer in progress (0: none), and of the last one.
  uint8_t in_tag_ = 0;
  uint8_t last_in_tag_ = 0;
  uint8_t last_out_tag_ = 0;
  uint32_t in_bytes_sent_ = 0;
  bool first_request_seen_ = false;
  bool abort_in_pending_ = false;
  std::deque<std::vector<uint8_t>> interrupt_packets_;
  std::vector<std::string> events_;
};

}  // namespace sim

#endif
