// The LAN links' side of the TCP unit (visa/net/tcp.h): its statuses as
// viOpen reports them, mapped here once for VXI-11 and HiSLIP.
#ifndef MORVELT_VISA_LAN_OPEN_H
#define MORVELT_VISA_LAN_OPEN_H

#include <functional>
#include <string>

#include "visa/api/visa_abi.h"
#include "visa/net/deadline.h"
#include "visa/net/net.h"

namespace visa {

// A connection that could not be made: VI_ERROR_TMO when the deadline
// passed, else VI_ERROR_RSRC_NFOUND (nothing listening, no route).
ViStatus status_of_connect(net::NetStatus status);

// Opens at one address (its port not yet set); statuses as viOpen returns them.
using LanAttempt = std::function<ViStatus(net::Address address, const Deadline& deadline)>;

// Tries attempt on each address of host in turn until one opens. Otherwise
// the most telling failure: a device's own answer (the first of them) beats
// a timeout, which beats finding nothing (VI_ERROR_RSRC_NFOUND, also for a
// name that does not resolve).
ViStatus open_at_each_address(const std::string& host, bool numeric_only,
                              const Deadline& deadline, const LanAttempt& attempt);

}  // namespace visa

#endif
