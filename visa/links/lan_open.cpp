#include "visa/links/lan_open.h"

#include "visa/net/tcp.h"

namespace visa {

ViStatus status_of_connect(net::NetStatus status) {
  switch (status) {
    case net::NetStatus::kOk:
      return VI_SUCCESS;
    case net::NetStatus::kTimeout:
      return VI_ERROR_TMO;
    default:
      return VI_ERROR_RSRC_NFOUND;
  }
}

ViStatus open_at_each_address(const std::string& host, bool numeric_only,
                              const Deadline& deadline, const LanAttempt& attempt) {
  // The outcome names only the rank of a device's answer; which answer it
  // was is kept here.
  ViStatus answer = VI_SUCCESS;
  const auto try_one = [&attempt, &answer](net::Address address, const Deadline& until) {
    const ViStatus status = attempt(address, until);
    switch (status) {
      case VI_SUCCESS:
        return net::AttemptOutcome::kOpened;
      case VI_ERROR_RSRC_NFOUND:
        return net::AttemptOutcome::kNothingThere;
      case VI_ERROR_TMO:
        return net::AttemptOutcome::kTimedOut;
      default:
        if (answer == VI_SUCCESS) answer = status;
        return net::AttemptOutcome::kPeerAnswered;
    }
  };
  switch (net::try_each_address(host, numeric_only, deadline, try_one)) {
    case net::AttemptOutcome::kOpened:
      return VI_SUCCESS;
    case net::AttemptOutcome::kTimedOut:
      return VI_ERROR_TMO;
    case net::AttemptOutcome::kPeerAnswered:
      return answer;
    case net::AttemptOutcome::kNothingThere:
      break;
  }
  return VI_ERROR_RSRC_NFOUND;
}

}  // namespace visa
