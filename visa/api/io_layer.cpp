#include "visa/api/io_layer.h"

#include "visa/io/file_transfer.h"

namespace visa::io_layer {

namespace {

io::BufferModes buffer_modes(const IoSettings& io) {
  io::BufferModes modes;
  modes.flush_read_on_access = io.read_buffer_mode == VI_FLUSH_ON_ACCESS;
  modes.flush_write_on_access = io.write_buffer_mode == VI_FLUSH_ON_ACCESS;
  return modes;
}

}  // namespace

ViStatus set_buffer(Session& session, const IoSettings& io, ViUInt16 mask, ViUInt32 size) {
  const ViStatus status = session.buffers->set_size(mask, size, io);
  session.values.set(AttributeSlot::kReadBufferSize, session.buffers->read_size());
  session.values.set(AttributeSlot::kWriteBufferSize, session.buffers->write_size());
  return status;
}

ViStatus flush(Session& session, const IoSettings& io, ViUInt16 mask) {
  ViStatus status = session.buffers->flush(mask, io);
  if (status < VI_SUCCESS) return status;
  // The low-level buffers are also the driver's queues, where it has them
  // (a serial port); flushing the input queue drops it, as VISA says.
  const bool discard_received = (mask & (VI_IO_IN_BUF | VI_IO_IN_BUF_DISCARD)) != 0;
  const bool send_unsent = (mask & VI_IO_OUT_BUF) != 0;
  const bool discard_unsent = (mask & VI_IO_OUT_BUF_DISCARD) != 0;
  if (discard_received || send_unsent || discard_unsent) {
    const ViStatus flushed = session.link->flush_driver(discard_received, send_unsent,
                                                        discard_unsent,
                                                        session.rules->deadline_for(io));
    if (flushed < VI_SUCCESS) return flushed;
  }
  return status;
}

ViStatus buffered_read(Session& session, const IoSettings& io, ViByte* buffer, ViUInt32 count,
                       uint32_t& done) {
  return session.buffers->read(buffer, count, io, buffer_modes(io), done);
}

ViStatus buffered_write(Session& session, const IoSettings& io, const ViByte* buffer,
                        ViUInt32 count, uint32_t& done) {
  return session.buffers->write(buffer, count, io, buffer_modes(io), done);
}

ViStatus read_to_file(Session& session, const IoSettings& io, const char* path, ViUInt32 count,
                      uint32_t& done) {
  return io::read_to_file(*session.rules, path, count, io.file_append, io, done);
}

ViStatus write_from_file(Session& session, const IoSettings& io, const char* path, ViUInt32 count,
                         uint32_t& done) {
  return io::write_from_file(*session.rules, path, count, io, done);
}

ViStatus read_status_byte(Session& session, const IoSettings& io, ViUInt16& status_byte) {
  // The 488.2 strings protocol, and a transport with no status byte of its
  // own (a raw socket), ask the device in words.
  if (io.io_protocol != VI_PROT_4882_STRS) {
    uint8_t byte = 0;
    const ViStatus status = session.link->read_status_byte(io, byte);
    if (status != VI_ERROR_NSUP_OPER) {
      status_byte = byte;
      return status;
    }
  }
  return session.rules->query_status_byte(io, status_byte);
}

ViStatus clear(Session& session, const IoSettings& io) {
  // What the device dropped is dropped here as well: nothing kept from an
  // earlier reply, nothing gathered for a write.
  session.rules->drop_kept();
  session.buffers->flush(io::kReadBufDiscard | io::kWriteBufDiscard, io);
  return session.link->clear(io);
}

ViStatus assert_trigger(Session& session, const IoSettings& io, ViUInt16 protocol) {
  // Message-based transports know one way to trigger.
  if (protocol != VI_TRIG_PROT_DEFAULT) return VI_ERROR_INV_PROT;
  return session.link->assert_trigger(io);
}

ViStatus control_ren(Session& session, const IoSettings& io, ViUInt16 mode) {
  if (mode > VI_GPIB_REN_ADDRESS_GTL) return VI_ERROR_INV_MODE;
  return session.link->control_ren(io, mode);
}

}  // namespace visa::io_layer
