// VXI-11 (rev 1.0, the network instrument protocol over ONC RPC): program,
// procedure, flag, reason and error numbers, and the XDR layout of every
// call's arguments and every reply's results, in both directions. A client
// encodes arguments and decodes results; a server decodes arguments and
// encodes results. Decoders take the bytes after the RPC header (see
// oncrpc::decode_call and oncrpc::decode_reply), never read outside them,
// and ignore anything after the last field; views they return point into
// those bytes.
#ifndef MORVELT_PROTO_VXI11_H
#define MORVELT_PROTO_VXI11_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "proto/oncrpc.h"

namespace vxi11 {

constexpr uint32_t kCoreProgram = 0x0607AF;
constexpr uint32_t kAbortProgram = 0x0607B0;
constexpr uint32_t kInterruptProgram = 0x0607B1;
constexpr uint32_t kVersion = 1;

// Core channel procedures.
constexpr uint32_t kProcCreateLink = 10;
constexpr uint32_t kProcDeviceWrite = 11;
constexpr uint32_t kProcDeviceRead = 12;
constexpr uint32_t kProcDeviceReadStb = 13;
constexpr uint32_t kProcDeviceTrigger = 14;
constexpr uint32_t kProcDeviceClear = 15;
constexpr uint32_t kProcDeviceRemote = 16;
constexpr uint32_t kProcDeviceLocal = 17;
constexpr uint32_t kProcDeviceLock = 18;
constexpr uint32_t kProcDeviceUnlock = 19;
constexpr uint32_t kProcDeviceEnableSrq = 20;
constexpr uint32_t kProcDeviceDocmd = 22;
constexpr uint32_t kProcDestroyLink = 23;
constexpr uint32_t kProcCreateIntrChan = 25;
constexpr uint32_t kProcDestroyIntrChan = 26;

// Abort channel procedure (argument: the link).
constexpr uint32_t kProcDeviceAbort = 1;
// Interrupt channel procedure, called by the device.
constexpr uint32_t kProcDeviceIntrSrq = 30;

// Device_Flags bits.
constexpr uint32_t kFlagWaitLock = 0x01;
constexpr uint32_t kFlagEnd = 0x08;
constexpr uint32_t kFlagTermCharSet = 0x80;

// Device_ReadResp reason bits: why the read ended.
constexpr int32_t kReasonRequestCount = 0x01;
constexpr int32_t kReasonTermChar = 0x02;
constexpr int32_t kReasonEnd = 0x04;

// Device_ErrorCode values.
constexpr int32_t kErrNone = 0;
constexpr int32_t kErrSyntax = 1;
constexpr int32_t kErrDeviceNotAccessible = 3;
constexpr int32_t kErrInvalidLink = 4;
constexpr int32_t kErrParameter = 5;
constexpr int32_t kErrChannelNotEstablished = 6;
constexpr int32_t kErrOperationNotSupported = 8;
constexpr int32_t kErrOutOfResources = 9;
constexpr int32_t kErrDeviceLocked = 11;
constexpr int32_t kErrNoLockHeld = 12;
constexpr int32_t kErrIoTimeout = 15;
constexpr int32_t kErrIo = 17;
constexpr int32_t kErrInvalidAddress = 21;
constexpr int32_t kErrAbort = 23;
constexpr int32_t kErrChannelAlreadyEstablished = 29;

// Device_EnableSrqParms: opaque handle<40>.
constexpr size_t kMaxSrqHandle = 40;

// Device_AddrFamily of create_intr_chan.
enum AddrFamily : uint32_t { kAddrTcp = 0, kAddrUdp = 1 };

using oncrpc::DecodeStatus;

// Call arguments, as a server takes them apart.

struct CreateLinkArgs {
  int32_t client_id = 0;
  bool lock_device = false;
  uint32_t lock_timeout = 0;
  std::string device;
};

struct DeviceWriteArgs {
  int32_t link_id = 0;
  uint32_t io_timeout = 0;
  uint32_t lock_timeout = 0;
  uint32_t flags = 0;
  const uint8_t* data = nullptr;
  size_t size = 0;
};

struct DeviceReadArgs {
  int32_t link_id = 0;
  uint32_t request_size = 0;
  uint32_t io_timeout = 0;
  uint32_t lock_timeout = 0;
  uint32_t flags = 0;
  uint8_t term_char = 0;
};

// device_readstb, device_trigger, device_clear, device_remote, device_local.
struct DeviceGenericArgs {
  int32_t link_id = 0;
  uint32_t flags = 0;
  uint32_t lock_timeout = 0;
  uint32_t io_timeout = 0;
};

struct DeviceLockArgs {
  int32_t link_id = 0;
  uint32_t flags = 0;
  uint32_t lock_timeout = 0;
};

struct DeviceEnableSrqArgs {
  int32_t link_id = 0;
  bool enable = false;
  std::string handle;
};

struct DeviceDocmdArgs {
  int32_t link_id = 0;
  uint32_t flags = 0;
  uint32_t io_timeout = 0;
  uint32_t lock_timeout = 0;
  int32_t cmd = 0;
  bool network_order = false;
  int32_t data_size = 0;
  const uint8_t* data = nullptr;
  size_t size = 0;
};

// Device_RemoteFunc: where the device's interrupt calls go.
struct CreateIntrChanArgs {
  uint32_t host_address = 0;
  uint16_t host_port = 0;
  uint32_t program = 0;
  uint32_t version = 0;
  AddrFamily family = kAddrTcp;
};

// Reply results, as a client takes them apart.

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

struct ReadStbResult {
  int32_t error = 0;
  uint8_t status_byte = 0;
};

struct DocmdResult {
  int32_t error = 0;
  const uint8_t* data = nullptr;
  size_t size = 0;
};

// Arguments: the client encodes, the server decodes.
std::vector<uint8_t> encode_create_link(int32_t client_id, bool lock_device, uint32_t lock_timeout,
                                        std::string_view device);
DecodeStatus decode_create_link_args(const uint8_t* data, size_t size, CreateLinkArgs& out);

std::vector<uint8_t> encode_device_write(int32_t link_id, uint32_t io_timeout,
                                         uint32_t lock_timeout, uint32_t flags,
                                         const uint8_t* data, size_t size);
DecodeStatus decode_device_write_args(const uint8_t* data, size_t size, DeviceWriteArgs& out);

std::vector<uint8_t> encode_device_read(int32_t link_id, uint32_t request_size,
                                        uint32_t io_timeout, uint32_t lock_timeout, uint32_t flags,
                                        uint8_t term_char);
DecodeStatus decode_device_read_args(const uint8_t* data, size_t size, DeviceReadArgs& out);

std::vector<uint8_t> encode_device_generic(int32_t link_id, uint32_t flags, uint32_t lock_timeout,
                                           uint32_t io_timeout);
DecodeStatus decode_device_generic_args(const uint8_t* data, size_t size, DeviceGenericArgs& out);

std::vector<uint8_t> encode_device_lock(int32_t link_id, uint32_t flags, uint32_t lock_timeout);
DecodeStatus decode_device_lock_args(const uint8_t* data, size_t size, DeviceLockArgs& out);

// Device_Link alone: device_unlock, destroy_link, device_abort.
std::vector<uint8_t> encode_link(int32_t link_id);
DecodeStatus decode_link_args(const uint8_t* data, size_t size, int32_t& link_id);

// A handle longer than kMaxSrqHandle makes a call no server accepts.
std::vector<uint8_t> encode_device_enable_srq(int32_t link_id, bool enable,
                                              std::string_view handle);
DecodeStatus decode_device_enable_srq_args(const uint8_t* data, size_t size,
                                           DeviceEnableSrqArgs& out);

std::vector<uint8_t> encode_device_docmd(const DeviceDocmdArgs& args);
DecodeStatus decode_device_docmd_args(const uint8_t* data, size_t size, DeviceDocmdArgs& out);

std::vector<uint8_t> encode_create_intr_chan(const CreateIntrChanArgs& args);
DecodeStatus decode_create_intr_chan_args(const uint8_t* data, size_t size,
                                          CreateIntrChanArgs& out);

// device_intr_srq: the device calls the client back with the handle it was
// given in device_enable_srq.
std::vector<uint8_t> encode_device_intr_srq(std::string_view handle);
DecodeStatus decode_device_intr_srq_args(const uint8_t* data, size_t size, std::string& handle);

// The largest record a client's interrupt server takes: a call header, two
// authenticators of at most 400 bytes and a handle of kMaxSrqHandle, with
// room to spare. A device sends nothing longer.
constexpr size_t kMaxInterruptRecord = 1024;

// A whole RPC message as the client's interrupt server receives it: kOk
// only for a call of device_intr_srq in `program` and `version` (those the
// client named in create_intr_chan), with its handle; kTooLong for a
// handle longer than kMaxSrqHandle (no client gives one); kMalformed for
// anything else, a reply or another procedure included. The call is one-way:
// it is never answered.
DecodeStatus decode_device_intr_srq_call(const uint8_t* data, size_t size, uint32_t program,
                                         uint32_t version, std::string& handle);

// Results: the server encodes, the client decodes.
std::vector<uint8_t> encode_create_link_result(const CreateLinkResult& result);
DecodeStatus decode_create_link(const uint8_t* data, size_t size, CreateLinkResult& out);

std::vector<uint8_t> encode_device_write_result(const WriteResult& result);
DecodeStatus decode_device_write(const uint8_t* data, size_t size, WriteResult& out);

std::vector<uint8_t> encode_device_read_result(const ReadResult& result);
// What precedes the data bytes in a device_read result: error, reason and
// the data's length (result.size; result.data is not read). The data and
// its XDR padding (oncrpc::xdr_padding) follow, for a result sent in pieces.
std::vector<uint8_t> encode_device_read_result_head(const ReadResult& result);
// max_data: the requestSize of the call; a longer payload is kTooLong.
DecodeStatus decode_device_read(const uint8_t* data, size_t size, size_t max_data,
                                ReadResult& out);
// The fields in front of a device_read result's data (error, reason, the
// data's length), for a client that receives the data itself: out.size is
// the length announced, out.data stays null; a length above max_data is
// kTooLong.
constexpr size_t kReadResultFieldsSize = 12;
DecodeStatus decode_device_read_fields(const uint8_t* data, size_t size, size_t max_data,
                                       ReadResult& out);

std::vector<uint8_t> encode_device_read_stb_result(const ReadStbResult& result);
// A status byte above 255 is malformed.
DecodeStatus decode_device_read_stb(const uint8_t* data, size_t size, ReadStbResult& out);

// Device_Error: the result of destroy_link and of most other procedures.
std::vector<uint8_t> encode_device_error(int32_t error);
DecodeStatus decode_device_error(const uint8_t* data, size_t size, int32_t& error);

std::vector<uint8_t> encode_device_docmd_result(const DocmdResult& result);
// max_data: the most the caller takes; a longer data_out is kTooLong.
DecodeStatus decode_device_docmd(const uint8_t* data, size_t size, size_t max_data,
                                 DocmdResult& out);

}  // namespace vxi11

#endif
