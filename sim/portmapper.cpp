#include "sim/portmapper.h"

#include "proto/oncrpc.h"
#include "proto/portmap.h"
#include "proto/vxi11.h"

namespace sim {

std::optional<std::vector<uint8_t>> portmap_reply(const std::vector<uint8_t>& call,
                                                  uint16_t core_port) {
  oncrpc::Call decoded;
  if (oncrpc::decode_call(call.data(), call.size(), decoded) != oncrpc::DecodeStatus::kOk) {
    return std::nullopt;
  }
  const oncrpc::CallHeader& header = decoded.header;
  if (header.rpc_version != oncrpc::kRpcVersion) {
    return oncrpc::encode_rpc_mismatch_reply(header.xid);
  }
  if (header.program != portmap::kProgram) {
    return oncrpc::encode_accepted_reply(header.xid, oncrpc::kProgUnavail);
  }
  if (header.version != portmap::kVersion) {
    // Clients try the newer rpcbind versions first and fall back on this.
    return oncrpc::encode_prog_mismatch_reply(header.xid, portmap::kVersion, portmap::kVersion);
  }
  if (header.procedure == portmap::kProcNull) {
    return oncrpc::encode_success_reply(header.xid, {});
  }
  if (header.procedure != portmap::kProcGetPort) {
    return oncrpc::encode_accepted_reply(header.xid, oncrpc::kProcUnavail);
  }
  portmap::Mapping mapping;
  if (portmap::decode_getport_args(decoded.args, decoded.args_size, mapping) !=
      oncrpc::DecodeStatus::kOk) {
    return oncrpc::encode_accepted_reply(header.xid, oncrpc::kGarbageArgs);
  }
  const bool ours = mapping.program == vxi11::kCoreProgram && mapping.version == vxi11::kVersion &&
                    mapping.protocol == portmap::kProtocolTcp;
  return oncrpc::encode_success_reply(header.xid,
                                      portmap::encode_getport_result(ours ? core_port : 0));
}

}  // namespace sim
