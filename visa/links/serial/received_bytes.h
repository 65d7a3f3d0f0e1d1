// What a Linux serial port delivers when it marks receive errors (termios
// PARMRK without ISTRIP): a byte received with a parity or framing error
// comes as 0xFF 0x00 and the byte, a genuine 0xFF as 0xFF 0xFF, everything
// else as it came. The decoder turns that back into the received bytes,
// an erroneous one replaced by VISA's replacement character, and drops
// NULs when asked; a mark split across two reads is finished by the next.
#ifndef MORVELT_VISA_LINKS_SERIAL_RECEIVED_BYTES_H
#define MORVELT_VISA_LINKS_SERIAL_RECEIVED_BYTES_H

#include <cstddef>
#include <cstdint>

namespace visa::serial {

constexpr uint8_t kErrorMarkFirst = 0xFF;
constexpr uint8_t kErrorMarkSecond = 0x00;

class ReceivedBytes {
 public:
  // Decodes size bytes at data in place (the result is never longer);
  // returns how many bytes of data are received bytes now.
  size_t decode(uint8_t* data, size_t size, bool discard_null, uint8_t replace_char) {
    size_t out = 0;
    for (size_t in = 0; in < size; ++in) {
      const uint8_t byte = data[in];
      switch (state_) {
        case State::kPlain:
          if (byte == kErrorMarkFirst) {
            state_ = State::kAfterMark;
          } else if (byte != 0 || !discard_null) {
            data[out++] = byte;
          }
          break;
        case State::kAfterMark:
          if (byte == kErrorMarkSecond) {
            state_ = State::kAfterMarkNul;
          } else {
            // 0xFF 0xFF; anything else cannot follow a mark, and is kept
            // as it came.
            state_ = State::kPlain;
            data[out++] = kErrorMarkFirst;
            if (byte != kErrorMarkFirst && (byte != 0 || !discard_null)) data[out++] = byte;
          }
          break;
        case State::kAfterMarkNul:
          state_ = State::kPlain;
          data[out++] = replace_char;
          break;
      }
    }
    return out;
  }

  // Forgets a mark begun: the bytes it belonged to were discarded.
  void reset() { state_ = State::kPlain; }

 private:
  enum class State { kPlain, kAfterMark, kAfterMarkNul };
  State state_ = State::kPlain;
};

}  // namespace visa::serial

#endif
