#include "sim/portmap_connection.h"

#include <optional>
#include <utility>
#include <vector>

#include "sim/portmapper.h"

namespace sim {

PortmapConnection::PortmapConnection(uint64_t id, ConnectionHost& host, uint16_t core_port,
                                     bool silent)
    : Connection(id, host),
      core_port_(core_port),
      silent_(silent),
      assembler_(kMaxPortmapRecordSize) {}

void PortmapConnection::receive(const uint8_t* data, size_t size) {
  if (silent_) return;
  assembler_.append(data, size);
  answer_calls();
}

void PortmapConnection::answer_calls() {
  std::vector<uint8_t> record;
  while (takes_input()) {
    const oncrpc::RecordAssembler::Result result = assembler_.next(record);
    if (result == oncrpc::RecordAssembler::Result::kNeedMore) return;
    const std::optional<std::vector<uint8_t>> reply =
        result == oncrpc::RecordAssembler::Result::kTooLarge
            ? std::nullopt
            : portmap_reply(record, core_port_);
    if (!reply) {
      host_.close(id_);
      return;
    }
    host_.send(id_, oncrpc::frame_record(*reply));
  }
}

std::optional<DatagramAnswer> PortmapDatagrams::answer_datagram(const uint8_t* data, size_t size,
                                                                uint16_t) const {
  if (silent_) return std::nullopt;
  const std::vector<uint8_t> call(data, data + size);
  std::optional<std::vector<uint8_t>> reply = portmap_reply(call, core_port_);
  if (!reply) return std::nullopt;
  return DatagramAnswer{DatagramAnswer::To::kSender, std::move(*reply)};
}

}  // namespace sim
