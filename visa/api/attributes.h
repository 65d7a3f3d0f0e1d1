// The attributes of our objects: one table (attributes.cpp) declares each
// attribute once, with its VISA type, the classes that have it, whether it
// may be set, where its value lives and which values it takes; viGetAttribute
// and viSetAttribute read that table here and nowhere else.
#ifndef MORVELT_VISA_ATTRIBUTES_H
#define MORVELT_VISA_ATTRIBUTES_H

#include <array>
#include <atomic>
#include <cstdint>

#include "visa/include/visa.h"
#include "visa/links/link.h"

namespace visa {

struct Object;

// The classes of object an attribute belongs to, as bits.
enum AttributeClass : unsigned {
  kResourceManagerClass = 1u << 0,
  kVxi11Class = 1u << 1,   // TCPIP INSTR over VXI-11
  kHislipClass = 1u << 2,  // TCPIP INSTR over HiSLIP
  kUsbtmcClass = 1u << 3,  // USB INSTR
  kSocketClass = 1u << 4,  // TCPIP SOCKET
  // Event objects, by event type.
  kServiceRequestEventClass = 1u << 5,
  kIoCompletionEventClass = 1u << 6,
  kExceptionEventClass = 1u << 7,
  kSerialClass = 1u << 8,  // ASRL INSTR
};

// Where a settable attribute's value is kept in an object.
enum class AttributeSlot : uint8_t {
  kTimeout,
  kTermChar,
  kTermCharEnabled,
  kSendEnd,
  kSuppressEnd,
  kIoProtocol,
  kReadBufferMode,
  kWriteBufferMode,
  kReadBufferSize,
  kWriteBufferSize,
  kFileAppend,
  kDmaAllowed,
  kTcpNodelay,
  kTcpKeepalive,
  kUserData,
  kMaxQueueLength,
  kUsbMaxInterruptSize,
  kCount,
  kNone = kCount,  // a value computed when read
  kLink,           // kept by the link (Link::get_line_attribute)
};

// An object's attribute values, each atomic: a value set while another
// thread's I/O runs applies from the next call.
class AttributeValues {
 public:
  uint64_t get(AttributeSlot slot) const { return values_[index(slot)].load(); }
  void set(AttributeSlot slot, uint64_t value) { values_[index(slot)].store(value); }

 private:
  static size_t index(AttributeSlot slot) { return static_cast<size_t>(slot); }
  std::array<std::atomic<uint64_t>, static_cast<size_t>(AttributeSlot::kCount)> values_{};
};

// Gives a new object of class (one AttributeClass bit) the initial value of
// every attribute it keeps; facts are its link's (none for a manager).
void initialize_attributes(unsigned object_class, const LinkFacts& facts, AttributeValues& values);

// viGetAttribute: the value written to out as the attribute's type (a
// string into VI_FIND_BUFLEN bytes). VI_ERROR_NSUP_ATTR for an attribute
// the object's class does not have.
ViStatus get_attribute(const Object& object, ViAttr attribute, void* out);
// viSetAttribute: VI_ERROR_NSUP_ATTR as above, VI_ERROR_ATTR_READONLY,
// VI_ERROR_NSUP_ATTR_STATE for a value out of the attribute's range.
ViStatus set_attribute(Object& object, ViAttr attribute, ViAttrState value);

// The I/O attributes of an instrument session as one call sees them.
IoSettings io_settings(const AttributeValues& values);

}  // namespace visa

#endif
