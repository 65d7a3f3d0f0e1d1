#include "visa/api/io_layer.h"

namespace visa::io_layer {

ViStatus set_buffer(Session&, const IoSettings&, ViUInt16, ViUInt32) { return VI_ERROR_NSUP_OPER; }

ViStatus flush(Session&, const IoSettings&, ViUInt16) { return VI_ERROR_NSUP_OPER; }

ViStatus buffered_read(Session&, const IoSettings&, ViByte*, ViUInt32, ViUInt32& done) {
  done = 0;
  return VI_ERROR_NSUP_OPER;
}

ViStatus buffered_write(Session&, const IoSettings&, const ViByte*, ViUInt32, ViUInt32& done) {
  done = 0;
  return VI_ERROR_NSUP_OPER;
}

ViStatus read_to_file(Session&, const IoSettings&, const char*, ViUInt32, ViUInt32& done) {
  done = 0;
  return VI_ERROR_NSUP_OPER;
}

ViStatus write_from_file(Session&, const IoSettings&, const char*, ViUInt32, ViUInt32& done) {
  done = 0;
  return VI_ERROR_NSUP_OPER;
}

ViStatus assert_trigger(Session&, const IoSettings&, ViUInt16) { return VI_ERROR_NSUP_OPER; }

ViStatus control_ren(Session&, const IoSettings&, ViUInt16) { return VI_ERROR_NSUP_OPER; }

}  // namespace visa::io_layer
