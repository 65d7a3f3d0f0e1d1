#include "visa/links/vxi11/vxi11_link.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "proto/portmap.h"
#include "proto/vxi11.h"
#include "visa/links/lan_open.h"
#include "visa/links/transports.h"
#include "visa/net/tcp.h"
#include "visa/rpc/portmapper_client.h"

namespace visa {

using vxi11::CreateLinkResult;
using vxi11::ReadResult;
using vxi11::ReadStbResult;
using vxi11::WriteResult;
using vxi11::decode_create_link;
using vxi11::decode_device_error;
using vxi11::decode_device_read_fields;
using vxi11::decode_device_read_stb;
using vxi11::decode_device_write;
using vxi11::encode_create_link;
using vxi11::encode_device_generic;
using vxi11::encode_device_read;
using vxi11::encode_device_write;
using vxi11::encode_link;

namespace {

constexpr size_t kMaxCoreRecord = kMaxReadChunk + kReplyOverhead;

// The device answers at its io_timeout, which is the session timeout.
Deadline reply_deadline(uint32_t timeout_ms) {
  return io_deadline(timeout_ms, kVxi11Transport.io_margin);
}

ViStatus status_of_call(CallStatus status) {
  switch (status) {
    case CallStatus::kOk:
      return VI_SUCCESS;
    case CallStatus::kTimeout:
      return VI_ERROR_TMO;
    case CallStatus::kConnectionLost:
    case CallStatus::kRefused:
      return VI_ERROR_CONN_LOST;
    case CallStatus::kRejected:
    case CallStatus::kProtocolError:
      break;
  }
  return VI_ERROR_IO;
}

// One rule for errors while opening, on every transport: a device that
// answers with an error refuses the session, unless the error is a lock
// held elsewhere.
ViStatus status_of_create_link_error(int32_t error) {
  return error == vxi11::kErrDeviceLocked ? VI_ERROR_RSRC_LOCKED : VI_ERROR_RSRC_NFOUND;
}


// The handle the device calls back with: different for every link, so a
// call meant for another session, or for one closed long ago, is not
// taken for ours.
std::string fresh_srq_handle(const void* link) {
  static std::atomic<uint64_t> handles{0};
  uint64_t state = static_cast<uint64_t>(Clock::now().time_since_epoch().count()) ^
                   (handles.fetch_add(1) * 0x9E3779B97F4A7C15ull) ^
                   static_cast<uint64_t>(reinterpret_cast<uintptr_t>(link)) ^
                   (static_cast<uint64_t>(fresh_xid()) << 32);
  std::string handle;
  for (size_t i = 0; i < kSrqHandleSize; i += sizeof(uint64_t)) {
    // splitmix64: every bit of the state reaches every bit of the output.
    state += 0x9E3779B97F4A7C15ull;
    uint64_t mixed = state;
    mixed = (mixed ^ (mixed >> 30)) * 0xBF58476D1CE4E5B9ull;
    mixed = (mixed ^ (mixed >> 27)) * 0x94D049BB133111EBull;
    mixed ^= mixed >> 31;
    for (size_t b = 0; b < sizeof mixed; ++b) handle.push_back(static_cast<char>(mixed >> (8 * b)));
  }
  return handle;
}

// create_intr_chan names the host as an IPv4 address; an IPv4-mapped
// IPv6 address is one too.
bool ipv4_host_of(const net::Address& address, uint32_t& host) {
  net::Ipv4 ip{};
  if (!net::ipv4_of(address, ip)) return false;
  host = static_cast<uint32_t>(ip[0]) << 24 | static_cast<uint32_t>(ip[1]) << 16 |
         static_cast<uint32_t>(ip[2]) << 8 | ip[3];
  return true;
}

}  // namespace

ViStatus status_of_device_error(int32_t error) {
  switch (error) {
    case vxi11::kErrNone:
      return VI_SUCCESS;
    case vxi11::kErrIoTimeout:
      return VI_ERROR_TMO;
    case vxi11::kErrDeviceLocked:
      return VI_ERROR_RSRC_LOCKED;
    case vxi11::kErrOperationNotSupported:
      return VI_ERROR_NSUP_OPER;
    case vxi11::kErrInvalidLink:
      // The device no longer knows our link: the session is as good as gone.
      return VI_ERROR_CONN_LOST;
    default:
      return VI_ERROR_IO;
  }
}

ViStatus Vxi11Link::open(const ResourceName& name, const LinkOptions& options,
                         std::unique_ptr<Link>& out) {
  const Deadline deadline = Deadline::after(kOpenDeadline);
  const auto open_one = [&name, &options, &out](net::Address address, const Deadline& until) {
    uint16_t port = name.port;
    if (port == 0) {
      const PortLookup lookup = lookup_core_port(address, portmap::kPort, until, port);
      if (lookup == PortLookup::kTimeout) return VI_ERROR_TMO;
      if (lookup != PortLookup::kFound) return VI_ERROR_RSRC_NFOUND;
    }
    net::set_port(address, port);
    std::unique_ptr<Vxi11Link> opened;
    const ViStatus status = open_at(address, name.device, options, until, opened);
    if (status == VI_SUCCESS) out = std::move(opened);
    return status;
  };
  return open_at_each_address(name.host, name.host_is_literal, deadline, open_one);
}

ViStatus Vxi11Link::open_at(const net::Address& address, const std::string& device,
                            const LinkOptions& options, const Deadline& deadline,
                            std::unique_ptr<Vxi11Link>& out) {
  std::unique_ptr<net::ByteStream> stream;
  const ViStatus connected = status_of_connect(net::connect_stream(address, deadline, stream));
  if (connected != VI_SUCCESS) return connected;
  auto interrupter = std::make_shared<net::Interrupter>();
  stream->interrupt_with(interrupter);
  // Where the instrument reaches us: the interrupt channel is served there.
  net::Address local;
  stream->local_address(local);

  auto client = std::make_unique<RpcClient>(std::move(stream), vxi11::kCoreProgram,
                                            vxi11::kVersion, fresh_xid(), kMaxCoreRecord);
  // Waiting for a lock held elsewhere is what the caller asked for, on top
  // of the open deadline; the device is asked to wait no longer than we do.
  const std::chrono::milliseconds lock_wait = options.lock_wait();
  const Deadline link_deadline = deadline.later_by(lock_wait);
  const std::vector<uint8_t> args =
      encode_create_link(static_cast<int32_t>(fresh_xid() & 0x7FFFFFFF), options.lock_device,
                         static_cast<uint32_t>(lock_wait.count()), device);
  std::vector<uint8_t> record;
  RpcReply reply;
  const CallStatus status =
      client->call(vxi11::kProcCreateLink, args, link_deadline, record, reply);
  // A server that rejects the call or hangs up refuses the session.
  if (status == CallStatus::kRejected || status == CallStatus::kConnectionLost) {
    return VI_ERROR_RSRC_NFOUND;
  }
  if (status != CallStatus::kOk) return status_of_call(status);

  CreateLinkResult result;
  if (decode_create_link(reply.results, reply.results_size, result) != DecodeStatus::kOk) {
    return VI_ERROR_IO;
  }
  if (result.error != vxi11::kErrNone) return status_of_create_link_error(result.error);
  uint32_t fragment = result.max_recv_size == 0 ? kFallbackRecvSize : result.max_recv_size;
  fragment = std::min(fragment, kMaxWriteFragment);
  out.reset(new Vxi11Link(std::move(client), result.link_id, fragment, local, address));
  out->interrupter_ = std::move(interrupter);
  return VI_SUCCESS;
}

Vxi11Link::Vxi11Link(std::unique_ptr<RpcClient> client, int32_t link_id, uint32_t max_recv_size,
                     const net::Address& local, const net::Address& instrument)
    : client_(std::move(client)),
      link_id_(link_id),
      max_recv_size_(max_recv_size),
      local_(local),
      instrument_(instrument),
      srq_handle_(fresh_srq_handle(this)) {}

Vxi11Link::~Vxi11Link() {
  relay_.detach();
  interrupt_server_.reset();
}

void Vxi11Link::describe(LinkFacts& facts) const { facts.tcpip_address = net::address_text(instrument_); }

LinkFraming Vxi11Link::framing() const {
  return {kVxi11Transport.marks_end, kVxi11Transport.io_margin};
}

ViStatus Vxi11Link::send(const uint8_t* data, size_t count, bool end, const IoSettings& io,
                         const Deadline& deadline, size_t& written) {
  written = 0;
  std::vector<uint8_t> record;
  RpcReply reply;
  // An empty write sends nothing (link.h): not even an empty fragment with END.
  while (written < count) {
    const uint32_t fragment =
        static_cast<uint32_t>(std::min<size_t>(count - written, max_recv_size_));
    const bool last = written + fragment == count;
    const uint32_t flags = last && end ? vxi11::kFlagEnd : 0;
    const std::vector<uint8_t> args =
        encode_device_write(link_id_, io.timeout_ms, 0, flags, data + written, fragment);
    const CallStatus status =
        client_->call(vxi11::kProcDeviceWrite, args, deadline, record, reply);
    if (status != CallStatus::kOk) return status_of_call(status);
    WriteResult result;
    if (decode_device_write(reply.results, reply.results_size, result) != DecodeStatus::kOk) {
      return VI_ERROR_IO;
    }
    if (result.error != vxi11::kErrNone) return status_of_device_error(result.error);
    // A device may take part of a fragment; taking more than it was sent,
    // or nothing at all, is not an answer we can act on.
    if (result.size > fragment || result.size == 0) return VI_ERROR_IO;
    written += result.size;
  }
  return VI_SUCCESS;
}

DeviceReadInto::DeviceReadInto(uint8_t* buffer, uint32_t request) : fields{} {
  direct.fields = fields;
  direct.fields_size = sizeof fields;
  direct.data_size_of = [this, request](size_t& data_size) {
    const DecodeStatus status = decode_device_read_fields(fields, sizeof fields, request, result);
    data_size = result.size;
    return status;
  };
  direct.data = buffer;
  direct.capacity = request;
}

ViStatus Vxi11Link::receive(uint8_t* buffer, size_t capacity, const IoSettings& io,
                            const Deadline& deadline, size_t& received, bool& end) {
  received = 0;
  end = false;
  // The device ends the read on the termination character when told to.
  const uint32_t flags = io.term_char_enabled ? vxi11::kFlagTermCharSet : 0;
  const uint32_t request = static_cast<uint32_t>(std::min<size_t>(capacity, kMaxReadChunk));
  const std::vector<uint8_t> args =
      encode_device_read(link_id_, request, io.timeout_ms, 0, flags, io.term_char);
  // The data goes from the stream straight into the caller's buffer.
  DeviceReadInto into(buffer, request);
  RpcReply reply;
  const CallStatus status =
      client_->call(vxi11::kProcDeviceRead, args, deadline, into.direct, reply);
  if (status != CallStatus::kOk) return status_of_call(status);
  if (into.result.error != vxi11::kErrNone) return status_of_device_error(into.result.error);
  received = into.direct.data_size;
  end = (into.result.reason & vxi11::kReasonEnd) != 0;
  // Nothing and no reason to stop would have us ask again forever.
  if (received == 0 && !end) return VI_ERROR_IO;
  return VI_SUCCESS;
}

ViStatus Vxi11Link::call_for_error(uint32_t procedure, const std::vector<uint8_t>& args,
                                   const Deadline& deadline, int32_t& error) {
  error = vxi11::kErrNone;
  std::vector<uint8_t> record;
  RpcReply reply;
  const CallStatus status = client_->call(procedure, args, deadline, record, reply);
  if (status != CallStatus::kOk) return status_of_call(status);
  if (decode_device_error(reply.results, reply.results_size, error) != DecodeStatus::kOk) {
    return VI_ERROR_IO;
  }
  return VI_SUCCESS;
}

ViStatus Vxi11Link::generic(uint32_t procedure, const IoSettings& io) {
  int32_t error = 0;
  const ViStatus status =
      call_for_error(procedure, encode_device_generic(link_id_, 0, 0, io.timeout_ms),
                     reply_deadline(io.timeout_ms), error);
  return status != VI_SUCCESS ? status : status_of_device_error(error);
}

ViStatus Vxi11Link::clear(const IoSettings& io) { return generic(vxi11::kProcDeviceClear, io); }

ViStatus Vxi11Link::assert_trigger(const IoSettings& io) {
  return generic(vxi11::kProcDeviceTrigger, io);
}

ViStatus Vxi11Link::control_ren(const IoSettings& io, uint16_t mode) {
  switch (mode) {
    case VI_GPIB_REN_ASSERT:
    case VI_GPIB_REN_ASSERT_ADDRESS:
    case VI_GPIB_REN_ASSERT_LLO:
    case VI_GPIB_REN_ASSERT_ADDRESS_LLO:
      // device_remote asserts REN and addresses the device: remote. The
      // protocol has no call for local lockout, so the LLO modes leave the
      // device in remote and no more.
      return generic(vxi11::kProcDeviceRemote, io);
    case VI_GPIB_REN_DEASSERT:
    case VI_GPIB_REN_DEASSERT_GTL:
    case VI_GPIB_REN_ADDRESS_GTL:
      // device_local enables the device's local controls: what GTL, and
      // REN going false, do on a bus.
      return generic(vxi11::kProcDeviceLocal, io);
    default:
      return VI_ERROR_INV_MODE;
  }
}

ViStatus Vxi11Link::device_lock(const IoSettings& io, bool exclusive, const std::string& key,
                                const Deadline& deadline) {
  (void)io;
  (void)key;
  if (!exclusive) return VI_SUCCESS;
  // The device waits for the lock what is left of ours, and answers when
  // its wait ends.
  const int left = deadline.wait_ms();
  const uint32_t lock_timeout = left < 0 ? 0 : static_cast<uint32_t>(left);
  const uint32_t flags = lock_timeout > 0 ? vxi11::kFlagWaitLock : 0;
  int32_t error = 0;
  const ViStatus status =
      call_for_error(vxi11::kProcDeviceLock, vxi11::encode_device_lock(link_id_, flags, lock_timeout),
                     deadline.later_by(kLockAnswerMargin), error);
  return status != VI_SUCCESS ? status : status_of_device_error(error);
}

ViStatus Vxi11Link::device_unlock(const IoSettings& io, bool exclusive) {
  (void)io;
  if (!exclusive) return VI_SUCCESS;
  int32_t error = 0;
  const ViStatus status = call_for_error(vxi11::kProcDeviceUnlock, encode_link(link_id_),
                                         Deadline::after(kLockAnswerMargin), error);
  if (status != VI_SUCCESS) return status;
  // The device holds no lock of ours: what unlocking wants is so already.
  if (error == vxi11::kErrNoLockHeld) return VI_SUCCESS;
  return status_of_device_error(error);
}

ViStatus Vxi11Link::read_status_byte(const IoSettings& io, uint8_t& status_byte) {
  status_byte = 0;
  std::vector<uint8_t> record;
  RpcReply reply;
  const CallStatus status = client_->call(vxi11::kProcDeviceReadStb,
                                          encode_device_generic(link_id_, 0, 0, io.timeout_ms),
                                          reply_deadline(io.timeout_ms), record, reply);
  if (status != CallStatus::kOk) return status_of_call(status);
  ReadStbResult result;
  if (decode_device_read_stb(reply.results, reply.results_size, result) != DecodeStatus::kOk) {
    return VI_ERROR_IO;
  }
  if (result.error != vxi11::kErrNone) return status_of_device_error(result.error);
  status_byte = result.status_byte;
  return VI_SUCCESS;
}

ViStatus Vxi11Link::call_for_status(uint32_t procedure, const std::vector<uint8_t>& args,
                                    const Deadline& deadline) {
  if (!client_ || !client_->usable()) return VI_ERROR_CONN_LOST;
  int32_t error = 0;
  const ViStatus status = call_for_error(procedure, args, deadline, error);
  if (status != VI_SUCCESS) return status;
  // A device without an interrupt channel says so.
  if (error == vxi11::kErrOperationNotSupported) return VI_ERROR_NSUP_OPER;
  return status_of_device_error(error);
}

ViStatus Vxi11Link::enable_service_requests(ServiceRequestListener& listener,
                                            const IoSettings& io) {
  if (!client_ || !client_->usable()) return VI_ERROR_CONN_LOST;
  uint32_t host = 0;
  if (!ipv4_host_of(local_, host)) return VI_ERROR_NSUP_OPER;
  const Deadline deadline = reply_deadline(io.timeout_ms);
  if (!interrupt_server_) {
    // Listening before the device is told where: it may connect at once.
    const ViStatus started =
        InterruptServer::start(local_, instrument_, srq_handle_, relay_, interrupt_server_);
    if (started != VI_SUCCESS) return started;
  }
  if (!interrupt_channel_) {
    vxi11::CreateIntrChanArgs channel;
    channel.host_address = host;
    channel.host_port = interrupt_server_->port();
    channel.program = vxi11::kInterruptProgram;
    channel.version = vxi11::kVersion;
    channel.family = vxi11::kAddrTcp;
    const ViStatus created = call_for_status(vxi11::kProcCreateIntrChan,
                                            vxi11::encode_create_intr_chan(channel), deadline);
    if (created != VI_SUCCESS) {
      // Nobody will call: no server waits for it.
      interrupt_server_.reset();
      return created;
    }
    interrupt_channel_ = true;
  }
  // Attached before the device is told: a request that follows at once
  // finds the listener there.
  relay_.attach(listener);
  const ViStatus enabled = call_for_status(
      vxi11::kProcDeviceEnableSrq, vxi11::encode_device_enable_srq(link_id_, true, srq_handle_),
      deadline);
  if (enabled != VI_SUCCESS) {
    relay_.detach();
    return enabled;
  }
  srq_enabled_ = true;
  return VI_SUCCESS;
}

ViStatus Vxi11Link::disable_service_requests(const IoSettings& io) {
  relay_.detach();
  if (!srq_enabled_) return VI_SUCCESS;
  srq_enabled_ = false;
  return call_for_status(vxi11::kProcDeviceEnableSrq,
                        vxi11::encode_device_enable_srq(link_id_, false, srq_handle_),
                        reply_deadline(io.timeout_ms));
}

ViStatus Vxi11Link::close() {
  relay_.detach();
  if (client_ && client_->usable()) {
    const Deadline deadline = Deadline::after(kCloseDeadline);
    std::vector<uint8_t> record;
    RpcReply reply;
    // The device would destroy the channel with the connection; asked
    // first, it knows not to call back meanwhile.
    if (interrupt_channel_) {
      client_->call(vxi11::kProcDestroyIntrChan, {}, deadline, record, reply);
    }
    if (client_ && client_->usable()) {
      client_->call(vxi11::kProcDestroyLink, encode_link(link_id_), deadline, record, reply);
    }
  }
  client_.reset();
  interrupt_server_.reset();
  interrupt_channel_ = false;
  srq_enabled_ = false;
  return VI_SUCCESS;
}

}  // namespace visa
