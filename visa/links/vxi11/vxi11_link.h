// A VXI-11 core channel link: finding the channel (directly or through the
// portmapper), create_link, device_write, device_read, device_clear,
// device_readstb and destroy_link, each bounded in time.
#ifndef MORVELT_VISA_VXI11_LINK_H
#define MORVELT_VISA_VXI11_LINK_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "visa/api/visa_abi.h"
#include "visa/links/link.h"
#include "visa/links/resource_name.h"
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

ViStatus status_of_device_error(int32_t error);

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
  // Destroys the link on the device; the connection closes either way.
  ViStatus close() override;
  // Shuts the connection down: the device forgets the link with it.
  void interrupt() override { interrupter_->interrupt(); }
  void describe(LinkFacts& facts) const override;

  uint32_t max_recv_size() const { return max_recv_size_; }

 private:
  Vxi11Link(std::unique_ptr<RpcClient> client, int32_t link_id, uint32_t max_recv_size)
      : client_(std::move(client)), link_id_(link_id), max_recv_size_(max_recv_size) {}

  std::unique_ptr<RpcClient> client_;
  int32_t link_id_;
  uint32_t max_recv_size_;
  // The record of the last device_read, kept with its room: a large read
  // takes many records of up to kMaxReadChunk, and a fresh buffer for each
  // is memory to fault in again every time.
  std::vector<uint8_t> read_record_;
  std::shared_ptr<net::Interrupter> interrupter_;
  net::Address peer_;
};

}  // namespace visa

#endif
