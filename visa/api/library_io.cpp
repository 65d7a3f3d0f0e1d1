// The I/O functions of Library: reads and writes through the session's VISA
// rules (visa/io), the status byte, device clear, and what the I/O layer
// carries out (io_layer.h).
#include "visa/api/io_layer.h"
#include "visa/api/library.h"

namespace visa {

namespace {

constexpr ViUInt16 kSetBufMasks = VI_READ_BUF | VI_WRITE_BUF | VI_IO_IN_BUF | VI_IO_OUT_BUF;
constexpr ViUInt16 kFlushMasks = VI_READ_BUF | VI_READ_BUF_DISCARD | VI_WRITE_BUF |
                                 VI_WRITE_BUF_DISCARD | VI_IO_IN_BUF | VI_IO_IN_BUF_DISCARD |
                                 VI_IO_OUT_BUF | VI_IO_OUT_BUF_DISCARD;

// A mask naming a buffer both to flush and to discard asks for two things
// at once.
bool is_flush_mask(ViUInt16 mask) {
  if (mask == 0 || (mask & ~kFlushMasks) != 0) return false;
  const auto both = [mask](ViUInt16 a, ViUInt16 b) { return (mask & a) != 0 && (mask & b) != 0; };
  return !both(VI_READ_BUF, VI_READ_BUF_DISCARD) && !both(VI_WRITE_BUF, VI_WRITE_BUF_DISCARD) &&
         !both(VI_IO_IN_BUF, VI_IO_IN_BUF_DISCARD) && !both(VI_IO_OUT_BUF, VI_IO_OUT_BUF_DISCARD);
}

}  // namespace

ViStatus Library::counted_transfer(ViSession vi, ViPUInt32 ret_count, ViStatus refused,
                                   const Transfer& transfer) {
  if (refused != VI_SUCCESS) {
    if (ret_count != nullptr) *ret_count = 0;
    return refuse(vi, refused);
  }
  uint32_t done = 0;
  const ViStatus status =
      with_link(vi, LockRule::kLockHolders,
                [&](Session& session, const IoSettings& io) { return transfer(session, io, done); });
  if (ret_count != nullptr) *ret_count = done;
  return status;
}

ViStatus Library::read(ViSession vi, ViPBuf buffer, ViUInt32 count, ViPUInt32 ret_count) {
  const ViStatus refused = buffer == nullptr && count != 0 ? VI_ERROR_USER_BUF : VI_SUCCESS;
  return counted_transfer(vi, ret_count, refused,
                          [&](Session& session, const IoSettings& io, uint32_t& done) {
                            return session.rules->read(buffer, count, io, done);
                          });
}

ViStatus Library::write(ViSession vi, ViConstBuf buffer, ViUInt32 count, ViPUInt32 ret_count) {
  const ViStatus refused = buffer == nullptr && count != 0 ? VI_ERROR_USER_BUF : VI_SUCCESS;
  return counted_transfer(vi, ret_count, refused,
                          [&](Session& session, const IoSettings& io, uint32_t& done) {
                            return session.rules->write(buffer, count, io, done);
                          });
}

ViStatus Library::read_status_byte(ViSession vi, ViPUInt16 status) {
  if (status == nullptr) {
    return refuse(vi, VI_ERROR_INV_PARAMETER);
  }
  *status = 0;
  return with_link(vi, LockRule::kLockHolders, [&](Session& session, const IoSettings& io) {
    return io_layer::read_status_byte(session, io, *status);
  });
}

ViStatus Library::clear(ViSession vi) {
  return with_link(vi, LockRule::kLockHolders, [&](Session& session, const IoSettings& io) {
    const ViStatus status = io_layer::clear(session, io);
    // A clear may change what the link is (HiSLIP's mode).
    refresh_facts(session);
    return status;
  });
}

ViStatus Library::assert_trigger(ViSession vi, ViUInt16 protocol) {
  return with_link(vi, LockRule::kLockHolders, [&](Session& session, const IoSettings& io) {
    return io_layer::assert_trigger(session, io, protocol);
  });
}

ViStatus Library::gpib_control_ren(ViSession vi, ViUInt16 mode) {
  return with_link(vi, LockRule::kLockHolders, [&](Session& session, const IoSettings& io) {
    return io_layer::control_ren(session, io, mode);
  });
}

ViStatus Library::set_buffer(ViSession vi, ViUInt16 mask, ViUInt32 size) {
  if (mask == 0 || (mask & ~kSetBufMasks) != 0) {
    return refuse(vi, VI_ERROR_INV_MASK);
  }
  // The buffers are the session's own: a lock elsewhere does not matter.
  return with_link(vi, LockRule::kAnySession, [&](Session& session, const IoSettings& io) {
    return io_layer::set_buffer(session, io, mask, size);
  });
}

ViStatus Library::flush(ViSession vi, ViUInt16 mask) {
  if (!is_flush_mask(mask)) {
    return refuse(vi, VI_ERROR_INV_MASK);
  }
  return with_link(vi, LockRule::kLockHolders, [&](Session& session, const IoSettings& io) {
    return io_layer::flush(session, io, mask);
  });
}

ViStatus Library::buffered_read(ViSession vi, ViPBuf buffer, ViUInt32 count, ViPUInt32 ret_count) {
  const ViStatus refused = buffer == nullptr && count != 0 ? VI_ERROR_USER_BUF : VI_SUCCESS;
  return counted_transfer(vi, ret_count, refused,
                          [&](Session& session, const IoSettings& io, uint32_t& done) {
                            return io_layer::buffered_read(session, io, buffer, count, done);
                          });
}

ViStatus Library::buffered_write(ViSession vi, ViConstBuf buffer, ViUInt32 count,
                                 ViPUInt32 ret_count) {
  const ViStatus refused = buffer == nullptr && count != 0 ? VI_ERROR_USER_BUF : VI_SUCCESS;
  return counted_transfer(vi, ret_count, refused,
                          [&](Session& session, const IoSettings& io, uint32_t& done) {
                            return io_layer::buffered_write(session, io, buffer, count, done);
                          });
}

ViStatus Library::read_to_file(ViSession vi, ViConstString path, ViUInt32 count,
                               ViPUInt32 ret_count) {
  const ViStatus refused = path == nullptr ? VI_ERROR_FILE_ACCESS : VI_SUCCESS;
  return counted_transfer(vi, ret_count, refused,
                          [&](Session& session, const IoSettings& io, uint32_t& done) {
                            return io_layer::read_to_file(session, io, path, count, done);
                          });
}

ViStatus Library::write_from_file(ViSession vi, ViConstString path, ViUInt32 count,
                                  ViPUInt32 ret_count) {
  const ViStatus refused = path == nullptr ? VI_ERROR_FILE_ACCESS : VI_SUCCESS;
  return counted_transfer(vi, ret_count, refused,
                          [&](Session& session, const IoSettings& io, uint32_t& done) {
                            return io_layer::write_from_file(session, io, path, count, done);
                          });
}

}  // namespace visa
