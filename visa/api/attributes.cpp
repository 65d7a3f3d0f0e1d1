#include "visa/api/attributes.h"

#include <cstring>
#include <string>

#include "visa/api/session.h"

namespace visa {

namespace {

enum class Type : uint8_t {
  kUInt8,
  kUInt16,
  kInt16,
  kUInt32,
  kInt32,
  kAddress,
  kUInt64,
  kBoolean,
  kSession,
  kString
};

constexpr unsigned kInstrumentClasses = kVxi11Class | kHislipClass | kUsbtmcClass;
constexpr unsigned kSessionClasses = kInstrumentClasses | kSocketClass | kSerialClass;
constexpr unsigned kEveryClass = kSessionClasses | kResourceManagerClass;
constexpr unsigned kTcpipInstrumentClasses = kVxi11Class | kHislipClass;
constexpr unsigned kTcpipClasses = kTcpipInstrumentClasses | kSocketClass;
constexpr unsigned kEventClasses =
    kServiceRequestEventClass | kIoCompletionEventClass | kExceptionEventClass;

// What the library says of itself.
constexpr const char* kManufacturerName = "morvelt";
// We hold no VXI manufacturer id; 0 is the value that says so.
constexpr ViUInt16 kManufacturerId = 0;
// VISA's version format: major << 20 | minor << 8 | sub-minor.
constexpr ViVersion kImplementationVersion = static_cast<ViVersion>(MORVELT_VERSION_MAJOR) << 20 |
                                             static_cast<ViVersion>(MORVELT_VERSION_MINOR) << 8;
constexpr uint64_t kDefaultMaxQueueLength = 50;

struct Value {
  uint64_t number = 0;
  std::string text;
};

// An attribute as the standard declares it for our classes.
struct AttributeSpec {
  ViAttr id;
  Type type;
  unsigned classes;
  bool writable;
  // Where the value lives; kNone: read computes it.
  AttributeSlot slot;
  uint64_t initial;
  // Beyond fitting the type: whether a value may be set (null: any).
  bool (*accepts)(const Object& object, uint64_t value);
  // A computed value; null for a slot's.
  Value (*read)(const Object& object);
  // A slot's initial value that depends on the link (null: initial).
  uint64_t (*initial_from)(const LinkFacts& facts);
};

const Session& session_of(const Object& object) { return static_cast<const Session&>(object); }
Value number(uint64_t value) { return Value{value, std::string()}; }
Value text(std::string value) { return Value{0, std::move(value)}; }

bool fits(Type type, uint64_t value) {
  switch (type) {
    case Type::kUInt8:
      return value <= 0xFF;
    case Type::kUInt16:
      return value <= 0xFFFF;
    case Type::kInt16:
      return value <= 0x7FFF;
    case Type::kUInt32:
    case Type::kSession:
      return value <= 0xFFFFFFFFu;
    case Type::kInt32:
    case Type::kAddress:
      return false;  // read-only here
    case Type::kBoolean:
      return value == VI_TRUE || value == VI_FALSE;
    case Type::kUInt64:
      return true;
    case Type::kString:
      return false;
  }
  return false;
}

void write_value(Type type, const Value& value, void* out) {
  const auto put = [out](auto typed) { std::memcpy(out, &typed, sizeof typed); };
  switch (type) {
    case Type::kUInt8:
      put(static_cast<ViUInt8>(value.number));
      return;
    case Type::kUInt16:
    case Type::kBoolean:
      put(static_cast<ViUInt16>(value.number));
      return;
    case Type::kInt16:
      put(static_cast<ViInt16>(value.number));
      return;
    case Type::kUInt32:
      put(static_cast<ViUInt32>(value.number));
      return;
    case Type::kInt32:
      put(static_cast<ViInt32>(static_cast<uint32_t>(value.number)));
      return;
    case Type::kAddress:
      put(reinterpret_cast<ViBuf>(static_cast<uintptr_t>(value.number)));
      return;
    case Type::kSession:
      put(static_cast<ViSession>(value.number));
      return;
    case Type::kUInt64:
      put(static_cast<ViUInt64>(value.number));
      return;
    case Type::kString:
      copy_visa_string(value.text, static_cast<ViChar*>(out));
      return;
  }
}

// Readers of what a session knows.
Value implementation_version(const Object&) { return number(kImplementationVersion); }
Value specification_version(const Object&) { return number(VI_SPEC_VERSION); }
Value manufacturer_name(const Object&) { return text(kManufacturerName); }
Value manufacturer_id(const Object&) { return number(kManufacturerId); }
Value lock_state(const Object& object) {
  if (object.kind != ObjectKind::kSession) return number(VI_NO_LOCK);
  const Session& session = session_of(object);
  return number(session.registry.state(session.resource.lock_key));
}
Value resource_name(const Object& object) {
  return text(session_of(object).resource.canonical_name);
}
Value resource_class(const Object& object) {
  return text(session_of(object).resource.resource_class);
}
Value resource_manager(const Object& object) { return number(object.owner); }
Value interface_type(const Object& object) {
  return number(session_of(object).resource.interface_type);
}
Value interface_number(const Object& object) {
  return number(session_of(object).resource.interface_number);
}
Value interface_name(const Object& object) {
  const char* transport = "";
  switch (object.attribute_class) {
    case kVxi11Class:
      transport = " (VXI-11)";
      break;
    case kHislipClass:
      transport = " (HiSLIP)";
      break;
    case kSocketClass:
      transport = " (raw TCP)";
      break;
    case kUsbtmcClass:
      transport = " (USBTMC)";
      break;
    case kSerialClass:
      transport = " (serial)";
      break;
  }
  const ResourceInfo& resource = session_of(object).resource;
  const std::string prefix = resource.canonical_name.substr(0, resource.canonical_name.find("::"));
  return text(prefix + transport);
}
Value tcpip_address(const Object& object) {
  const Session& session = session_of(object);
  const std::string connected = session.current_facts().tcpip_address;
  if (!connected.empty()) return text(connected);
  const ResourceName& name = session.resource.name;
  return text(name.host_is_literal ? name.host : std::string());
}
Value tcpip_host_name(const Object& object) {
  const ResourceName& name = session_of(object).resource.name;
  return text(name.host_is_literal ? std::string() : name.host);
}
Value tcpip_port(const Object& object) { return number(session_of(object).resource.name.port); }
Value tcpip_device_name(const Object& object) {
  return text(session_of(object).resource.name.device);
}
Value is_hislip(const Object& object) {
  return number(object.attribute_class == kHislipClass ? VI_TRUE : VI_FALSE);
}
Value hislip_version(const Object& object) {
  return number(session_of(object).current_facts().hislip.version);
}
Value hislip_overlapped(const Object& object) {
  return number(session_of(object).current_facts().hislip.overlapped ? VI_TRUE : VI_FALSE);
}
Value hislip_max_message_kb(const Object& object) {
  return number(session_of(object).current_facts().hislip.max_message_kb);
}
Value usb_serial(const Object& object) {
  return text(session_of(object).current_facts().usb.serial);
}
Value usb_interface(const Object& object) {
  return number(static_cast<uint64_t>(session_of(object).current_facts().usb.interface_number));
}
Value usb_vendor(const Object& object) {
  return number(session_of(object).current_facts().usb.vendor_id);
}
Value usb_product(const Object& object) {
  return number(session_of(object).current_facts().usb.product_id);
}
Value usb_manufacturer(const Object& object) {
  return text(session_of(object).current_facts().usb.manufacturer);
}
Value usb_model(const Object& object) { return text(session_of(object).current_facts().usb.model); }
Value usb_protocol(const Object& object) {
  return number(static_cast<uint64_t>(session_of(object).current_facts().usb.protocol));
}
Value usb_488_compliant(const Object& object) {
  return number(session_of(object).current_facts().usb.is_488_compliant ? VI_TRUE : VI_FALSE);
}

// Readers of an event object.
const EventData& event_of(const Object& object) { return static_cast<const Event&>(object).data; }
Value event_type(const Object& object) { return number(event_of(object).type); }
Value event_status(const Object& object) {
  return number(static_cast<uint32_t>(event_of(object).status));
}
Value event_job_id(const Object& object) { return number(event_of(object).job_id); }
Value event_buffer(const Object& object) {
  return number(reinterpret_cast<uintptr_t>(event_of(object).buffer));
}
Value event_ret_count(const Object& object) { return number(event_of(object).ret_count); }
Value event_operation_name(const Object& object) { return text(event_of(object).operation_name); }

uint64_t usb_max_interrupt_size(const LinkFacts& facts) { return facts.usb.max_interrupt_size; }

// Value ranges beyond the type's.
bool at_least_one(const Object&, uint64_t value) { return value >= 1; }
bool io_protocol_of_class(const Object& object, uint64_t value) {
  // TCPIP and ASRL have the 488.2 strings protocol (status by *STB?), USB
  // the vendor-specific USBTMC one.
  if (value == VI_PROT_NORMAL) return true;
  if (object.attribute_class == kUsbtmcClass) return value == VI_PROT_USBTMC_VENDOR;
  return value == VI_PROT_4882_STRS;
}
bool read_buffer_mode(const Object&, uint64_t value) {
  return value == VI_FLUSH_ON_ACCESS || value == VI_FLUSH_DISABLE;
}
bool write_buffer_mode(const Object&, uint64_t value) {
  return value == VI_FLUSH_ON_ACCESS || value == VI_FLUSH_WHEN_FULL;
}
// HiSLIP: the link keeps its mode and message size; a value other than the
// present one is not offered.
bool present_overlap(const Object& object, uint64_t value) {
  return value == hislip_overlapped(object).number;
}
bool present_max_message_kb(const Object& object, uint64_t value) {
  return value == hislip_max_message_kb(object).number;
}

using S = AttributeSlot;
constexpr bool kReadOnly = false;
constexpr bool kReadWrite = true;

// Every attribute of our classes, once.
const AttributeSpec kAttributes[] = {
    // Generic: every object, the resource manager included.
    {VI_ATTR_RSRC_IMPL_VERSION, Type::kUInt32, kEveryClass, kReadOnly, S::kNone, 0, nullptr,
     implementation_version, nullptr},
    {VI_ATTR_RSRC_SPEC_VERSION, Type::kUInt32, kEveryClass, kReadOnly, S::kNone, 0, nullptr,
     specification_version, nullptr},
    {VI_ATTR_RSRC_MANF_NAME, Type::kString, kEveryClass, kReadOnly, S::kNone, 0, nullptr,
     manufacturer_name, nullptr},
    {VI_ATTR_RSRC_MANF_ID, Type::kUInt16, kEveryClass, kReadOnly, S::kNone, 0, nullptr,
     manufacturer_id, nullptr},
    {VI_ATTR_RSRC_LOCK_STATE, Type::kUInt32, kEveryClass, kReadOnly, S::kNone, 0, nullptr,
     lock_state, nullptr},
    {VI_ATTR_USER_DATA_32, Type::kUInt32, kEveryClass, kReadWrite, S::kUserData, 0, nullptr,
     nullptr, nullptr},
    {VI_ATTR_USER_DATA_64, Type::kUInt64, kEveryClass, kReadWrite, S::kUserData, 0, nullptr,
     nullptr, nullptr},
    {VI_ATTR_MAX_QUEUE_LENGTH, Type::kUInt32, kEveryClass, kReadWrite, S::kMaxQueueLength,
     kDefaultMaxQueueLength, at_least_one, nullptr, nullptr},
    {VI_ATTR_TMO_VALUE, Type::kUInt32, kEveryClass, kReadWrite, S::kTimeout, kDefaultTimeoutMs,
     nullptr, nullptr, nullptr},

    // Every instrument and socket session.
    {VI_ATTR_RSRC_NAME, Type::kString, kSessionClasses, kReadOnly, S::kNone, 0, nullptr,
     resource_name, nullptr},
    {VI_ATTR_RSRC_CLASS, Type::kString, kSessionClasses, kReadOnly, S::kNone, 0, nullptr,
     resource_class, nullptr},
    {VI_ATTR_RM_SESSION, Type::kSession, kSessionClasses, kReadOnly, S::kNone, 0, nullptr,
     resource_manager, nullptr},
    {VI_ATTR_INTF_TYPE, Type::kUInt16, kSessionClasses, kReadOnly, S::kNone, 0, nullptr,
     interface_type, nullptr},
    {VI_ATTR_INTF_NUM, Type::kUInt16, kSessionClasses, kReadOnly, S::kNone, 0, nullptr,
     interface_number, nullptr},
    {VI_ATTR_INTF_INST_NAME, Type::kString, kSessionClasses, kReadOnly, S::kNone, 0, nullptr,
     interface_name, nullptr},
    {VI_ATTR_TERMCHAR, Type::kUInt8, kSessionClasses, kReadWrite, S::kTermChar, kDefaultTermChar,
     nullptr, nullptr, nullptr},
    {VI_ATTR_TERMCHAR_EN, Type::kBoolean, kSessionClasses, kReadWrite, S::kTermCharEnabled,
     VI_FALSE, nullptr, nullptr, nullptr},
    {VI_ATTR_SEND_END_EN, Type::kBoolean, kSessionClasses, kReadWrite, S::kSendEnd, VI_TRUE,
     nullptr, nullptr, nullptr},
    {VI_ATTR_SUPPRESS_END_EN, Type::kBoolean, kSessionClasses, kReadWrite, S::kSuppressEnd,
     VI_FALSE, nullptr, nullptr, nullptr},
    {VI_ATTR_IO_PROT, Type::kUInt16, kSessionClasses, kReadWrite, S::kIoProtocol, VI_PROT_NORMAL,
     io_protocol_of_class, nullptr, nullptr},
    {VI_ATTR_RD_BUF_OPER_MODE, Type::kUInt16, kSessionClasses, kReadWrite, S::kReadBufferMode,
     VI_FLUSH_DISABLE, read_buffer_mode, nullptr, nullptr},
    {VI_ATTR_WR_BUF_OPER_MODE, Type::kUInt16, kSessionClasses, kReadWrite, S::kWriteBufferMode,
     VI_FLUSH_WHEN_FULL, write_buffer_mode, nullptr, nullptr},
    // Set through viSetBuf.
    {VI_ATTR_RD_BUF_SIZE, Type::kUInt32, kSessionClasses, kReadOnly, S::kReadBufferSize,
     kDefaultBufferSize, nullptr, nullptr, nullptr},
    {VI_ATTR_WR_BUF_SIZE, Type::kUInt32, kSessionClasses, kReadOnly, S::kWriteBufferSize,
     kDefaultBufferSize, nullptr, nullptr, nullptr},
    {VI_ATTR_FILE_APPEND_EN, Type::kBoolean, kSessionClasses, kReadWrite, S::kFileAppend, VI_FALSE,
     nullptr, nullptr, nullptr},
    // A hint for transfers by DMA, which no transport here has: kept and
    // read back, with no effect.
    {VI_ATTR_DMA_ALLOW_EN, Type::kBoolean, kSessionClasses, kReadWrite, S::kDmaAllowed, VI_FALSE,
     nullptr, nullptr, nullptr},

    // TCPIP INSTR and SOCKET.
    {VI_ATTR_TCPIP_ADDR, Type::kString, kTcpipClasses, kReadOnly, S::kNone, 0, nullptr,
     tcpip_address, nullptr},
    {VI_ATTR_TCPIP_HOSTNAME, Type::kString, kTcpipClasses, kReadOnly, S::kNone, 0, nullptr,
     tcpip_host_name, nullptr},
    {VI_ATTR_TCPIP_DEVICE_NAME, Type::kString, kTcpipInstrumentClasses, kReadOnly, S::kNone, 0,
     nullptr, tcpip_device_name, nullptr},
    {VI_ATTR_TCPIP_IS_HISLIP, Type::kBoolean, kTcpipInstrumentClasses, kReadOnly, S::kNone, 0,
     nullptr, is_hislip, nullptr},
    {VI_ATTR_TCPIP_HISLIP_VERSION, Type::kUInt32, kHislipClass, kReadOnly, S::kNone, 0, nullptr,
     hislip_version, nullptr},
    {VI_ATTR_TCPIP_HISLIP_OVERLAP_EN, Type::kBoolean, kHislipClass, kReadWrite, S::kNone, 0,
     present_overlap, hislip_overlapped, nullptr},
    {VI_ATTR_TCPIP_HISLIP_MAX_MESSAGE_KB, Type::kUInt32, kHislipClass, kReadWrite, S::kNone, 0,
     present_max_message_kb, hislip_max_message_kb, nullptr},
    {VI_ATTR_TCPIP_PORT, Type::kUInt16, kSocketClass, kReadOnly, S::kNone, 0, nullptr, tcpip_port,
     nullptr},
    {VI_ATTR_TCPIP_NODELAY, Type::kBoolean, kSocketClass, kReadWrite, S::kTcpNodelay, VI_TRUE,
     nullptr, nullptr, nullptr},
    {VI_ATTR_TCPIP_KEEPALIVE, Type::kBoolean, kSocketClass, kReadWrite, S::kTcpKeepalive, VI_FALSE,
     nullptr, nullptr, nullptr},

    // USB INSTR.
    {VI_ATTR_USB_SERIAL_NUM, Type::kString, kUsbtmcClass, kReadOnly, S::kNone, 0, nullptr,
     usb_serial, nullptr},
    {VI_ATTR_USB_INTFC_NUM, Type::kInt16, kUsbtmcClass, kReadOnly, S::kNone, 0, nullptr,
     usb_interface, nullptr},
    {VI_ATTR_MANF_ID, Type::kUInt16, kUsbtmcClass, kReadOnly, S::kNone, 0, nullptr, usb_vendor,
     nullptr},
    {VI_ATTR_MODEL_CODE, Type::kUInt16, kUsbtmcClass, kReadOnly, S::kNone, 0, nullptr, usb_product,
     nullptr},
    {VI_ATTR_MANF_NAME, Type::kString, kUsbtmcClass, kReadOnly, S::kNone, 0, nullptr,
     usb_manufacturer, nullptr},
    {VI_ATTR_MODEL_NAME, Type::kString, kUsbtmcClass, kReadOnly, S::kNone, 0, nullptr, usb_model,
     nullptr},
    {VI_ATTR_USB_PROTOCOL, Type::kInt16, kUsbtmcClass, kReadOnly, S::kNone, 0, nullptr,
     usb_protocol, nullptr},
    {VI_ATTR_4882_COMPLIANT, Type::kBoolean, kUsbtmcClass, kReadOnly, S::kNone, 0, nullptr,
     usb_488_compliant, nullptr},
    {VI_ATTR_USB_MAX_INTR_SIZE, Type::kUInt16, kUsbtmcClass, kReadWrite, S::kUsbMaxInterruptSize, 0,
     nullptr, nullptr, usb_max_interrupt_size},

    // Event objects. VI_ATTR_RECV_TRIG_ID belongs to trigger events, which
    // none of our classes raises.
    {VI_ATTR_EVENT_TYPE, Type::kUInt32, kEventClasses, kReadOnly, S::kNone, 0, nullptr,
     event_type, nullptr},
    {VI_ATTR_STATUS, Type::kInt32, kIoCompletionEventClass | kExceptionEventClass, kReadOnly,
     S::kNone, 0, nullptr, event_status, nullptr},
    {VI_ATTR_OPER_NAME, Type::kString, kIoCompletionEventClass | kExceptionEventClass, kReadOnly,
     S::kNone, 0, nullptr, event_operation_name, nullptr},
    {VI_ATTR_JOB_ID, Type::kUInt32, kIoCompletionEventClass, kReadOnly, S::kNone, 0, nullptr,
     event_job_id, nullptr},
    {VI_ATTR_BUFFER, Type::kAddress, kIoCompletionEventClass, kReadOnly, S::kNone, 0, nullptr,
     event_buffer, nullptr},
    {VI_ATTR_RET_COUNT_32, Type::kUInt32, kIoCompletionEventClass, kReadOnly, S::kNone, 0, nullptr,
     event_ret_count, nullptr},
    {VI_ATTR_RET_COUNT_64, Type::kUInt64, kIoCompletionEventClass, kReadOnly, S::kNone, 0, nullptr,
     event_ret_count, nullptr},
    // ASRL INSTR: the line's settings, kept by the link (which starts with
    // VISA's defaults: 9600 baud, 8 data bits, no parity, one stop bit, no
    // flow control, end-in on the termination character, end-out none,
    // breaks of 250 ms, XON 0x11 and XOFF 0x13), the modem lines and the
    // bytes waiting, read from the port.
    {VI_ATTR_ASRL_BAUD, Type::kUInt32, kSerialClass, kReadWrite, S::kLink, 0, nullptr, nullptr,
     nullptr},
    {VI_ATTR_ASRL_DATA_BITS, Type::kUInt16, kSerialClass, kReadWrite, S::kLink, 0, nullptr,
     nullptr, nullptr},
    {VI_ATTR_ASRL_PARITY, Type::kUInt16, kSerialClass, kReadWrite, S::kLink, 0, nullptr, nullptr,
     nullptr},
    {VI_ATTR_ASRL_STOP_BITS, Type::kUInt16, kSerialClass, kReadWrite, S::kLink, 0, nullptr,
     nullptr, nullptr},
    {VI_ATTR_ASRL_FLOW_CNTRL, Type::kUInt16, kSerialClass, kReadWrite, S::kLink, 0, nullptr,
     nullptr, nullptr},
    {VI_ATTR_ASRL_END_IN, Type::kUInt16, kSerialClass, kReadWrite, S::kLink, 0, nullptr, nullptr,
     nullptr},
    {VI_ATTR_ASRL_END_OUT, Type::kUInt16, kSerialClass, kReadWrite, S::kLink, 0, nullptr, nullptr,
     nullptr},
    {VI_ATTR_ASRL_BREAK_LEN, Type::kInt16, kSerialClass, kReadWrite, S::kLink, 0, nullptr, nullptr,
     nullptr},
    {VI_ATTR_ASRL_BREAK_STATE, Type::kInt16, kSerialClass, kReadWrite, S::kLink, 0, nullptr,
     nullptr, nullptr},
    {VI_ATTR_ASRL_DISCARD_NULL, Type::kBoolean, kSerialClass, kReadWrite, S::kLink, 0, nullptr,
     nullptr, nullptr},
    {VI_ATTR_ASRL_REPLACE_CHAR, Type::kUInt8, kSerialClass, kReadWrite, S::kLink, 0, nullptr,
     nullptr, nullptr},
    {VI_ATTR_ASRL_XON_CHAR, Type::kUInt8, kSerialClass, kReadWrite, S::kLink, 0, nullptr, nullptr,
     nullptr},
    {VI_ATTR_ASRL_XOFF_CHAR, Type::kUInt8, kSerialClass, kReadWrite, S::kLink, 0, nullptr, nullptr,
     nullptr},
    {VI_ATTR_ASRL_DTR_STATE, Type::kInt16, kSerialClass, kReadWrite, S::kLink, 0, nullptr, nullptr,
     nullptr},
    {VI_ATTR_ASRL_RTS_STATE, Type::kInt16, kSerialClass, kReadWrite, S::kLink, 0, nullptr, nullptr,
     nullptr},
    {VI_ATTR_ASRL_CTS_STATE, Type::kInt16, kSerialClass, kReadOnly, S::kLink, 0, nullptr, nullptr,
     nullptr},
    {VI_ATTR_ASRL_DCD_STATE, Type::kInt16, kSerialClass, kReadOnly, S::kLink, 0, nullptr, nullptr,
     nullptr},
    {VI_ATTR_ASRL_DSR_STATE, Type::kInt16, kSerialClass, kReadOnly, S::kLink, 0, nullptr, nullptr,
     nullptr},
    {VI_ATTR_ASRL_RI_STATE, Type::kInt16, kSerialClass, kReadOnly, S::kLink, 0, nullptr, nullptr,
     nullptr},
    {VI_ATTR_ASRL_AVAIL_NUM, Type::kUInt32, kSerialClass, kReadOnly, S::kLink, 0, nullptr, nullptr,
     nullptr},
};

// Runs use on the session's link, between I/O calls (a call in progress
// ends within its timeout first); VI_ERROR_CONN_LOST once it is closed.
template <typename Use>
ViStatus with_session_link(const Object& object, Use use) {
  const Session& session = session_of(object);
  std::lock_guard<std::mutex> lock(session.io);
  if (!session.link) return VI_ERROR_CONN_LOST;
  return use(*session.link);
}

const AttributeSpec* find_spec(ViAttr id, unsigned object_class) {
  for (const AttributeSpec& spec : kAttributes) {
    if (spec.id == id) return (spec.classes & object_class) != 0 ? &spec : nullptr;
  }
  return nullptr;
}

}  // namespace

void initialize_attributes(unsigned object_class, const LinkFacts& facts, AttributeValues& values) {
  for (const AttributeSpec& spec : kAttributes) {
    if (spec.slot >= AttributeSlot::kNone || (spec.classes & object_class) == 0) continue;
    values.set(spec.slot, spec.initial_from != nullptr ? spec.initial_from(facts) : spec.initial);
  }
}

ViStatus get_attribute(const Object& object, ViAttr attribute, void* out) {
  const AttributeSpec* spec = find_spec(attribute, object.attribute_class);
  if (spec == nullptr) return VI_ERROR_NSUP_ATTR;
  if (spec->slot == AttributeSlot::kLink) {
    uint64_t kept = 0;
    const ViStatus status = with_session_link(object, [&](Link& link) {
      return link.get_line_attribute(attribute, kept);
    });
    if (status < VI_SUCCESS) return status;
    write_value(spec->type, number(kept), out);
    return VI_SUCCESS;
  }
  const Value value =
      spec->read != nullptr ? spec->read(object) : number(object.values.get(spec->slot));
  write_value(spec->type, value, out);
  return VI_SUCCESS;
}

ViStatus set_attribute(Object& object, ViAttr attribute, ViAttrState value) {
  const AttributeSpec* spec = find_spec(attribute, object.attribute_class);
  if (spec == nullptr) return VI_ERROR_NSUP_ATTR;
  if (!spec->writable) return VI_ERROR_ATTR_READONLY;
  const uint64_t wide = value;
  if (!fits(spec->type, wide)) return VI_ERROR_NSUP_ATTR_STATE;
  if (spec->accepts != nullptr && !spec->accepts(object, wide)) return VI_ERROR_NSUP_ATTR_STATE;
  if (spec->slot == AttributeSlot::kLink) {
    return with_session_link(object,
                             [&](Link& link) { return link.set_line_attribute(attribute, wide); });
  }
  if (spec->slot != AttributeSlot::kNone) object.values.set(spec->slot, wide);
  return VI_SUCCESS;
}

IoSettings io_settings(const AttributeValues& values) {
  IoSettings io;
  io.timeout_ms = static_cast<uint32_t>(values.get(S::kTimeout));
  io.term_char_enabled = values.get(S::kTermCharEnabled) == VI_TRUE;
  io.term_char = static_cast<uint8_t>(values.get(S::kTermChar));
  io.send_end = values.get(S::kSendEnd) == VI_TRUE;
  io.suppress_end = values.get(S::kSuppressEnd) == VI_TRUE;
  io.io_protocol = static_cast<uint16_t>(values.get(S::kIoProtocol));
  io.read_buffer_mode = static_cast<uint16_t>(values.get(S::kReadBufferMode));
  io.write_buffer_mode = static_cast<uint16_t>(values.get(S::kWriteBufferMode));
  io.read_buffer_size = static_cast<uint32_t>(values.get(S::kReadBufferSize));
  io.write_buffer_size = static_cast<uint32_t>(values.get(S::kWriteBufferSize));
  io.file_append = values.get(S::kFileAppend) == VI_TRUE;
  io.tcp_nodelay = values.get(S::kTcpNodelay) == VI_TRUE;
  io.tcp_keepalive = values.get(S::kTcpKeepalive) == VI_TRUE;
  return io;
}

}  // namespace visa
