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

// What the rules need of a transport.
class MessageLink {
 public:
  virtual ~MessageLink() = default;

  // Sends count bytes; with end, the last of them ends the message (VXI-11
  // END, HiSLIP DataEnd, USBTMC EOM). A transport without END ignores it.
  // sent tells how many went out, also on failure.
  virtual ViStatus send(const uint8_t* data, size_t count, bool end,
                        const IoSettings& settings, const Deadline& deadline,
                        size_t& sent) = 0;

  // Receives at most capacity bytes of the message being read, and at least
  // one unless the message ends with no bytes left (received 0, end set).
  // end: the last byte received ends the message. A device that can stop on
  // the termination character (settings.term_char_enabled) may be asked to;
  // bytes beyond it may come too, and the rules keep them.
  virtual ViStatus receive(uint8_t* buffer, size_t capacity, const IoSettings& settings,
                           const Deadline& deadline, size_t& received, bool& end) = 0;
};

// How a transport frames messages, as far as the rules care.
struct MessageFraming {
  // The transport marks where a message ends. Without END (a raw socket, a
  // serial line) the received bytes are one stream: bytes kept after a
  // termination character are the start of the next reply and survive a
  // write. With END they are the tail of an answered query, which a new
  // command makes the device discard (IEEE 488.2 query interruption), so
  // the rules discard them too.
  bool has_end = true;
  // How long after the session timeout a call may still end: the device
  // answers at a timeout of its own and the answer needs time to arrive.
  std::chrono::milliseconds margin{0};
};

class MessageIo {
 public:
  MessageIo(MessageLink& link, MessageFraming framing) : link_(link), framing_(framing) {}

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

  MessageLink& link_;
  MessageFraming framing_;
  std::vector<uint8_t> pending_;
  size_t pending_pos_ = 0;
  // The device's END came with the last kept byte.
  bool pending_end_ = false;
};

}  // namespace visa::io

#endif
