#include <iterator>

#include "visa/link.h"
#include "visa/vxi11_link.h"
#ifdef __linux__
#include "visa/usbtmc_link.h"
#endif

namespace visa {

namespace {

constexpr Transport kTransports[] = {
    {Protocol::kVxi11, &Vxi11Link::open},
    // Not served yet: such names are well formed and reach nothing.
    {Protocol::kHislip, nullptr},
#ifdef __linux__
    {Protocol::kUsbtmc, &UsbtmcLink::open},
#else
    // A vendor VISA serves USB instruments on Windows.
    {Protocol::kUsbtmc, nullptr},
#endif
};

}  // namespace

ViStatus open_link(const ResourceName& name, const LinkOptions& options,
                   std::unique_ptr<Link>& out) {
  for (const Transport& transport : kTransports) {
    if (transport.protocol != name.protocol) continue;
    if (transport.open == nullptr) return VI_ERROR_RSRC_NFOUND;
    return transport.open(name, options, out);
  }
  return VI_ERROR_RSRC_NFOUND;
}

}  // namespace visa
