// viReadToFile and viWriteFromFile: a message between the device and a
// file, streamed in pieces so that neither side is held in memory whole,
// within one timeout for the whole call.
#ifndef MORVELT_VISA_IO_FILE_TRANSFER_H
#define MORVELT_VISA_IO_FILE_TRANSFER_H

#include <cstdint>

#include "visa/io/message_io.h"

namespace visa::io {

// Reads up to count bytes of one message, with viRead's rules and statuses,
// into the file at path: appended to it when append is set
// (VI_ATTR_FILE_APPEND_EN), else replacing it. VI_ERROR_FILE_ACCESS when
// the file cannot be opened, VI_ERROR_FILE_IO when writing it fails.
ViStatus read_to_file(MessageIo& io, const char* path, uint32_t count, bool append,
                      const IoSettings& settings, uint32_t& transferred);

// Writes the first count bytes of the file at path (all of it when shorter)
// as one message, END with its last byte when settings.send_end.
ViStatus write_from_file(MessageIo& io, const char* path, uint32_t count,
                         const IoSettings& settings, uint32_t& transferred);

}  // namespace visa::io

#endif
