// libFuzzer target: the VXI-11 interrupt server's reading of one
// connection (visa::InterruptCallReader: the record assembler and
// vxi11::decode_device_intr_srq_call), as an instrument, or anyone who can
// reach the port, could send it. The input is what arrives, read by read:
// segments separated by 0x1E, each the bytes of one read. Oracles: what it
// holds between reads stays within one record a device may send; a stream
// it gave up on stays given up; and how the bytes were cut into reads
// changes nothing: fed all at once they end the same, with the same
// service requests counted (up to where the stream was given up).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.h"
#include "proto/oncrpc.h"
#include "proto/vxi11.h"
#include "visa/links/vxi11/interrupt_server.h"

namespace {

// The handle the seeds carry (make_interrupt_seeds.py).
constexpr char kHandle[] = "morvelt-srq-seed";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string_view> reads =
      fuzz::Split(fuzz::AsText(data, size), fuzz::kSegmentSeparator);
  visa::InterruptCallReader reader(kHandle);
  uint32_t requests = 0;
  bool open = true;
  std::string whole;
  for (std::string_view read : reads) {
    whole.append(read);
    if (!open) continue;
    open = reader.take(reinterpret_cast<const uint8_t*>(read.data()), read.size(), requests);
    if (open) {
      fuzz::Require(reader.buffered() <= vxi11::kMaxInterruptRecord + oncrpc::kFragmentHeaderSize,
                    "holds at most one record a device may send");
    }
  }
  if (!open) {
    const std::vector<uint8_t> good = oncrpc::frame_record(
        oncrpc::encode_call(1, vxi11::kInterruptProgram, vxi11::kVersion,
                            vxi11::kProcDeviceIntrSrq, vxi11::encode_device_intr_srq(kHandle)));
    uint32_t after = requests;
    fuzz::Require(!reader.take(good.data(), good.size(), after) && after == requests,
                  "a stream given up on stays given up");
  }

  visa::InterruptCallReader at_once(kHandle);
  uint32_t requests_at_once = 0;
  const bool open_at_once =
      at_once.take(reinterpret_cast<const uint8_t*>(whole.data()), whole.size(), requests_at_once);
  fuzz::Require(open_at_once == open, "cutting the stream into reads changes whether it is followed");
  fuzz::Require(requests_at_once == requests, "cutting the stream into reads changes the count");
  return 0;
}
