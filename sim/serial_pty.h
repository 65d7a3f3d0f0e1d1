// The simulator's serial line: a pseudo-terminal whose slave side a client
// opens as it would a serial port, reached by a symbolic link at the path
// the user named. The simulator keeps the slave open itself, so that the
// master side never reads as hung up between clients; the server reads and
// writes the master side as one more connection.
#ifndef MORVELT_SIM_SERIAL_PTY_H
#define MORVELT_SIM_SERIAL_PTY_H

#include <string>

namespace sim {

class SerialPty {
 public:
  SerialPty() = default;
  // Removes the link it made and closes the slave side; the master side is
  // the server's to close.
  ~SerialPty();
  SerialPty(const SerialPty&) = delete;
  SerialPty& operator=(const SerialPty&) = delete;

  // Opens the pseudo-terminal (the slave side in raw mode) and links
  // link_path to its slave side; an existing symbolic link there is
  // replaced, anything else is left alone and fails. The master side,
  // non-blocking, is master_fd().
  bool open(const std::string& link_path, std::string& error);
  int master_fd() const { return master_; }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string link_path_;  // empty until made
};

}  // namespace sim

#endif
