// The serial search: the serial ports of this machine as ASRL names, found
// without opening any (opening a port may toggle its modem lines, which
// some devices take as a reset). On Windows (serial_search_win32.cpp) the
// COMn ports the registry's HARDWARE\DEVICEMAP\SERIALCOMM lists, as
// ASRLn::INSTR. On Linux:
//   /dev/ttyS<n>    that the serial core gives a UART (its sysfs "type" is
//                   not 0, PORT_UNKNOWN): ASRL<n+1>::INSTR;
//   /dev/ttyUSB<n>, /dev/ttyACM<n>  (USB adapters and CDC-ACM devices):
//                   ASRL/dev/ttyUSB<n>::INSTR and ASRL/dev/ttyACM<n>::INSTR.
// Nothing is waited for: the search reads two directories.
#ifndef MORVELT_VISA_FIND_SERIAL_SEARCH_H
#define MORVELT_VISA_FIND_SERIAL_SEARCH_H

#include <chrono>
#include <string>
#include <vector>

#include "visa/find/found_resource.h"

namespace visa::find {

std::vector<FoundResource> search_serial(std::chrono::milliseconds bound);
// Linux: the same under other roots for /dev and for sysfs's tty class (a
// test's tree).
std::vector<FoundResource> search_serial_under(const std::string& dev_dir,
                                               const std::string& tty_class_dir);

}  // namespace visa::find

#endif
