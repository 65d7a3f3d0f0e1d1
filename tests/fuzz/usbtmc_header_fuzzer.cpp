// libFuzzer target: the USBTMC Bulk header and GET_CAPABILITIES decoders on
// arbitrary bytes, as a device could send them. Oracle: a header that
// decodes encodes back to the same significant bytes, and never has bTag 0.
#include <cstdint>

#include "fuzz_input.h"
#include "proto/usbtmc.h"

namespace {

// Header bytes that carry fields (3, 10 and 11 are reserved).
constexpr size_t kFieldBytes[] = {0, 1, 2, 4, 5, 6, 7, 8, 9};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  usbtmc::BulkHeader header;
  if (usbtmc::decode_header(data, size, header) == usbtmc::HeaderCheck::kOk) {
    fuzz::Require(header.tag != 0, "header: a decoded bTag is never 0");
    uint8_t again[usbtmc::kHeaderSize];
    usbtmc::encode_header(header, again);
    for (size_t at : kFieldBytes) {
      fuzz::Require(again[at] == data[at], "header: encodes back to the field bytes it came from");
    }
  }
  // A capabilities answer of any length is read within its bytes.
  usbtmc::Capabilities capabilities;
  usbtmc::decode_capabilities(data, size, capabilities);
  return 0;
}
