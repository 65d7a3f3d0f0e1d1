#include "visa/links/transports.h"

#include "visa/links/hislip/hislip_link.h"
#include "visa/links/socket/socket_link.h"
#include "visa/links/vxi11/vxi11_link.h"
// The build's one USB gate (visa/CMakeLists.txt).
#ifndef MORVELT_USBTMC
#error "MORVELT_USBTMC comes from the build"
#endif
#if MORVELT_USBTMC
#include "visa/links/usbtmc/usbtmc_link.h"
#endif
#include "visa/links/serial/serial_link.h"

namespace visa {

namespace {

using LinkOpener = ViStatus (*)(const ResourceName& name, const LinkOptions& options,
                                std::unique_ptr<Link>& out);

struct TableEntry {
  const Transport& transport;
  LinkOpener open;  // null where this build has no such link
};

ViStatus open_socket(const ResourceName& name, const LinkOptions&, std::unique_ptr<Link>& out) {
  std::unique_ptr<SocketLink> link;
  const ViStatus status = SocketLink::open(name.host, name.host_is_literal, name.port, link);
  out = std::move(link);
  return status;
}

ViStatus open_serial(const ResourceName& name, const LinkOptions&, std::unique_ptr<Link>& out) {
  return SerialLink::open(name.serial_device, out);
}

const TableEntry kTable[] = {
    {kVxi11Transport, &Vxi11Link::open},
    {kHislipTransport, &HislipLink::open},
#if MORVELT_USBTMC
    {kUsbtmcTransport, &UsbtmcLink::open},
#else
    // The build's USB gate is closed (Windows).
    {kUsbtmcTransport, nullptr},
#endif
    {kSocketTransport, &open_socket},
    {kSerialTransport, &open_serial},
};

}  // namespace

ViStatus open_link(const ResourceName& name, const LinkOptions& options,
                   std::unique_ptr<Link>& out) {
  for (const TableEntry& entry : kTable) {
    if (entry.transport.protocol != name.protocol) continue;
    if (entry.open == nullptr) return VI_ERROR_RSRC_NFOUND;
    LinkOptions asked = options;
    if (entry.transport.lock != LockTreatment::kDeviceLock) asked.lock_device = false;
    return entry.open(name, asked, out);
  }
  return VI_ERROR_RSRC_NFOUND;
}

}  // namespace visa
