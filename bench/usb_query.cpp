// Per-query time of our USBTMC link: opens the resource given, asks *IDN?
// N times (write, then read the whole reply) and prints the median time of
// one query in microseconds. bench/usb runs it on the emulated bus.
//
// With --ioctl-floor NODE it instead times N bare usbdevfs ioctls on the
// device node (a reap with nothing submitted, answered "try again"): on the
// emulated bus each is one round trip to the device process, the cheapest
// step of any transfer, so it shows the floor every client pays per ioctl.
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "visa/io/message_io.h"
#include "visa/links/link.h"
#include "visa/links/transports.h"
#include "visa/links/resource_name.h"

namespace {
constexpr uint32_t kReplyRoom = 4096;
constexpr int kExitFailure = 1;
double median(std::vector<double>& times) {
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

int ioctl_floor(const char* node, int runs) {
  const int fd = ::open(node, O_RDWR | O_CLOEXEC);
  if (fd < 0 || runs < 1) {
    std::fprintf(stderr, "usb_query: cannot open %s\n", node);
    return kExitFailure;
  }
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    void* urb = nullptr;
    const auto start = std::chrono::steady_clock::now();
    const int result = ::ioctl(fd, USBDEVFS_REAPURBNDELAY, &urb);
    times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (result == 0) {
      std::fprintf(stderr, "usb_query: a reap found an URB on an idle device\n");
      ::close(fd);
      return kExitFailure;
    }
  }
  ::close(fd);
  std::printf("%.1f\n", median(times));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--ioctl-floor") == 0) {
    return ioctl_floor(argv[2], std::atoi(argv[3]));
  }
  if (argc != 3) {
    std::fprintf(stderr, "usage: usb_query RESOURCE RUNS | usb_query --ioctl-floor NODE RUNS\n");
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
  visa::io::MessageIo rules(*link);
  static const uint8_t kQuery[] = {'*', 'I', 'D', 'N', '?', '\n'};
  std::vector<uint8_t> reply(kReplyRoom);
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    uint32_t done = 0;
    if (rules.write(kQuery, sizeof kQuery, io, done) != VI_SUCCESS ||
        rules.read(reply.data(), kReplyRoom, io, done) != VI_SUCCESS) {
      std::fprintf(stderr, "usb_query: query %d failed\n", i);
      return kExitFailure;
    }
    times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  link->close();
  std::printf("%.1f\n", median(times));
  return 0;
}
