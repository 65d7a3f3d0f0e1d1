// A HiSLIP client connection for the simulator's process tests: whole
// messages out and in, each wait bounded.
#ifndef MORVELT_TESTS_SIM_HISLIP_CLIENT_H
#define MORVELT_TESTS_SIM_HISLIP_CLIENT_H

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "proto/hislip.h"

namespace simtest {

class HislipClient {
 public:
  HislipClient() = default;
  HislipClient(const HislipClient&) = delete;
  HislipClient& operator=(const HislipClient&) = delete;
  ~HislipClient();

  bool Connect(uint16_t port, const std::string& address = "127.0.0.1");
  bool Send(const std::vector<uint8_t>& bytes);
  // The next whole message; nothing at the deadline or when the peer closed.
  std::optional<hislip::Message> Receive(std::chrono::milliseconds deadline);
  // True when the other side closes the connection before the deadline.
  bool WaitForClose(std::chrono::milliseconds deadline);

 private:
  int fd_ = -1;
  hislip::MessageDecoder decoder_{1u << 24};
  bool closed_ = false;
};

}  // namespace simtest

#endif
