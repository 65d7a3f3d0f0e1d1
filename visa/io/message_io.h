// The VISA rules of message-based I/O, once for every transport: how a read
// ends (END, the termination character, the count), what END suppression
// does, where the rest of a reply waits for the next read, and how a write
// marks the end of its message. Links below only move bytes and say where
// the device put END; the session above only checks handles and locks.
#ifndef MORVELT_VISA_IO_MESSAGE_IO_H
#define MORVELT_VISA_IO_MESSAGE_IO_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "visa/api/visa_abi.h"
#include "visa/links/link.h"
#include "visa/net/deadline.h"

namespace visa::io {

class MessageIo {
 public:
  explicit MessageIo(Link& link) : link_(link), framing_(link.framing()) {}

  // viWrite: the bytes as given, END with the last when settings.send_end.
  ViStatus write(const uint8_t* data, uint32_t count, const IoSettings& settings,
                 uint32_t& written);
  // A write with END decided by the caller (a buffered write sends END only
  // when flushed on purpose), within a deadline that may span several calls.
  ViStatus send(const uint8_t* data, size_t count, bool end, const IoSettings& settings,
                const Deadline& deadline, size_t& written);

  // viRead: VI_SUCCESS when END arrived (and is not suppressed),
  // VI_SUCCESS_TERM_CHAR on the termination character, VI_SUCCESS_MAX_CNT
  // when count ran out first; the rest waits for the next read. On failure
  // received still tells what was stored in buffer.
  ViStatus read(uint8_t* buffer, uint32_t count, const IoSettings& settings, uint32_t& received);
  ViStatus receive(uint8_t* buffer, size_t count, const IoSettings& settings,
                   const Deadline& deadline, size_t& received);

  // Reads and drops the rest of a message whose last read ended as
  // last_read did (a VISA read status): nothing when that read reached the
  // message's end (END; on a transport without END, the termination
  // character), else up to END, or on such a transport up to the
  // termination character when the session has one.
  ViStatus discard_rest_of_message(ViStatus last_read, const IoSettings& settings);

  // The bytes kept for the next read (the low-level receive buffer).
  size_t kept() const { return pending_.size() - pending_pos_; }
  void drop_kept();

  // viReadSTB by the IEEE 488.2 strings protocol: "*STB?" and its decimal
  // answer, for transports with no status byte of their own.
  ViStatus query_status_byte(const IoSettings& settings, uint16_t& status_byte);

  // The deadline of one call made at settings.
  Deadline deadline_for(const IoSettings& settings) const;

 private:
  // Serves a read from kept bytes; true when that ended it (status set).
  bool take_kept(uint8_t* buffer, size_t count, const IoSettings& settings, size_t& received,
                 ViStatus& status);

  Link& link_;
  // Where the device marks ends, bytes kept after a termination character
  // are the tail of an answered query, which a new command makes the device
  // discard (IEEE 488.2 query interruption), so a write drops them too. On
  // a stream they are the start of the next reply and survive a write.
  LinkFraming framing_;
  std::vector<uint8_t> pending_;
  size_t pending_pos_ = 0;
  // The device's END came with the last kept byte.
  bool pending_end_ = false;
};

}  // namespace visa::io

#endif
