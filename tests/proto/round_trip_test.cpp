// The shared codecs against the protocol texts and against themselves.
// Encodings: messages as the texts lay them out (ONC RPC, RFC 5531, in XDR,
// RFC 4506; the VXI-11 RPC definitions; portmap version 2, RFC 1833; the
// HiSLIP header of IVI-6.1; the USBTMC Bulk-OUT header), byte for byte, so
// that a mistake an encoder and its decoder share still shows. Round trips:
// every message encoded and decoded again must come out as it went in, and
// no shorter piece of the bytes may decode (or, for a message that ends in
// whatever follows its header, decode to the same).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "proto/hislip.h"
#include "proto/oncrpc.h"
#include "proto/portmap.h"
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
  };
}

TEST(Encoding, EveryMessageIsLaidOutAsTheProtocolTextSays) {
  for (const Encoding& row : Encodings()) {
    SCOPED_TRACE(row.message);
    EXPECT_EQ(hex(row.encoded.data(), row.encoded.size()), without_blanks(row.wire));
  }
}

}  // namespace
