// The formatted-I/O read and write buffers of a session (viBufRead,
// viBufWrite, viFlush, viSetBuf), over the session's message rules. The
// write buffer gathers small writes into one message: it goes out without
// END when it fills, and with END (as VI_ATTR_SEND_END_EN says) when it is
// flushed on purpose. The read buffer holds what one device read brought,
// with the way that read ended, so a buffered read ends where a plain read
// would have.
#ifndef MORVELT_VISA_IO_FORMATTED_BUFFERS_H
#define MORVELT_VISA_IO_FORMATTED_BUFFERS_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "visa/io/message_io.h"

namespace visa::io {

// The standard's viFlush and viSetBuf masks.
constexpr uint16_t kReadBuf = 0x01;
constexpr uint16_t kWriteBuf = 0x02;
constexpr uint16_t kReadBufDiscard = 0x04;
constexpr uint16_t kWriteBufDiscard = 0x08;
constexpr uint16_t kIoInBuf = 0x10;
constexpr uint16_t kIoOutBuf = 0x20;
constexpr uint16_t kIoInBufDiscard = 0x40;
constexpr uint16_t kIoOutBufDiscard = 0x80;

// When the buffers are emptied without being asked (VI_ATTR_RD_BUF_OPER_MODE
// and VI_ATTR_WR_BUF_OPER_MODE): VI_FLUSH_ON_ACCESS at the end of every
// buffered call, VI_FLUSH_WHEN_FULL / VI_FLUSH_DISABLE only when full.
struct BufferModes {
  bool flush_read_on_access = false;
  bool flush_write_on_access = false;
};

class FormattedBuffers {
 public:
  explicit FormattedBuffers(MessageIo& io) : io_(io) {}

  ViStatus write(const uint8_t* data, uint32_t count, const IoSettings& settings,
                 const BufferModes& modes, uint32_t& written);
  ViStatus read(uint8_t* buffer, uint32_t count, const IoSettings& settings,
                const BufferModes& modes, uint32_t& received);
  ViStatus flush(uint16_t mask, const IoSettings& settings);
  // VI_WARN_NSUP_BUF when the mask names only low-level buffers, which the
  // transports served so far do not have.
  ViStatus set_size(uint16_t mask, uint32_t size, const IoSettings& settings);

  uint32_t read_size() const { return read_size_; }
  uint32_t write_size() const { return write_size_; }

 private:
  ViStatus flush_write(const IoSettings& settings);
  void discard_read() { read_pos_ = read_fill_ = 0; }
  size_t read_available() const { return read_fill_ - read_pos_; }

  MessageIo& io_;

  uint32_t write_size_ = kDefaultBufferSize;
  std::unique_ptr<uint8_t[]> write_buffer_;
  uint32_t write_capacity_ = 0;
  size_t write_fill_ = 0;

  uint32_t read_size_ = kDefaultBufferSize;
  std::unique_ptr<uint8_t[]> read_buffer_;
  uint32_t read_capacity_ = 0;
  size_t read_pos_ = 0;
  size_t read_fill_ = 0;
  // How the device read that filled the read buffer ended.
  ViStatus read_fill_status_ = VI_SUCCESS;
};

}  // namespace visa::io

#endif
