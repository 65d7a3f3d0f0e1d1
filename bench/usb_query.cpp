// Per-query time of our USBTMC link: opens the resource given, asks *IDN?
// N times (write, then read the whole reply) and prints the median time of
// one query in microseconds. bench/usb runs it on the emulated bus.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "visa/link.h"
#include "visa/resource_name.h"

namespace {
constexpr uint32_t kReplyRoom = 4096;
constexpr int kExitFailure = 1;
}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: usb_query RESOURCE RUNS\n");
    return kExitFailure;
  }
  const int runs = std::atoi(argv[2]);
  visa::ResourceName name;
  std::unique_ptr<visa::Link> link;
  if (runs < 1 || visa::parse_resource_name(argv[1], name) != visa::ParseResult::kOk ||
      visa::open_link(name, visa::LinkOptions(), link) != VI_SUCCESS) {
    std::fprintf(stderr, "usb_query: cannot open %s\n", argv[1]);
    return kExitFailure;
  }
  const visa::IoSettings io;
  static const uint8_t kQuery[] = {'*', 'I', 'D', 'N', '?', '\n'};
  std::vector<uint8_t> reply(kReplyRoom);
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    uint32_t done = 0;
    if (link->write(kQuery, sizeof kQuery, io, done) != VI_SUCCESS ||
        link->read(reply.data(), kReplyRoom, io, done) != VI_SUCCESS) {
      std::fprintf(stderr, "usb_query: query %d failed\n", i);
      return kExitFailure;
    }
    times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  link->close();
  std::sort(times.begin(), times.end());
  std::printf("%.1f\n", times[times.size() / 2]);
  return 0;
}
