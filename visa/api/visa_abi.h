// The VISA declarations the tool binds at run time: the public headers
// (visa/include/visa.h, written from the published VISA standard) and a
// pointer type for each function the tool uses (the six of a reload, and
// the search of --list). Our VISA library exports those and the rest of
// visa.h.
#ifndef MORVELT_VISA_ABI_H
#define MORVELT_VISA_ABI_H

#include "visa/include/visa.h"

// The standard's calling convention: stdcall on 32-bit Windows, the
// platform default everywhere else.
#define VISA_CALL _VI_FUNC

#ifdef __cplusplus
extern "C" {
#endif

// Pointer types for run-time binding.
typedef ViStatus(VISA_CALL* ViOpenDefaultRMFunc)(ViPSession vi);
typedef ViStatus(VISA_CALL* ViOpenFunc)(ViSession sesn, ViConstRsrc name, ViAccessMode mode,
                                        ViUInt32 timeout, ViPSession vi);
typedef ViStatus(VISA_CALL* ViSetAttributeFunc)(ViObject vi, ViAttr attr, ViAttrState value);
typedef ViStatus(VISA_CALL* ViWriteFunc)(ViSession vi, ViConstBuf buf, ViUInt32 count,
                                         ViPUInt32 ret_count);
typedef ViStatus(VISA_CALL* ViReadFunc)(ViSession vi, ViBuf buf, ViUInt32 count,
                                        ViPUInt32 ret_count);
typedef ViStatus(VISA_CALL* ViCloseFunc)(ViObject vi);
typedef ViStatus(VISA_CALL* ViFindRsrcFunc)(ViSession sesn, ViConstString expr, ViPFindList vi,
                                            ViPUInt32 ret_count, ViChar* desc);
typedef ViStatus(VISA_CALL* ViFindNextFunc)(ViFindList vi, ViChar* desc);

#ifdef __cplusplus
}
#endif

#endif
