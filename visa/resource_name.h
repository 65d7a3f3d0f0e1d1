// Parsing of VXI-11 resource names:
//   TCPIP[board]::host[,port][::device name][::INSTR]
// host is an IPv4 address, a bracketed IPv6 address or a host name. With a
// port the core channel is reached there directly, without the portmapper.
// Names are case-insensitive, as all VISA resource names are.
#ifndef MORVELT_VISA_RESOURCE_NAME_H
#define MORVELT_VISA_RESOURCE_NAME_H

#include <cstdint>
#include <string>
#include <string_view>

namespace visa {

constexpr const char* kDefaultDeviceName = "inst0";

struct ResourceName {
  uint32_t board = 0;
  std::string host;  // without brackets
  bool host_is_literal = false;
  uint16_t port = 0;  // 0: ask the portmapper
  std::string device = kDefaultDeviceName;
};

enum class ParseResult {
  kOk,
  kMalformed,      // not a resource name at all
  kOtherResource,  // a well-formed name of an interface or class we do not serve
};

ParseResult parse_resource_name(std::string_view text, ResourceName& out);

}  // namespace visa

#endif
