// Sockets for the tests' own servers and clients, written once: sending a
// whole buffer, a bounded wait for input, numeric addresses, a listening
// socket on loopback, and a server thread with the one way to stop it.
#ifndef MORVELT_TESTS_TEST_SOCKETS_H
#define MORVELT_TESTS_TEST_SOCKETS_H

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace testnet {

using Clock = std::chrono::steady_clock;

// Sends every byte, however many calls it takes; false once the peer is
// gone (no SIGPIPE).
bool SendAll(int fd, const void* data, size_t size);
inline bool SendAll(int fd, const std::vector<uint8_t>& bytes) {
  return SendAll(fd, bytes.data(), bytes.size());
}

// True when fd has input (or its peer closed) before `until`.
bool WaitReadable(int fd, Clock::time_point until);

// A numeric IPv4 or IPv6 address and a port as a socket address.
bool MakeAddress(const std::string& text, uint16_t port, sockaddr_storage& address,
                 socklen_t& length);
// The port a socket is bound to.
uint16_t BoundPort(int fd);

// A socket of `type` (SOCK_STREAM: listening, SOCK_DGRAM: bound) on a
// numeric address and port (0: any free one); -1 when it cannot be had.
int ServerSocket(const std::string& address, uint16_t port, int type);

// A test server's thread. Its loop polls stop_fd() beside its own sockets
// and returns once that is readable; Stop(), or going out of scope, makes
// it so and waits for the loop to end.
class ServerThread {
 public:
  ServerThread();
  ~ServerThread();
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;

  bool ok() const { return stop_pipe_[0] >= 0; }
  void Start(std::function<void()> loop);
  void Stop();
  int stop_fd() const { return stop_pipe_[0]; }
  bool Stopping() const;
  // Waits `pause`, for a server that paces what it sends; false, and at
  // once, when the server is stopping.
  bool Pause(std::chrono::milliseconds pause) const;

 private:
  int stop_pipe_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace testnet

#endif
