// What viParseRsrc, viParseRsrcEx and viOpen tell of a resource name: its
// VISA interface type and number, its class and its canonical name (the
// interface type and class in capitals, the board and every default
// written out, the host, device and serial number as given). The name
// parser itself is visa/links/resource_name.
#ifndef MORVELT_VISA_RESOURCE_INFO_H
#define MORVELT_VISA_RESOURCE_INFO_H

#include <string>

#include "visa/include/visa.h"
#include "visa/links/resource_name.h"

namespace visa {

// The longest string a caller's ViChar buffer takes (VI_FIND_BUFLEN bytes
// with the terminating NUL).
constexpr size_t kMaxVisaString = VI_FIND_BUFLEN - 1;

struct ResourceInfo {
  ResourceName name;
  bool served = false;  // a resource class a transport of ours may open
  ViUInt16 interface_type = 0;
  ViUInt16 interface_number = 0;
  std::string resource_class;
  std::string canonical_name;
  // The canonical name in capitals: the same resource however it is
  // written, so its locks are kept under this.
  std::string lock_key;
};

// VI_SUCCESS, or VI_ERROR_INV_RSRC_NAME for text that is no resource name
// or a board beyond a ViUInt16. A canonical name may be longer than a
// caller's buffer takes (a long host or device name): what is written of it
// is then cut at kMaxVisaString.
ViStatus describe_resource(const char* text, ResourceInfo& out);

// Copies text into a caller's VI_FIND_BUFLEN-byte buffer, NUL included; a
// longer text is cut.
void copy_visa_string(const std::string& text, ViChar* out);

}  // namespace visa

#endif
