// A VXI-11 core channel link: finding the channel (directly or through the
// portmapper), create_link, device_write, device_read, device_clear,
// device_readstb and destroy_link, each bounded in time.
#ifndef MORVELT_VISA_VXI11_LINK_H
#define MORVELT_VISA_VXI11_LINK_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "proto/vxi11.h"
#include "visa/api/visa_abi.h"
#include "visa/links/link.h"
#include "visa/links/resource_name.h"
#include "visa/links/service_request_relay.h"
#include "visa/links/vxi11/interrupt_server.h"
#include "visa/net/deadline.h"
#include "visa/net/net.h"
#include "visa/rpc/rpc_client.h"

namespace visa {

// destroy_link on a device that stopped answering must not hold up viClose.
constexpr std::chrono::milliseconds kCloseDeadline{1000};

// Room for the RPC reply header and the read result's fields.
constexpr size_t kReplyOverhead = 4096;
// Write fragments stay below kMaxWriteFragment whatever maxRecvSize the
// device reports, and a device reporting 0 gets fragments of this.
constexpr uint32_t kFallbackRecvSize = 1024;

// The bytes of the handle we give the device for its service requests.
constexpr size_t kSrqHandleSize = 16;

ViStatus status_of_device_error(int32_t error);

// What RpcClient's direct call reads a device_read reply into: its fields,
// decoded into `result`, and its data, straight into `buffer` (at most
// `request` bytes). `direct` refers to the members, so it stays in place.
struct DeviceReadInto {
  DeviceReadInto(uint8_t* buffer, uint32_t request);
  DeviceReadInto(const DeviceReadInto&) = delete;
  DeviceReadInto& operator=(const DeviceReadInto&) = delete;

  uint8_t fields[vxi11::kReadResultFieldsSize];
  vxi11::ReadResult result;
  DirectResults direct;
};

class Vxi11Link : public Link {
 public:
  // Tries every address of the resource's host in turn.
  static ViStatus open(const ResourceName& name, const LinkOptions& options,
                       std::unique_ptr<Link>& out);
  // Creates a link on the core channel at address.
  static ViStatus open_at(const net::Address& address, const std::string& device,
                          const LinkOptions& options, const Deadline& deadline,
                          std::unique_ptr<Vxi11Link>& out);

  LinkFraming framing() const override;
  // device_write in fragments of at most maxRecvSize, END on the last.
  ViStatus send(const uint8_t* data, size_t count, bool end, const IoSettings& io,
                const Deadline& deadline, size_t& sent) override;
  // One device_read, asking the device to stop on the termination
  // character when the session ends reads on it.
  ViStatus receive(uint8_t* buffer, size_t capacity, const IoSettings& io,
                   const Deadline& deadline, size_t& received, bool& end) override;
  ViStatus clear(const IoSettings& io) override;
  ViStatus read_status_byte(const IoSettings& io, uint8_t& status_byte) override;
  // device_lock, waiting for the lock as long as deadline allows. VXI-11
  // knows one lock only: a shared lock is kept among this process's
  // sessions and asks the device nothing.
  ViStatus device_lock(const IoSettings& io, bool exclusive, const std::string& key,
                       const Deadline& deadline) override;
  // device_unlock; "no lock held" is no failure.
  ViStatus device_unlock(const IoSettings& io, bool exclusive) override;
  // device_trigger.
  ViStatus assert_trigger(const IoSettings& io) override;
  // device_remote for the modes that assert REN, device_local for those
  // that send GTL or deassert it (VXI-11 has no local lockout of its own).
  ViStatus control_ren(const IoSettings& io, uint16_t mode) override;
  // Destroys the interrupt channel and the link on the device (within
  // kCloseDeadline together), then stops our interrupt server; the
  // connection closes either way.
  ViStatus close() override;
  // Shuts the connection down: the device forgets the link with it.
  void interrupt() override { interrupter_->interrupt(); }
  void describe(LinkFacts& facts) const override;
  ~Vxi11Link() override;

  // The interrupt channel: our own server on the address the instrument
  // reached us at (from the first enable on, until close), made known with
  // create_intr_chan, switched on and off with device_enable_srq and our
  // handle. Over IPv6 there is no channel (create_intr_chan names an IPv4
  // host): VI_ERROR_NSUP_OPER.
  ViStatus enable_service_requests(ServiceRequestListener& listener,
                                   const IoSettings& io) override;
  ViStatus disable_service_requests(const IoSettings& io) override;

  uint32_t max_recv_size() const { return max_recv_size_; }
  // The port of our interrupt server; 0 before the first enable.
  uint16_t interrupt_port() const { return interrupt_server_ ? interrupt_server_->port() : 0; }

 private:
  Vxi11Link(std::unique_ptr<RpcClient> client, int32_t link_id, uint32_t max_recv_size,
            const net::Address& local, const net::Address& instrument);

  // A call whose answer is a Device_Error.
  ViStatus call_for_error(uint32_t procedure, const std::vector<uint8_t>& args,
                          const Deadline& deadline, int32_t& error);
  // The same, its Device_Error as a VISA status.
  ViStatus call_for_status(uint32_t procedure, const std::vector<uint8_t>& args,
                           const Deadline& deadline);
  // A Device_GenericParms call (trigger, remote, local) at the session timeout.
  ViStatus generic(uint32_t procedure, const IoSettings& io);

  std::unique_ptr<RpcClient> client_;
  int32_t link_id_;
  uint32_t max_recv_size_;
  std::shared_ptr<net::Interrupter> interrupter_;
  // Our end of the core channel, and the instrument's.
  net::Address local_;
  net::Address instrument_;
  // Given to the device with device_enable_srq; it calls back with it.
  std::string srq_handle_;
  bool interrupt_channel_ = false;  // create_intr_chan succeeded
  bool srq_enabled_ = false;        // device_enable_srq(true) succeeded
  ServiceRequestRelay relay_;
  std::unique_ptr<InterruptServer> interrupt_server_;  // after relay_: goes first
};

}  // namespace visa

#endif
