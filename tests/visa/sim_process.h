// morvelt-sim as a child process of a test: started with the given
// options, waited for until it prints its `ready PORT hislip PORT` line,
// ended with SIGTERM by its PID.
#ifndef MORVELT_TESTS_VISA_SIM_PROCESS_H
#define MORVELT_TESTS_VISA_SIM_PROCESS_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace visa_test {

class SimProcess {
 public:
  explicit SimProcess(const std::vector<std::string>& options);
  ~SimProcess();
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  bool ready() const { return port_ != 0; }
  // The core channel's TCP port.
  uint16_t port() const { return port_; }
  // TCPIP::127.0.0.1,<port>::INSTR
  std::string resource() const;
  uint16_t hislip_port() const { return hislip_port_; }
  // TCPIP::127.0.0.1::<sub_address>,<hislip port>::INSTR
  std::string hislip_resource(const std::string& sub_address = "hislip0") const;
  // Ends the simulator; its exit status, or -1 when it did not exit normally.
  int stop();

 private:
  pid_t pid_ = -1;
  int output_ = -1;
  uint16_t port_ = 0;
  uint16_t hislip_port_ = 0;
};

}  // namespace visa_test

#endif
