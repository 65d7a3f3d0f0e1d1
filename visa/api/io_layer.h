// The operations of the VISA I/O rules and formatted-I/O buffers as the
// sessions reach them: the one place where the I/O layer (visa/io/) comes
// in. Each is called with the session's I/O lock held and its link open,
// with the I/O attributes as the call sees them.
#ifndef MORVELT_VISA_IO_LAYER_H
#define MORVELT_VISA_IO_LAYER_H

#include "visa/api/session.h"

namespace visa::io_layer {

ViStatus set_buffer(Session& session, const IoSettings& io, ViUInt16 mask, ViUInt32 size);
ViStatus flush(Session& session, const IoSettings& io, ViUInt16 mask);
ViStatus buffered_read(Session& session, const IoSettings& io, ViByte* buffer, ViUInt32 count,
                       uint32_t& done);
ViStatus buffered_write(Session& session, const IoSettings& io, const ViByte* buffer,
                        ViUInt32 count, uint32_t& done);
ViStatus read_to_file(Session& session, const IoSettings& io, const char* path, ViUInt32 count,
                      uint32_t& done);
ViStatus write_from_file(Session& session, const IoSettings& io, const char* path, ViUInt32 count,
                         uint32_t& done);
ViStatus read_status_byte(Session& session, const IoSettings& io, ViUInt16& status_byte);
ViStatus clear(Session& session, const IoSettings& io);
ViStatus assert_trigger(Session& session, const IoSettings& io, ViUInt16 protocol);
ViStatus control_ren(Session& session, const IoSettings& io, ViUInt16 mode);

}  // namespace visa::io_layer

#endif
