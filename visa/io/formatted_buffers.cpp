#include "visa/io/formatted_buffers.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace visa::io {

namespace {

constexpr uint16_t kKnownFlushMask = kReadBuf | kWriteBuf | kReadBufDiscard | kWriteBufDiscard |
                                     kIoInBuf | kIoOutBuf | kIoInBufDiscard | kIoOutBufDiscard;
constexpr uint16_t kKnownBufferMask = kReadBuf | kWriteBuf | kIoInBuf | kIoOutBuf;
constexpr uint16_t kLowLevelBuffers = kIoInBuf | kIoOutBuf;

// Two actions on one buffer in one viFlush are not a flush operation.
bool both(uint16_t mask, uint16_t a, uint16_t b) { return (mask & a) != 0 && (mask & b) != 0; }

ViStatus first_failure(ViStatus so_far, ViStatus next) {
  return so_far < VI_SUCCESS ? so_far : next;
}

// Makes room for size bytes, keeping what is there when it already fits.
bool reserve(std::unique_ptr<uint8_t[]>& buffer, uint32_t& capacity, uint32_t size) {
  if (buffer && capacity >= size) return true;
  std::unique_ptr<uint8_t[]> bigger(new (std::nothrow) uint8_t[size == 0 ? 1 : size]);
  if (!bigger) return false;
  buffer = std::move(bigger);
  capacity = size;
  return true;
}

}  // namespace

ViStatus FormattedBuffers::write(const uint8_t* data, uint32_t count, const IoSettings& settings,
                                 const BufferModes& modes, uint32_t& written) {
  written = 0;
  if (write_size_ == 0) {
    // No buffer: the bytes go straight out, END only when flushed on access.
    size_t sent = 0;
    const ViStatus status =
        io_.send(data, count, modes.flush_write_on_access && settings.send_end, settings,
                 io_.deadline_for(settings), sent);
    written = static_cast<uint32_t>(sent);
    return status;
  }
  if (!reserve(write_buffer_, write_capacity_, write_size_)) return VI_ERROR_ALLOC;
  const Deadline deadline = io_.deadline_for(settings);
  while (written < count) {
    if (write_fill_ == write_size_) {
      // Full, and more to come: the message goes on, so no END yet. The
      // last bytes stay behind for the flush that ends the message.
      size_t sent = 0;
      const ViStatus status =
          io_.send(write_buffer_.get(), write_fill_, false, settings, deadline, sent);
      write_fill_ = 0;
      if (status < VI_SUCCESS) return status;
    }
    const size_t take = std::min<size_t>(count - written, write_size_ - write_fill_);
    std::memcpy(write_buffer_.get() + write_fill_, data + written, take);
    write_fill_ += take;
    written += static_cast<uint32_t>(take);
  }
  return modes.flush_write_on_access ? flush_write(settings) : VI_SUCCESS;
}

ViStatus FormattedBuffers::flush_write(const IoSettings& settings) {
  if (write_fill_ == 0) return VI_SUCCESS;
  size_t sent = 0;
  const ViStatus status = io_.send(write_buffer_.get(), write_fill_, settings.send_end, settings,
                                   io_.deadline_for(settings), sent);
  write_fill_ = 0;
  return status;
}

ViStatus FormattedBuffers::read(uint8_t* buffer, uint32_t count, const IoSettings& settings,
                                const BufferModes& modes, uint32_t& received) {
  received = 0;
  const Deadline deadline = io_.deadline_for(settings);
  if (read_size_ == 0) {
    size_t got = 0;
    const ViStatus status = io_.receive(buffer, count, settings, deadline, got);
    received = static_cast<uint32_t>(got);
    return status;
  }
  if (!reserve(read_buffer_, read_capacity_, read_size_)) return VI_ERROR_ALLOC;
  ViStatus status = VI_SUCCESS;
  for (;;) {
    if (read_available() == 0) {
      size_t got = 0;
      read_fill_status_ = io_.receive(read_buffer_.get(), read_size_, settings, deadline, got);
      read_pos_ = 0;
      read_fill_ = got;
    }
    const size_t take = std::min<size_t>(count - received, read_available());
    std::memcpy(buffer + received, read_buffer_.get() + read_pos_, take);
    read_pos_ += take;
    received += static_cast<uint32_t>(take);
    if (read_fill_status_ < VI_SUCCESS) {
      // What came before the failure is handed over with it, as viRead does.
      // Bytes left in the buffer belong to a reply of unknown end.
      status = read_fill_status_;
      read_fill_status_ = VI_SUCCESS_MAX_CNT;
      break;
    }
    // A buffer filled up to its size ended nowhere in particular: read on.
    if (read_available() == 0 && read_fill_status_ != VI_SUCCESS_MAX_CNT) {
      status = read_fill_status_;
      break;
    }
    if (received == count) {
      status = VI_SUCCESS_MAX_CNT;
      break;
    }
  }
  if (modes.flush_read_on_access) discard_read();
  return status;
}

ViStatus FormattedBuffers::flush(uint16_t mask, const IoSettings& settings) {
  if (mask == 0 || (mask & ~kKnownFlushMask) != 0 || both(mask, kReadBuf, kReadBufDiscard) ||
      both(mask, kWriteBuf, kWriteBufDiscard) || both(mask, kIoInBuf, kIoInBufDiscard) ||
      both(mask, kIoOutBuf, kIoOutBufDiscard)) {
    return VI_ERROR_INV_MASK;
  }
  ViStatus status = VI_SUCCESS;
  if (mask & kWriteBuf) status = first_failure(status, flush_write(settings));
  if (mask & kWriteBufDiscard) write_fill_ = 0;
  if (mask & kReadBuf) {
    // A reply partly taken into the buffer is read to its end, so that the
    // next read starts with the next reply.
    const bool had_data = read_available() > 0;
    discard_read();
    if (had_data) {
      status = first_failure(status, io_.discard_rest_of_message(read_fill_status_, settings));
    }
  }
  if (mask & kReadBufDiscard) discard_read();
  if (mask & (kIoInBuf | kIoInBufDiscard)) io_.drop_kept();
  // Writes go straight to the transport: there is no transmit buffer of
  // ours to flush or discard (a driver's queues are the link's,
  // Link::flush_driver).
  return status;
}

ViStatus FormattedBuffers::set_size(uint16_t mask, uint32_t size, const IoSettings& settings) {
  if (mask == 0 || (mask & ~kKnownBufferMask) != 0) return VI_ERROR_INV_MASK;
  ViStatus status = VI_SUCCESS;
  if (mask & kWriteBuf) {
    std::unique_ptr<uint8_t[]> buffer;
    uint32_t capacity = 0;
    if (!reserve(buffer, capacity, size)) return VI_ERROR_ALLOC;
    status = first_failure(status, flush_write(settings));
    write_buffer_ = std::move(buffer);
    write_capacity_ = capacity;
    write_size_ = size;
  }
  if (mask & kReadBuf) {
    std::unique_ptr<uint8_t[]> buffer;
    uint32_t capacity = 0;
    if (!reserve(buffer, capacity, size)) return VI_ERROR_ALLOC;
    discard_read();
    read_buffer_ = std::move(buffer);
    read_capacity_ = capacity;
    read_size_ = size;
  }
  if (status < VI_SUCCESS) return status;
  return (mask & kLowLevelBuffers) != 0 ? VI_WARN_NSUP_BUF : VI_SUCCESS;
}

}  // namespace visa::io
