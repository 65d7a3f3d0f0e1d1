// libFuzzer target: viSetAttribute and viGetAttribute with any attribute
// and value, on a resource manager and on a session of each class (fake
// links, so no transport is reached). Input: segments separated by 0x1E,
// each one byte of object (modulo the five), four bytes of attribute id
// (little-endian) and eight of value; shorter segments are padded with
// zeros. Oracles: only the standard's statuses; an attribute set works on
// exactly the objects it can be read from; a refused set changes nothing;
// a value set reads back as set (in the attribute's width); a read writes
// the same number of bytes every time, never more than 256.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fake_link.h"
#include "fuzz_input.h"
#include "visa/api/library.h"

namespace {

constexpr size_t kObjectAt = 0;
constexpr size_t kAttributeAt = 1;
constexpr size_t kValueAt = 5;
constexpr size_t kSegmentSize = 13;
constexpr size_t kReadRoom = VI_FIND_BUFLEN + 64;

struct Read {
  ViStatus status;
  size_t width;  // bytes written
  uint8_t bytes[kReadRoom];
};

// Reads twice, into buffers filled with different bytes: a byte that ends
// the same in both was written.
Read read_attribute(visa::Library& library, ViObject object, ViAttr attribute) {
  Read read{};
  uint8_t first[kReadRoom];
  uint8_t second[kReadRoom];
  std::memset(first, 0x00, sizeof first);
  std::memset(second, 0xFF, sizeof second);
  read.status = library.get_attribute(object, attribute, first);
  const ViStatus again = library.get_attribute(object, attribute, second);
  fuzz::Require(again == read.status, "get: the same status twice");
  size_t width = 0;
  while (width < kReadRoom && first[width] == second[width]) ++width;
  for (size_t i = width; i < kReadRoom; ++i) {
    fuzz::Require(first[i] == 0x00 && second[i] == 0xFF,
                  "get: written bytes are one run from the start");
  }
  read.width = width;
  std::memcpy(read.bytes, first, sizeof first);
  return read;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto device = std::make_shared<visa_test::FakeDevice>();
  visa::Library library(visa_test::FakeOpener(device));
  std::vector<ViObject> objects(1, VI_NULL);
  library.open_default_rm(&objects[0]);
  for (const char* name :
       {"TCPIP::192.0.2.7::INSTR", "TCPIP::192.0.2.7::hislip0::INSTR",
        "USB::0x1D50::0x6A01::MV0001::INSTR", "TCPIP::192.0.2.7::5025::SOCKET"}) {
    ViSession vi = VI_NULL;
    fuzz::Require(library.open(objects[0], name, VI_NO_LOCK, 0, &vi) == VI_SUCCESS, "setup: opens");
    objects.push_back(vi);
  }

  for (std::string_view segment : fuzz::Split(fuzz::AsText(data, size), fuzz::kSegmentSeparator)) {
    uint8_t bytes[kSegmentSize] = {};
    std::memcpy(bytes, segment.data(), std::min(segment.size(), kSegmentSize));
    const ViObject object = objects[bytes[kObjectAt] % objects.size()];
    ViAttr attribute = 0;
    for (size_t i = 0; i < 4; ++i)
      attribute |= static_cast<ViAttr>(bytes[kAttributeAt + i]) << (8 * i);
    uint64_t value = 0;
    for (size_t i = 0; i < 8; ++i) value |= static_cast<uint64_t>(bytes[kValueAt + i]) << (8 * i);
    const ViAttrState state = static_cast<ViAttrState>(value);

    const Read before = read_attribute(library, object, attribute);
    fuzz::Require(before.status == VI_SUCCESS || before.status == VI_ERROR_NSUP_ATTR,
                  "get: success or unsupported");
    fuzz::Require(before.width <= VI_FIND_BUFLEN, "get: at most 256 bytes");
    if (before.status != VI_SUCCESS)
      fuzz::Require(before.width == 0, "get: nothing written when unsupported");

    const ViStatus set = library.set_attribute(object, attribute, state);
    fuzz::Require(set == VI_SUCCESS || set == VI_ERROR_NSUP_ATTR || set == VI_ERROR_ATTR_READONLY ||
                      set == VI_ERROR_NSUP_ATTR_STATE,
                  "set: one of the standard's statuses");
    fuzz::Require((set == VI_ERROR_NSUP_ATTR) == (before.status == VI_ERROR_NSUP_ATTR),
                  "set: supported exactly where get is");

    const Read after = read_attribute(library, object, attribute);
    fuzz::Require(after.status == before.status && after.width == before.width,
                  "get: the same width every time");
    if (set == VI_SUCCESS) {
      fuzz::Require(after.width <= sizeof value, "set: only numbers are set");
      fuzz::Require(std::memcmp(after.bytes, &value, after.width) == 0, "set: reads back as set");
    } else if (before.status == VI_SUCCESS) {
      fuzz::Require(std::memcmp(after.bytes, before.bytes, before.width) == 0,
                    "set: a refused value changes nothing");
    }
  }
  return 0;
}
