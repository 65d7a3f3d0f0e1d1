// VXI-11 and portmapper calls as a client puts them on the wire, and the
// replies taken apart, for tests that talk to the simulated instrument at
// the record level. Well-formed messages come from the shared codec;
// CallBuilder crafts the ones a codec would never make.
#ifndef MORVELT_TESTS_SIM_RPC_CALLS_H
#define MORVELT_TESTS_SIM_RPC_CALLS_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/oncrpc.h"
#include "proto/portmap.h"
#include "proto/vxi11.h"

namespace simtest {

constexpr uint32_t kDefaultIoTimeoutMs = 2000;

class CallBuilder {
 public:
  CallBuilder(uint32_t xid, uint32_t procedure, uint32_t program = vxi11::kCoreProgram,
              uint32_t version = vxi11::kVersion);
  CallBuilder& word(uint32_t value);
  CallBuilder& opaque(std::string_view data);
  std::vector<uint8_t> bytes() const { return out_.bytes(); }

 private:
  oncrpc::XdrWriter out_;
};

std::vector<uint8_t> create_link_call(uint32_t xid, std::string_view device = "inst0",
                                      bool lock_device = false, uint32_t lock_timeout_ms = 0);
std::vector<uint8_t> write_call(uint32_t xid, uint32_t link, std::string_view data,
                                uint32_t flags = vxi11::kFlagEnd,
                                uint32_t io_timeout_ms = kDefaultIoTimeoutMs,
                                uint32_t lock_timeout_ms = 0);
std::vector<uint8_t> read_call(uint32_t xid, uint32_t link, uint32_t request_size,
                               uint32_t io_timeout_ms = kDefaultIoTimeoutMs, uint32_t flags = 0,
                               uint8_t term_char = 0);
// read_stb, trigger, clear, remote, local: link, flags, lock_timeout, io_timeout.
std::vector<uint8_t> generic_call(uint32_t xid, uint32_t procedure, uint32_t link);
std::vector<uint8_t> lock_call(uint32_t xid, uint32_t link, uint32_t flags = 0,
                               uint32_t lock_timeout_ms = 0);
std::vector<uint8_t> unlock_call(uint32_t xid, uint32_t link);
std::vector<uint8_t> destroy_link_call(uint32_t xid, uint32_t link);
// A gateway's send-command docmd with no data.
std::vector<uint8_t> docmd_call(uint32_t xid, uint32_t link, uint32_t flags = 0,
                                uint32_t lock_timeout_ms = 0);
std::vector<uint8_t> getport_call(uint32_t xid, uint32_t program, uint32_t version,
                                  uint32_t protocol, uint32_t portmap_version = portmap::kVersion);

// The reply, and a copy of the result bytes of an accepted call.
struct Reply {
  oncrpc::Reply header;  // its results pointer is not kept: see results
  std::vector<uint8_t> results;
  bool succeeded() const { return header.kind == oncrpc::ReplyKind::kSuccess; }
};
std::optional<Reply> parse_reply(const std::vector<uint8_t>& record);

struct LinkReply {
  int32_t error = -1;
  uint32_t link = 0;
  uint32_t abort_port = 0;
  uint32_t max_recv_size = 0;
};
struct WriteReply {
  int32_t error = -1;
  uint32_t size = 0;
};
struct ReadReply {
  int32_t error = -1;
  int32_t reason = 0;
  std::string data;
};
struct StbReply {
  int32_t error = -1;
  uint32_t stb = 0;
};
struct DocmdReply {
  int32_t error = -1;
  std::string data;
};
// Each is empty unless the record is a successful reply with those results.
std::optional<LinkReply> parse_link_reply(const std::vector<uint8_t>& record);
std::optional<WriteReply> parse_write_reply(const std::vector<uint8_t>& record);
std::optional<ReadReply> parse_read_reply(const std::vector<uint8_t>& record);
std::optional<StbReply> parse_stb_reply(const std::vector<uint8_t>& record);
std::optional<DocmdReply> parse_docmd_reply(const std::vector<uint8_t>& record);
std::optional<int32_t> parse_error_reply(const std::vector<uint8_t>& record);
std::optional<uint32_t> parse_port_reply(const std::vector<uint8_t>& record);

}  // namespace simtest

#endif
