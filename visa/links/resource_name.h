// Parsing of the resource names the library serves, into one value that
// names the protocol:
//   TCPIP[board]::host[,port][::device name][::INSTR]   VXI-11
//   TCPIP[board]::host::hislip<name>[,port][::INSTR]     HiSLIP
//   TCPIP[board]::host::port::SOCKET                     raw TCP
//   USB[board]::vid::pid::serial[::interface][::INSTR]   USBTMC
//   ASRLn[::INSTR]                                       the n-th serial port
//   ASRL/dev/PATH[::INSTR]                               the serial port at a path
// Names of the other interfaces and classes VISA defines (GPIB, GPIB-VXI,
// VXI, PXI, FIREWIRE; USB RAW) are taken apart as far as telling
// their interface, board and class, and kept as written otherwise.
// host is an IPv4 address, a bracketed IPv6 address or a host name. With a
// port the VXI-11 core channel is reached there directly, without the
// portmapper. vid and pid are 16-bit, hexadecimal with 0x or decimal; the
// serial number is any printable token. Names are case-insensitive, as all
// VISA resource names are; the host, device name and serial number are kept
// as written.
#ifndef MORVELT_VISA_RESOURCE_NAME_H
#define MORVELT_VISA_RESOURCE_NAME_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace visa {

constexpr const char* kDefaultDeviceName = "inst0";

enum class Protocol { kVxi11, kHislip, kUsbtmc, kSocket, kSerial };

enum class InterfaceType { kTcpip, kUsb, kGpib, kGpibVxi, kVxi, kAsrl, kPxi, kFirewire };

// Resource classes as VISA spells them.
constexpr const char* kInstrClassName = "INSTR";
constexpr const char* kSocketClassName = "SOCKET";

struct ResourceName {
  InterfaceType interface_type = InterfaceType::kTcpip;
  uint32_t board = 0;
  std::string resource_class = kInstrClassName;
  // Only for names parsed kOk.
  Protocol protocol = Protocol::kVxi11;

  // TCPIP resources.
  std::string host;  // without brackets
  bool host_is_literal = false;
  // 0: the protocol's own way (VXI-11: ask the portmapper; HiSLIP: its
  // registered port). SOCKET: the port the name gives.
  uint16_t port = 0;
  // VXI-11 device name, or the HiSLIP sub-address (without its ",port").
  std::string device = kDefaultDeviceName;

  // USB resources.
  uint16_t vendor_id = 0;
  uint16_t product_id = 0;
  std::string serial;
  int interface_number = -1;  // -1: the first USBTMC interface

  // ASRL resources: the device the port is (/dev/ttyS<n-1> or COMn for
  // ASRLn, the path as written for ASRL/PATH), and whether the name gave
  // the path.
  std::string serial_device;
  bool serial_by_path = false;

  // The other interfaces: the parts between the interface and the class,
  // as written.
  std::vector<std::string> address;
};

enum class ParseResult {
  kOk,
  kMalformed,      // not a resource name at all
  kOtherResource,  // a well-formed name of an interface or class we do not serve; out
                   // holds its interface type, board, class and parts
};

ParseResult parse_resource_name(std::string_view text, ResourceName& out);

}  // namespace visa

#endif
