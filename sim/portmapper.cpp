#include "sim/portmapper.h"

#include "visa/oncrpc.h"
#include "visa/vxi11_proto.h"

namespace sim {

std::optional<std::vector<uint8_t>> portmap_reply(const std::vector<uint8_t>& call,
                                                  uint16_t core_port) {
  oncrpc::XdrReader in(call);
  oncrpc::CallHeader header;
  if (!oncrpc::get_call_header(in, header)) return std::nullopt;
  oncrpc::XdrWriter out;
  if (header.rpc_version != oncrpc::kRpcVersion) {
    oncrpc::put_rpc_mismatch_reply(out, header.xid);
  } else if (header.program != portmap::kProgram) {
    oncrpc::put_accepted_reply(out, header.xid, oncrpc::kProgUnavail);
  } else if (header.version != portmap::kVersion) {
    // Clients try the newer rpcbind versions first and fall back on this.
    oncrpc::put_prog_mismatch_reply(out, header.xid, portmap::kVersion, portmap::kVersion);
  } else if (header.procedure == portmap::kProcNull) {
    oncrpc::put_accepted_reply(out, header.xid, oncrpc::kSuccess);
  } else if (header.procedure == portmap::kProcGetPort) {
    uint32_t program = 0;
    uint32_t version = 0;
    uint32_t protocol = 0;
    uint32_t unused_port = 0;
    if (!in.get_u32(program) || !in.get_u32(version) || !in.get_u32(protocol) ||
        !in.get_u32(unused_port)) {
      oncrpc::put_accepted_reply(out, header.xid, oncrpc::kGarbageArgs);
    } else {
      const bool ours = program == vxi11::kCoreProgram && version == vxi11::kVersion &&
                        protocol == portmap::kProtocolTcp;
      oncrpc::put_accepted_reply(out, header.xid, oncrpc::kSuccess);
      out.put_u32(ours ? core_port : 0);
    }
  } else {
    oncrpc::put_accepted_reply(out, header.xid, oncrpc::kProcUnavail);
  }
  return std::move(out.bytes());
}

}  // namespace sim
