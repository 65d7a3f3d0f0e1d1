// The shared codecs against the protocol texts and against themselves.
// Encodings: messages as the texts lay them out (ONC RPC, RFC 5531, in XDR,
// RFC 4506; the VXI-11 RPC definitions; portmap version 2, RFC 1833; the
// HiSLIP header of IVI-6.1; the USBTMC Bulk-OUT header and the responses
// of the USBTMC and USB488 class requests; the string descriptors of USB
// 2.0, chapter 9), byte for byte, so that a mistake an encoder and its
// decoder share still shows. Round trips: every message encoded and decoded
// again must come out as it went in, and no shorter piece of the bytes may
// decode (or, for a message that ends in whatever follows its header,
// decode to the same).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "proto/hislip.h"
#include "proto/oncrpc.h"
#include "proto/portmap.h"
#include "proto/usb.h"
#include "proto/usbtmc.h"
#include "proto/vxi11.h"

namespace {

using Bytes = std::vector<uint8_t>;
using oncrpc::DecodeStatus;

constexpr size_t kXdrUnit = 4;
const Bytes kBinary = {0x00, 0xFF, '\n', 0x80, 'x'};
const std::string kLongestHandle(vxi11::kMaxSrqHandle, 'h');

std::string hex(const uint8_t* data, size_t size) {
  std::string text;
  char digits[3];
  for (size_t i = 0; i < size; ++i) {
    std::snprintf(digits, sizeof digits, "%02x", data[i]);
    text += digits;
  }
  return text.empty() ? "-" : text;
}

// The decoded fields joined by blanks, or "undecodable".
class Fields {
 public:
  explicit Fields(bool ok) : ok_(ok) {}
  template <typename T>
  Fields& operator<<(const T& value) {
    text_ += (text_.empty() ? "" : " ") + std::to_string(value);
    return *this;
  }
  Fields& operator<<(const std::string& value) {
    text_ += (text_.empty() ? "" : " ") + (value.empty() ? std::string("-") : value);
    return *this;
  }
  Fields& operator<<(const char* value) { return *this << std::string(value); }
  std::string str() const { return ok_ ? text_ : "undecodable"; }

