// The exported VISA functions. Only these are visible outside the library
// (hidden visibility by default, and the version script morvelt-visa.map).
#include "visa/api/session_table.h"
#include "visa/api/visa_abi.h"
#include "visa/find/find_lists.h"

#if defined(_WIN32)
#define MORVELT_VISA_EXPORT
#else
#define MORVELT_VISA_EXPORT __attribute__((visibility("default")))
#endif

extern "C" {

MORVELT_VISA_EXPORT ViStatus VISA_CALL viOpenDefaultRM(ViPSession vi) {
  return visa::sessions().open_default_rm(vi);
}

MORVELT_VISA_EXPORT ViStatus VISA_CALL viOpen(ViSession sesn, ViConstRsrc name, ViAccessMode mode,
                                              ViUInt32 timeout, ViPSession vi) {
  return visa::sessions().open(sesn, name, mode, timeout, vi);
}

MORVELT_VISA_EXPORT ViStatus VISA_CALL viSetAttribute(ViObject vi, ViAttr attr,
                                                      ViAttrState value) {
  return visa::sessions().set_attribute(vi, attr, value);
}

MORVELT_VISA_EXPORT ViStatus VISA_CALL viWrite(ViSession vi, ViConstBuf buf, ViUInt32 count,
                                               ViPUInt32 ret_count) {
  return visa::sessions().write(vi, buf, count, ret_count);
}

MORVELT_VISA_EXPORT ViStatus VISA_CALL viRead(ViSession vi, ViBuf buf, ViUInt32 count,
                                              ViPUInt32 ret_count) {
  return visa::sessions().read(vi, buf, count, ret_count);
}

MORVELT_VISA_EXPORT ViStatus VISA_CALL viClose(ViObject vi) {
  if (visa::find::find_lists().close(vi)) return VI_SUCCESS;
  const ViStatus status = visa::sessions().close(vi);
  // A resource manager takes its find lists with it.
  if (status == VI_SUCCESS) visa::find::find_lists().close_all_of(vi);
  return status;
}

MORVELT_VISA_EXPORT ViStatus VISA_CALL viFindRsrc(ViSession sesn, ViConstString expr,
                                                  ViPFindList vi, ViPUInt32 ret_count,
                                                  ViChar* desc) {
  if (vi != nullptr) *vi = VI_NULL;
  if (ret_count != nullptr) *ret_count = 0;
  if (!visa::sessions().is_resource_manager(sesn)) return VI_ERROR_INV_OBJECT;
  return visa::find::find_lists().find(sesn, expr, vi, ret_count, desc);
}

MORVELT_VISA_EXPORT ViStatus VISA_CALL viFindNext(ViFindList vi, ViChar* desc) {
  return visa::find::find_lists().next(vi, desc);
}

}  // extern "C"
