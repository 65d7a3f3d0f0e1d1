// libFuzzer target: a caller's resource name, as viParseRsrcEx and viOpen
// take it apart (the parser of visa/links/resource_name and the canonical
// name of visa/api/resource_info). Input: the name's bytes (a NUL ends it,
// as it ends a C string). Oracles: a name that parses has a canonical name
// that parses again to itself, with the same interface, board and class,
// and the same lock key; viParseRsrcEx writes nothing past a caller's
// 256-byte buffers, and never writes an output for a name it refuses.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_input.h"
#include "visa/api/library.h"
#include "visa/api/resource_info.h"

namespace {

constexpr uint8_t kUntouched = 0xA5;
constexpr size_t kGuard = 16;

// Links are never opened here.
ViStatus no_link(const visa::ResourceName&, const visa::LinkOptions&,
                 std::unique_ptr<visa::Link>&) {
  return VI_ERROR_RSRC_NFOUND;
}

bool untouched(const char* bytes, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    if (static_cast<uint8_t>(bytes[i]) != kUntouched) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string name(reinterpret_cast<const char*>(data),
                         strnlen(reinterpret_cast<const char*>(data), size));
  visa::ResourceInfo info;
  const ViStatus status = visa::describe_resource(name.c_str(), info);
  fuzz::Require(status == VI_SUCCESS || status == VI_ERROR_INV_RSRC_NAME,
                "describe: success or an invalid name, nothing else");
  if (status == VI_SUCCESS) {
    visa::ResourceInfo again;
    fuzz::Require(visa::describe_resource(info.canonical_name.c_str(), again) == VI_SUCCESS,
                  "canonical: the canonical name is a resource name");
    fuzz::Require(again.canonical_name == info.canonical_name, "canonical: stays as it is");
    fuzz::Require(again.interface_type == info.interface_type &&
                      again.interface_number == info.interface_number &&
                      again.resource_class == info.resource_class && again.served == info.served,
                  "canonical: names the same interface, board and class");
    fuzz::Require(again.lock_key == info.lock_key, "canonical: the same lock key");
  }

  static visa::Library library(no_link);
  static ViSession rm = [] {
    ViSession session = VI_NULL;
    library.open_default_rm(&session);
    return session;
  }();
  char outputs[3][VI_FIND_BUFLEN + kGuard];
  std::memset(outputs, kUntouched, sizeof outputs);
  ViUInt16 type = 0xA5A5;
  const ViStatus parsed =
      library.parse_resource(rm, name.c_str(), &type, nullptr, outputs[0], outputs[1], outputs[2]);
  fuzz::Require(parsed == status, "viParseRsrcEx: the status describe gives");
  for (const auto& output : outputs) {
    fuzz::Require(untouched(output, VI_FIND_BUFLEN, sizeof output),
                  "viParseRsrcEx: nothing past a 256-byte buffer");
    if (parsed != VI_SUCCESS) {
      fuzz::Require(untouched(output, 0, VI_FIND_BUFLEN),
                    "viParseRsrcEx: no output for a refused name");
    } else {
      fuzz::Require(std::memchr(output, '\0', VI_FIND_BUFLEN) != nullptr,
                    "viParseRsrcEx: every output is terminated within its buffer");
    }
  }
  if (parsed != VI_SUCCESS)
    fuzz::Require(type == 0xA5A5, "viParseRsrcEx: no type for a refused name");
  return 0;
}