 private:
  bool ok_;
  std::string text_;
};

struct RoundTrip {
  const char* message;
  Bytes encoded;
  std::function<std::string(const Bytes&)> decode;
  std::string expected;
  // Arguments or results follow the header to the end of the message, so
  // a shorter message is still one.
  bool open_ended = false;
};

std::string decoded_reply(const Bytes& bytes) {
  oncrpc::Reply reply;
  const bool ok = oncrpc::decode_reply(bytes.data(), bytes.size(), reply) == DecodeStatus::kOk;
  return (Fields(ok) << reply.xid << static_cast<int>(reply.kind) << reply.status
                     << reply.low_version << reply.high_version
                     << hex(reply.results, reply.results_size))
      .str();
}

std::vector<RoundTrip> RoundTrips() {
  vxi11::DeviceDocmdArgs docmd;
  docmd.link_id = 3;
  docmd.flags = vxi11::kFlagWaitLock;
  docmd.io_timeout = 1000;
  docmd.lock_timeout = 250;
  docmd.cmd = 0x020000;
  docmd.network_order = true;
  docmd.data_size = 1;
  docmd.data = kBinary.data();
  docmd.size = kBinary.size();

  vxi11::CreateIntrChanArgs intr;
  intr.host_address = 0x7F000001;
  intr.host_port = 65535;
  intr.program = vxi11::kInterruptProgram;
  intr.version = vxi11::kVersion;
  intr.family = vxi11::kAddrUdp;

  vxi11::ReadResult read;
  read.error = vxi11::kErrNone;
  read.reason = vxi11::kReasonEnd | vxi11::kReasonTermChar;
  read.data = kBinary.data();
  read.size = kBinary.size();

  vxi11::DocmdResult docmd_result;
  docmd_result.error = vxi11::kErrOperationNotSupported;
  docmd_result.data = kBinary.data();
  docmd_result.size = 3;

  return {
      // ONC RPC messages.
      {"call", oncrpc::encode_call(0xFEDCBA98, vxi11::kCoreProgram, 1, 23, {1, 2, 3, 4}),
       [](const Bytes& b) {
         oncrpc::Call call;
         const bool ok = oncrpc::decode_call(b.data(), b.size(), call) == DecodeStatus::kOk;
         return (Fields(ok) << call.header.xid << call.header.rpc_version << call.header.program
                            << call.header.version << call.header.procedure
                            << hex(call.args, call.args_size))
             .str();
       },
       "4275878552 2 395183 1 23 01020304", true},
      {"success reply", oncrpc::encode_success_reply(7, {0, 0, 0, 9}), decoded_reply,
       "7 0 0 0 0 00000009", true},
      {"procedure unavailable", oncrpc::encode_accepted_reply(8, oncrpc::kProcUnavail),
       decoded_reply, "8 1 3 0 0 -"},
      {"program version mismatch", oncrpc::encode_prog_mismatch_reply(9, 1, 3), decoded_reply,
       "9 1 2 1 3 -"},
      {"rpc version mismatch", oncrpc::encode_rpc_mismatch_reply(10), decoded_reply,
       "10 2 0 2 2 -"},
      {"record marking", oncrpc::frame_record(vxi11::encode_device_error(-1)),
       [](const Bytes& b) {
         oncrpc::RecordAssembler assembler(64);
         assembler.append(b.data(), b.size());
         Bytes record;
         const bool ok = assembler.next(record) == oncrpc::RecordAssembler::Result::kRecord;
         return (Fields(ok) << hex(record.data(), record.size())).str();
       },
       "ffffffff"},

      // Portmapper.
      {"getport args",
       portmap::encode_getport(vxi11::kCoreProgram, vxi11::kVersion, portmap::kProtocolTcp),
       [](const Bytes& b) {
         portmap::Mapping m;
         const bool ok = portmap::decode_getport_args(b.data(), b.size(), m) == DecodeStatus::kOk;
         return (Fields(ok) << m.program << m.version << m.protocol << m.port).str();
       },
       "395183 1 6 0"},
      {"getport result", portmap::encode_getport_result(65535),
       [](const Bytes& b) {
         uint16_t port = 0;
         const bool ok = portmap::decode_getport(b.data(), b.size(), port) == DecodeStatus::kOk;
         return (Fields(ok) << port).str();
       },
       "65535"},

      // VXI-11 arguments.
      {"create_link args", vxi11::encode_create_link(-5, true, 0xFFFFFFFF, "inst0"),
       [](const Bytes& b) {
         vxi11::CreateLinkArgs a;
         const bool ok = vxi11::decode_create_link_args(b.data(), b.size(), a) == DecodeStatus::kOk;
         return (Fields(ok) << a.client_id << a.lock_device << a.lock_timeout << a.device).str();
       },
       "-5 1 4294967295 inst0"},
      {"device_write args",
       vxi11::encode_device_write(12, 500, 0, vxi11::kFlagEnd, kBinary.data(), kBinary.size()),
       [](const Bytes& b) {
         vxi11::DeviceWriteArgs a;
         const bool ok =
             vxi11::decode_device_write_args(b.data(), b.size(), a) == DecodeStatus::kOk;
         return (Fields(ok) << a.link_id << a.io_timeout << a.lock_timeout << a.flags
                            << hex(a.data, a.size))
             .str();
       },
       "12 500 0 8 00ff0a8078"},
      {"device_write args, empty", vxi11::encode_device_write(1, 0, 0, 0, nullptr, 0),
       [](const Bytes& b) {
         vxi11::DeviceWriteArgs a;
         const bool ok =
             vxi11::decode_device_write_args(b.data(), b.size(), a) == DecodeStatus::kOk;
         return (Fields(ok) << a.link_id << a.size).str();
       },
       "1 0"},
      {"device_read args",
       vxi11::encode_device_read(12, 1u << 20, 2000, 100,
                                 vxi11::kFlagTermCharSet | vxi11::kFlagWaitLock, 0xFF),
       [](const Bytes& b) {
         vxi11::DeviceReadArgs a;
         const bool ok = vxi11::decode_device_read_args(b.data(), b.size(), a) == DecodeStatus::kOk;
         return (Fields(ok) << a.link_id << a.request_size << a.io_timeout << a.lock_timeout
                            << a.flags << a.term_char)
             .str();
       },
       "12 1048576 2000 100 129 255"},
      {"generic args", vxi11::encode_device_generic(4, vxi11::kFlagWaitLock, 300, 400),
       [](const Bytes& b) {
         vxi11::DeviceGenericArgs a;
         const bool ok =
             vxi11::decode_device_generic_args(b.data(), b.size(), a) == DecodeStatus::kOk;
         return (Fields(ok) << a.link_id << a.flags << a.lock_timeout << a.io_timeout).str();
       },
       "4 1 300 400"},
      {"device_lock args", vxi11::encode_device_lock(4, vxi11::kFlagWaitLock, 1500),
       [](const Bytes& b) {
         vxi11::DeviceLockArgs a;
         const bool ok = vxi11::decode_device_lock_args(b.data(), b.size(), a) == DecodeStatus::kOk;
         return (Fields(ok) << a.link_id << a.flags << a.lock_timeout).str();
       },
       "4 1 1500"},
      {"link args", vxi11::encode_link(-2147483647 - 1),
       [](const Bytes& b) {
         int32_t link = 0;
         const bool ok = vxi11::decode_link_args(b.data(), b.size(), link) == DecodeStatus::kOk;
         return (Fields(ok) << link).str();
       },
       "-2147483648"},
      {"device_enable_srq args", vxi11::encode_device_enable_srq(6, true, kLongestHandle),
       [](const Bytes& b) {
         vxi11::DeviceEnableSrqArgs a;
         const bool ok =
             vxi11::decode_device_enable_srq_args(b.data(), b.size(), a) == DecodeStatus::kOk;
         return (Fields(ok) << a.link_id << a.enable << a.handle).str();
       },
       "6 1 " + kLongestHandle},
      {"device_docmd args", vxi11::encode_device_docmd(docmd),
       [](const Bytes& b) {
         vxi11::DeviceDocmdArgs a;
         const bool ok =
             vxi11::decode_device_docmd_args(b.data(), b.size(), a) == DecodeStatus::kOk;
         return (Fields(ok) << a.link_id << a.flags << a.io_timeout << a.lock_timeout << a.cmd
                            << a.network_order << a.data_size << hex(a.data, a.size))
             .str();
       },
       "3 1 1000 250 131072 1 1 00ff0a8078"},
      {"create_intr_chan args", vxi11::encode_create_intr_chan(intr),
       [](const Bytes& b) {
         vxi11::CreateIntrChanArgs a;
         const bool ok =
             vxi11::decode_create_intr_chan_args(b.data(), b.size(), a) == DecodeStatus::kOk;
         return (Fields(ok) << a.host_address << a.host_port << a.program << a.version
                            << static_cast<uint32_t>(a.family))
             .str();
       },
       "2130706433 65535 395185 1 1"},
      {"device_intr_srq args", vxi11::encode_device_intr_srq("link 6"),
       [](const Bytes& b) {
         std::string handle;
         const bool ok =
             vxi11::decode_device_intr_srq_args(b.data(), b.size(), handle) == DecodeStatus::kOk;
         return (Fields(ok) << handle).str();
       },
       "link 6"},

      // VXI-11 results.
      {"create_link result",
       vxi11::encode_create_link_result(vxi11::CreateLinkResult{0, 2147483647, 0, 4096}),
       [](const Bytes& b) {
         vxi11::CreateLinkResult r;
         const bool ok = vxi11::decode_create_link(b.data(), b.size(), r) == DecodeStatus::kOk;
         return (Fields(ok) << r.error << r.link_id << r.abort_port << r.max_recv_size).str();
       },
       "0 2147483647 0 4096"},
      {"device_write result",
       vxi11::encode_device_write_result(vxi11::WriteResult{vxi11::kErrIoTimeout, 4095}),
       [](const Bytes& b) {
         vxi11::WriteResult r;
         const bool ok = vxi11::decode_device_write(b.data(), b.size(), r) == DecodeStatus::kOk;
         return (Fields(ok) << r.error << r.size).str();
       },
       "15 4095"},
      {"device_read result", vxi11::encode_device_read_result(read),
       [](const Bytes& b) {
         vxi11::ReadResult r;
         const bool ok =
             vxi11::decode_device_read(b.data(), b.size(), kBinary.size(), r) == DecodeStatus::kOk;
         return (Fields(ok) << r.error << r.reason << hex(r.data, r.size)).str();
       },
       "0 6 00ff0a8078"},
      {"device_readstb result",
       vxi11::encode_device_read_stb_result(vxi11::ReadStbResult{vxi11::kErrNone, 0xFF}),
       [](const Bytes& b) {
         vxi11::ReadStbResult r;
         const bool ok = vxi11::decode_device_read_stb(b.data(), b.size(), r) == DecodeStatus::kOk;
         return (Fields(ok) << r.error << r.status_byte).str();
       },
       "0 255"},
      {"device error", vxi11::encode_device_error(vxi11::kErrNoLockHeld),
       [](const Bytes& b) {
         int32_t error = 0;
         const bool ok = vxi11::decode_device_error(b.data(), b.size(), error) == DecodeStatus::kOk;
         return (Fields(ok) << error).str();
       },
       "12"},
      {"device_docmd result", vxi11::encode_device_docmd_result(docmd_result),
       [](const Bytes& b) {
         vxi11::DocmdResult r;
         const bool ok = vxi11::decode_device_docmd(b.data(), b.size(), 3, r) == DecodeStatus::kOk;
         return (Fields(ok) << r.error << hex(r.data, r.size)).str();
       },
       "8 00ff0a"},
  };
}

TEST(RoundTrip, EveryMessageComesBackAsItWent) {
  for (const RoundTrip& row : RoundTrips()) {
    SCOPED_TRACE(row.message);
    EXPECT_EQ(row.encoded.size() % kXdrUnit, 0u) << "XDR pads every item to four bytes";
    EXPECT_EQ(row.decode(row.encoded), row.expected);
    for (size_t cut = 0; cut < row.encoded.size(); ++cut) {
      const Bytes prefix(row.encoded.begin(), row.encoded.begin() + static_cast<long>(cut));
      if (row.open_ended) {
        EXPECT_NE(row.decode(prefix), row.expected) << "decoded from " << cut << " bytes";
      } else {
        EXPECT_EQ(row.decode(prefix), "undecodable") << "decoded from " << cut << " bytes";
      }
    }
  }
}

// A message and its bytes as the protocol text lays them out, in hex, blanks
// between words for the reader.
struct Encoding {
  const char* message;
  Bytes encoded;
  std::string wire;
};

std::string without_blanks(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
  return text;
}

Bytes usbtmc_header(const usbtmc::BulkHeader& header) {
  Bytes out(usbtmc::kHeaderSize);
  usbtmc::encode_header(header, out.data());
  return out;
}

std::vector<Encoding> Encodings() {
  const std::string newline_ended = "ab\n";
  const auto* data = reinterpret_cast<const uint8_t*>(newline_ended.data());

  vxi11::ReadResult read;
  read.error = vxi11::kErrNone;
  read.reason = vxi11::kReasonEnd;
  read.data = data;
  read.size = 2;

  usbtmc::BulkHeader request;
  request.msg_id = usbtmc::kRequestDevDepMsgIn;
  request.tag = 5;
  request.transfer_size = 0x00010203;
  request.attributes = usbtmc::kAttrTermCharEnabled;
  request.term_char = '\n';

  return {
      // rpc_msg: xid, CALL, rpcvers 2, prog, vers, proc, then credentials
      // and verifier as opaque_auth (AUTH_NONE, empty body), then the
      // arguments.
      {"call", oncrpc::encode_call(0x12345678, vxi11::kCoreProgram, vxi11::kVersion,
                                   vxi11::kProcDestroyLink, vxi11::encode_link(7)),
       "12345678 00000000 00000002 000607af 00000001 00000017 00000000 00000000 00000000 "
       "00000000 00000007"},
      // xid, REPLY, MSG_ACCEPTED, verifier (AUTH_NONE, empty), SUCCESS,
      // results.
      {"success reply", oncrpc::encode_success_reply(7, {0, 0, 0, 9}),
       "00000007 00000001 00000000 00000000 00000000 00000000 00000009"},
      // Record marking: last-fragment bit and length in one word.
      {"record marking", oncrpc::frame_record({0xFF, 0xFF, 0xFF, 0xFF}), "80000004 ffffffff"},
      // struct mapping: prog, vers, prot, port (ignored in GETPORT).
      {"getport args",
       portmap::encode_getport(vxi11::kCoreProgram, vxi11::kVersion, portmap::kProtocolTcp),
       "000607af 00000001 00000006 00000000"},
      // Create_LinkParms: clientId, lockDevice, lock_timeout, device<>.
      {"create_link args", vxi11::encode_create_link(-5, true, 3000, "inst0"),
       "fffffffb 00000001 00000bb8 00000005 696e7374 30000000"},
      // Device_WriteParms: lid, io_timeout, lock_timeout, flags, data<>.
      {"device_write args", vxi11::encode_device_write(12, 500, 250, vxi11::kFlagEnd, data, 3),
       "0000000c 000001f4 000000fa 00000008 00000003 61620a00"},
      // Device_ReadParms: lid, requestSize, io_timeout, lock_timeout, flags,
      // termChar (an XDR char takes a whole word).
      {"device_read args",
       vxi11::encode_device_read(12, 1u << 20, 2000, 100,
                                 vxi11::kFlagTermCharSet | vxi11::kFlagWaitLock, '\n'),
       "0000000c 00100000 000007d0 00000064 00000081 0000000a"},
      // Device_GenericParms: lid, flags, lock_timeout, io_timeout.
      {"device_generic args", vxi11::encode_device_generic(4, vxi11::kFlagWaitLock, 300, 400),
       "00000004 00000001 0000012c 00000190"},
      // Device_LockParms: lid, flags, lock_timeout.
      {"device_lock args", vxi11::encode_device_lock(4, vxi11::kFlagWaitLock, 1500),
       "00000004 00000001 000005dc"},
      // Create_LinkResp: error, lid, abortPort (an unsigned short, a whole
      // word), maxRecvSize.
      {"create_link result",
       vxi11::encode_create_link_result(vxi11::CreateLinkResult{0, 7, 700, 4096}),
       "00000000 00000007 000002bc 00001000"},
      // Device_ReadResp: error, reason, data<>.
      {"device_read result", vxi11::encode_device_read_result(read),
       "00000000 00000004 00000002 61620000"},
      // HiSLIP Initialize: prologue "HS", type, control, parameter (client
      // protocol version, then vendor id), payload length in 8 bytes, all
      // big-endian; the payload is the sub-address.
      {"hislip Initialize",
       hislip::encode(hislip::kInitialize, 0,
                      hislip::pack_parameter(hislip::kProtocolVersion, hislip::vendor_id('M', 'V')),
                      "hislip0"),
       "4853 00 00 01004d56 0000000000000007 6869736c697030"},
      // USBTMC REQUEST_DEV_DEP_MSG_IN: MsgID, bTag, bTagInverse, reserved,
      // TransferSize little-endian, bmTransferAttributes, TermChar, two
      // reserved bytes.
      {"usbtmc REQUEST_DEV_DEP_MSG_IN header", usbtmc_header(request),
       "02 05 fa 00 03020100 02 0a 0000"},
      // INITIATE_ABORT_BULK_OUT and _IN response: USBTMC_status, bTag.
      {"usbtmc INITIATE_ABORT response",
       usbtmc::encode_initiate_abort_response({usbtmc::kStatusTransferNotInProgress, 0x2a}),
       "81 2a"},
      // CHECK_ABORT_BULK_IN_STATUS response: USBTMC_status, bmAbortBulkIn
      // (D0 BulkInFifoBytes), two reserved bytes, NBYTES_TXD little-endian
      // (the class text's example: 116 bytes sent).
      {"usbtmc CHECK_ABORT_BULK_IN_STATUS response, success",
       usbtmc::encode_check_abort_response({usbtmc::kStatusSuccess, 0, 116}), "01 00 0000 74000000"},
      {"usbtmc CHECK_ABORT_BULK_IN_STATUS response, pending",
       usbtmc::encode_check_abort_response({usbtmc::kStatusPending, usbtmc::kBulkInFifoBytes, 0}),
       "02 01 0000 00000000"},
      // CHECK_ABORT_BULK_OUT_STATUS response: USBTMC_status, three reserved
      // bytes, NBYTES_RXD little-endian.
      {"usbtmc CHECK_ABORT_BULK_OUT_STATUS response",
       usbtmc::encode_check_abort_response({usbtmc::kStatusSuccess, 0, 0x01020304}),
       "01 000000 04030201"},
      // INITIATE_CLEAR response: USBTMC_status alone. CHECK_CLEAR_STATUS:
      // USBTMC_status, bmClear (D0 BulkInFifoBytes).
      {"usbtmc INITIATE_CLEAR response", usbtmc::encode_initiate_clear_response(usbtmc::kStatusFailed),
       "80"},
      {"usbtmc CHECK_CLEAR_STATUS response",
       usbtmc::encode_check_clear_response({usbtmc::kStatusPending, usbtmc::kBulkInFifoBytes}),
       "02 01"},
      // USB488 READ_STATUS_BYTE response without an Interrupt-IN endpoint:
      // USBTMC_status, bTag, the status byte.
      {"usb488 READ_STATUS_BYTE response",
       usbtmc::encode_read_status_byte_response({usbtmc::kStatusSuccess, 0x7f, 0x50}), "01 7f 50"},
      // USB488 Interrupt-IN answer to READ_STATUS_BYTE: bNotify1 (D7 set,
      // bTag in D6..D0), bNotify2 the status byte.
      {"usb488 status byte notification", usbtmc::encode_status_notification({0x12, 0x44}),
       "92 44"},
      // USB488 Interrupt-IN notification of a service request: bTag 1, the
      // status byte with RQS (0x40), here with MAV.
      {"usb488 service request notification",
       usbtmc::encode_status_notification({usbtmc::kServiceRequestTag, 0x50}), "81 50"},
      // String descriptors: bLength, bDescriptorType (3), then UTF-16LE
      // text; string descriptor zero lists LANGIDs (0x0409, English).
      {"usb string descriptor", usb::encode_string_descriptor("MV01"), "0a 03 4d00 5600 3000 3100"},
      {"usb string descriptor zero", usb::encode_language_ids(usb::kLanguageEnglishUnitedStates),
       "04 03 0904"},
  };
}

TEST(Encoding, EveryMessageIsLaidOutAsTheProtocolTextSays) {
  for (const Encoding& row : Encodings()) {
    SCOPED_TRACE(row.message);
    EXPECT_EQ(hex(row.encoded.data(), row.encoded.size()), without_blanks(row.wire));
  }
}

Bytes from_hex(const std::string& wire) {
  const std::string digits = without_blanks(wire);
  Bytes out;
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The USB responses a device sends, decoded from the bytes their texts lay
// out: every field, and nothing from fewer bytes than the layout has (a
// device must send it whole; a shorter response is no answer).
TEST(Decoding, UsbResponsesComeApartAsTheClassTextsLayThemOut) {
  struct Row {
    const char* message;
    std::string wire;
    std::function<std::string(const Bytes&)> decode;
    std::string expected;
    // Fewer bytes than this do not decode; 0: the whole wire.
    size_t needs = 0;
  };
  const Row rows[] = {
      {"INITIATE_ABORT response", "81 2a",
       [](const Bytes& b) {
         usbtmc::InitiateAbortResponse r;
         const bool ok = usbtmc::decode_initiate_abort_response(b.data(), b.size(), r);
         return (Fields(ok) << r.status << r.tag).str();
       },
       "129 42"},
      {"CHECK_ABORT response", "02 01 0000 74000000",
       [](const Bytes& b) {
         usbtmc::CheckAbortResponse r;
         const bool ok = usbtmc::decode_check_abort_response(b.data(), b.size(), r);
         return (Fields(ok) << r.status << r.flags << r.byte_count).str();
       },
       "2 1 116"},
      {"INITIATE_CLEAR response", "01",
       [](const Bytes& b) {
         usbtmc::ClearResponse r;
         const bool ok = usbtmc::decode_initiate_clear_response(b.data(), b.size(), r);
         return (Fields(ok) << r.status).str();
       },
       "1"},
      {"CHECK_CLEAR_STATUS response", "02 01",
       [](const Bytes& b) {
         usbtmc::ClearResponse r;
         const bool ok = usbtmc::decode_check_clear_response(b.data(), b.size(), r);
         return (Fields(ok) << r.status << r.flags).str();
       },
       "2 1"},
      {"READ_STATUS_BYTE response", "01 7f 50",
       [](const Bytes& b) {
         usbtmc::StatusByteResponse r;
         const bool ok = usbtmc::decode_read_status_byte_response(b.data(), b.size(), r);
         return (Fields(ok) << r.status << r.tag << r.status_byte).str();
       },
       "1 127 80"},
      {"status byte notification", "92 44",
       [](const Bytes& b) {
         usbtmc::StatusNotification n;
         const bool ok = usbtmc::decode_status_notification(b.data(), b.size(), n);
         return (Fields(ok) << n.tag << n.status_byte).str();
       },
       "18 68"},
      // Past bLength is not the string's; outside ASCII cannot be matched.
      // The text, and the list of languages after the first, may end
      // anywhere.
      {"string descriptor", "08 03 4d00 e900 3100 3200",
       [](const Bytes& b) {
         std::string text;
         return (Fields(usb::decode_string_descriptor(b.data(), b.size(), text)) << text).str();
       },
       "M?1", 2},
      {"string descriptor zero", "06 03 0904 0704",
       [](const Bytes& b) {
         uint16_t language = 0;
         return (Fields(usb::decode_first_language(b.data(), b.size(), language)) << language)
             .str();
       },
       "1033", 4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    const Bytes bytes = from_hex(row.wire);
    EXPECT_EQ(row.decode(bytes), row.expected);
    for (size_t cut = 0; cut < (row.needs != 0 ? row.needs : bytes.size()); ++cut) {
      EXPECT_EQ(row.decode(Bytes(bytes.begin(), bytes.begin() + static_cast<long>(cut))),
                "undecodable")
          << "decoded from " << cut << " bytes";
    }
  }

  // A notification without D7 is a vendor's or the class's own, not USB488's.
  usbtmc::StatusNotification notification;
  const Bytes vendor = from_hex("52 44");
  EXPECT_FALSE(usbtmc::decode_status_notification(vendor.data(), vendor.size(), notification));
  // Another descriptor type is no string.
  std::string text;
  const Bytes device = from_hex("12 01 0002");
  EXPECT_FALSE(usb::decode_string_descriptor(device.data(), device.size(), text));
}

// A device_intr_srq call as the client's interrupt server takes it whole:
// only a call of the procedure, in the program and version named in
// create_intr_chan, with a handle no longer than a client gives.
TEST(Decoding, InterruptCallsAreTakenOnlyWhenTheyAreOurs) {
  const std::string longest(vxi11::kMaxSrqHandle, 'h');
  const auto call = [](uint32_t program, uint32_t version, uint32_t procedure,
                       const std::string& handle) {
    return oncrpc::encode_call(9, program, version, procedure,
                               vxi11::encode_device_intr_srq(handle));
  };
  const struct {
    const char* name;
    Bytes message;
    DecodeStatus expected;
  } rows[] = {
      {"ours", call(vxi11::kInterruptProgram, 1, 30, longest), DecodeStatus::kOk},
      {"handle too long", call(vxi11::kInterruptProgram, 1, 30, longest + "h"),
       DecodeStatus::kTooLong},
      {"another program", call(vxi11::kCoreProgram, 1, 30, "h"), DecodeStatus::kMalformed},
      {"another version", call(vxi11::kInterruptProgram, 2, 30, "h"), DecodeStatus::kMalformed},
      {"another procedure", call(vxi11::kInterruptProgram, 1, 0, "h"), DecodeStatus::kMalformed},
      {"a reply", oncrpc::encode_success_reply(9, vxi11::encode_device_intr_srq("h")),
       DecodeStatus::kMalformed},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string handle = "left over";
    EXPECT_EQ(vxi11::decode_device_intr_srq_call(row.message.data(), row.message.size(),
                                                 vxi11::kInterruptProgram, 1, handle),
              row.expected);
    EXPECT_EQ(handle, row.expected == DecodeStatus::kOk ? longest : "");
  }
  // Cut anywhere, the good one is no call at all.
  const Bytes ours = rows[0].message;
  for (size_t cut = 0; cut < ours.size(); ++cut) {
    std::string handle;
    EXPECT_EQ(vxi11::decode_device_intr_srq_call(ours.data(), cut, vxi11::kInterruptProgram, 1,
                                                 handle),
              DecodeStatus::kMalformed)
        << cut;
  }
}

}  // namespace
