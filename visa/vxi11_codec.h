// XDR encoding of the VXI-11 core channel and portmapper GETPORT
// arguments, and pure decoders of their results. A decoder takes the result
// bytes of one accepted RPC reply (see decode_rpc_reply) and never reads
// outside them; views it returns point into those bytes.
#ifndef MORVELT_VISA_VXI11_CODEC_H
#define MORVELT_VISA_VXI11_CODEC_H

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace visa {

enum class DecodeStatus {
  kOk,
  kMalformed,  // truncated, or a field out of its range
  kTooLong,    // more data than was asked for
};

struct CreateLinkResult {
  int32_t error = 0;
  int32_t link_id = 0;
  uint32_t abort_port = 0;
  uint32_t max_recv_size = 0;
};

struct WriteResult {
  int32_t error = 0;
  uint32_t size = 0;
};

struct ReadResult {
  int32_t error = 0;
  int32_t reason = 0;
  const uint8_t* data = nullptr;
  size_t size = 0;
};

std::vector<uint8_t> encode_getport(uint32_t program, uint32_t version, uint32_t protocol);
std::vector<uint8_t> encode_create_link(int32_t client_id, bool lock_device, uint32_t lock_timeout,
                                        std::string_view device);
std::vector<uint8_t> encode_device_write(int32_t link_id, uint32_t io_timeout,
                                         uint32_t lock_timeout, uint32_t flags,
                                         const uint8_t* data, size_t size);
std::vector<uint8_t> encode_device_read(int32_t link_id, uint32_t request_size,
                                        uint32_t io_timeout, uint32_t lock_timeout, uint32_t flags,
                                        uint8_t term_char);
std::vector<uint8_t> encode_link(int32_t link_id);

// A port above 65535 is malformed; 0 means the program is not registered.
DecodeStatus decode_getport(const uint8_t* data, size_t size, uint16_t& port);
DecodeStatus decode_create_link(const uint8_t* data, size_t size, CreateLinkResult& out);
DecodeStatus decode_device_write(const uint8_t* data, size_t size, WriteResult& out);
// max_data: the requestSize of the call; a longer payload is kTooLong.
DecodeStatus decode_device_read(const uint8_t* data, size_t size, size_t max_data,
                                ReadResult& out);
// Device_Error, the result of destroy_link and of most other procedures.
DecodeStatus decode_device_error(const uint8_t* data, size_t size, int32_t& error);

}  // namespace visa

#endif
