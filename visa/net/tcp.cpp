#include "visa/net/tcp.h"

#include <algorithm>
#include <vector>

namespace visa::net {

NetStatus connect_stream(const Address& address, const Deadline& deadline,
                         std::unique_ptr<ByteStream>& out) {
  SocketHandle socket = kNoSocket;
  const NetStatus status = tcp_connect(address, deadline, socket);
  if (status == NetStatus::kOk) out = std::make_unique<TcpStream>(socket);
  return status;
}

AttemptOutcome try_each_address(const std::string& host, bool numeric_only,
                                const Deadline& deadline, const AddressAttempt& attempt) {
  std::vector<Address> addresses;
  switch (resolve(host, numeric_only, deadline, addresses)) {
    case NetStatus::kOk:
      break;
    case NetStatus::kTimeout:
      return AttemptOutcome::kTimedOut;
    default:
      return AttemptOutcome::kNothingThere;
  }
  AttemptOutcome failure = AttemptOutcome::kNothingThere;
  for (const Address& address : addresses) {
    if (deadline.expired()) return std::max(failure, AttemptOutcome::kTimedOut);
    const AttemptOutcome outcome = attempt(address, deadline);
    if (outcome == AttemptOutcome::kOpened) return outcome;
    failure = std::max(failure, outcome);
  }
  return failure;
}

}  // namespace visa::net
