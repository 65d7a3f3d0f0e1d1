#include <iterator>
#include <vector>

#include "visa/links/link.h"
#include "visa/links/hislip/hislip_link.h"
#include "visa/links/vxi11/vxi11_link.h"
#ifdef __linux__
#include "visa/links/usbtmc/usbtmc_link.h"
#endif

namespace visa {

namespace {

constexpr Transport kTransports[] = {
    {Protocol::kVxi11, &Vxi11Link::open},
    {Protocol::kHislip, &HislipLink::open},
#ifdef __linux__
    {Protocol::kUsbtmc, &UsbtmcLink::open},
#else
    // A vendor VISA serves USB instruments on Windows.
    {Protocol::kUsbtmc, nullptr},
#endif
    // Raw TCP: the SOCKET link comes with the VISA I/O rules (visa/io/).
    {Protocol::kSocket, nullptr},
};

int open_failure_rank(ViStatus status) {
  if (status == VI_ERROR_RSRC_NFOUND) return 0;
  if (status == VI_ERROR_TMO) return 1;
  return 2;
}

}  // namespace

ViStatus worse_open_failure(ViStatus a, ViStatus b) {
  return open_failure_rank(b) > open_failure_rank(a) ? b : a;
}

ViStatus open_at_each_address(const ResourceName& name, const Deadline& deadline,
                              const AddressOpener& open_one, std::unique_ptr<Link>& out) {
  std::vector<net::Address> addresses;
  switch (net::resolve(name.host, name.host_is_literal, deadline, addresses)) {
    case net::NetStatus::kOk:
      break;
    case net::NetStatus::kTimeout:
      return VI_ERROR_TMO;
    default:
      return VI_ERROR_RSRC_NFOUND;
  }
  ViStatus failure = VI_ERROR_RSRC_NFOUND;
  for (const net::Address& address : addresses) {
    if (deadline.expired()) return worse_open_failure(failure, VI_ERROR_TMO);
    const ViStatus status = open_one(address, deadline, out);
    if (status == VI_SUCCESS) return VI_SUCCESS;
    failure = worse_open_failure(failure, status);
  }
  return failure;
}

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
