// Our own declarations of the VISA types, status values, attributes and the
// functions the tool uses, written from the published VISA standard.
// Shared by the tool (which binds the functions at run time) and by our
// VISA library (which exports them).
#ifndef MORVELT_VISA_ABI_H
#define MORVELT_VISA_ABI_H

#include <stdint.h>

// The standard's calling convention: stdcall on 32-bit Windows, the
// platform default everywhere else.
#if defined(_WIN32) && !defined(_WIN64)
#define VISA_CALL __stdcall
#else
#define VISA_CALL
#endif

typedef uint32_t ViUInt32;
typedef int32_t ViInt32;
typedef uint16_t ViUInt16;
typedef unsigned char ViByte;
typedef ViUInt32 ViObject;
typedef ViObject ViSession;
typedef ViSession* ViPSession;
typedef ViInt32 ViStatus;
typedef ViUInt32 ViAttr;
typedef ViUInt32 ViAccessMode;
typedef ViByte* ViBuf;
typedef const ViByte* ViConstBuf;
typedef ViUInt32* ViPUInt32;
typedef const char* ViConstRsrc;
typedef char ViChar;
typedef const ViChar* ViConstString;
typedef ViObject ViFindList;
typedef ViFindList* ViPFindList;

// Attribute values are as wide as a pointer: 64 bits on 64-bit platforms.
#if UINTPTR_MAX > 0xFFFFFFFFu
typedef uint64_t ViAttrState;
#else
typedef ViUInt32 ViAttrState;
#endif

#define VI_NULL 0
#define VI_FALSE 0
#define VI_TRUE 1

// Completion and error codes. Error codes have the sign bit set, so every
// failure reads as a negative ViStatus.
#define VISA_ERROR_SIGN (-2147483647L - 1)
#define VI_SUCCESS ((ViStatus)0)
#define VI_SUCCESS_TERM_CHAR ((ViStatus)0x3FFF0005L)
#define VI_SUCCESS_MAX_CNT ((ViStatus)0x3FFF0006L)
#define VI_WARN_NULL_OBJECT ((ViStatus)0x3FFF0082L)
#define VI_WARN_NSUP_BUF ((ViStatus)0x3FFF0088L)
#define VI_ERROR_SYSTEM_ERROR ((ViStatus)(VISA_ERROR_SIGN + 0x3FFF0000L))
#define VI_ERROR_INV_OBJECT ((ViStatus)(VISA_ERROR_SIGN + 0x3FFF000EL))
#define VI_ERROR_RSRC_LOCKED ((ViStatus)(VISA_ERROR_SIGN + 0x3FFF000FL))
#define VI_ERROR_INV_EXPR ((ViStatus)(VISA_ERROR_SIGN + 0x3FFF0010L))
#define VI_ERROR_RSRC_NFOUND ((ViStatus)(VISA_ERROR_SIGN + 0x3FFF0011L))
#define VI_ERROR_INV_RSRC_NAME ((ViStatus)(VISA_ERROR_SIGN + 0x3FFF0012L))
#define VI_ERROR_INV_ACC_MODE ((ViStatus)(VISA_ERROR_SIGN + 0x3FFF0013L))
#define VI_ERROR_TMO ((ViStatus)(VISA_ERROR_SIGN + 0x3FFF0015L))
#define VI_ERROR_CLOSING_FAILED ((ViStatus)(VISA_ERROR_SIGN + 0x3FFF0016L))
#define VI_ERROR_NSUP_ATTR ((ViStatus)(VISA_ERROR_SIGN + 0x3FFF001DL))
#define VI_ERROR_NSUP_ATTR_STATE ((ViStatus)(VISA_ERROR_SIGN + 0x3FFF001EL))
#define VI_ERROR_ABORT ((ViStatus)(VISA_ERROR_SIGN + 0x3FFF0030L))
#define VI_ERROR_INV_SETUP ((ViStatus)(VISA_ERROR_SIGN + 0x3FFF003AL))
#define VI_ERROR_ALLOC ((ViStatus)(VISA_ERROR_SIGN + 0x3FFF003CL))
#define VI_ERROR_INV_MASK ((ViStatus)(VISA_ERROR_SIGN + 0x3FFF003DL))
#define VI_ERROR_IO ((ViStatus)(VISA_ERROR_SIGN + 0x3FFF003EL))
#define VI_ERROR_FILE_ACCESS ((ViStatus)(VISA_ERROR_SIGN + 0x3FFF00A1L))
#define VI_ERROR_FILE_IO ((ViStatus)(VISA_ERROR_SIGN + 0x3FFF00A2L))
#define VI_ERROR_NSUP_OPER ((ViStatus)(VISA_ERROR_SIGN + 0x3FFF0067L))
#define VI_ERROR_USER_BUF ((ViStatus)(VISA_ERROR_SIGN + 0x3FFF0071L))
#define VI_ERROR_INV_PARAMETER ((ViStatus)(VISA_ERROR_SIGN + 0x3FFF0078L))
#define VI_ERROR_LIBRARY_NFOUND ((ViStatus)(VISA_ERROR_SIGN + 0x3FFF009EL))
#define VI_ERROR_CONN_LOST ((ViStatus)(VISA_ERROR_SIGN + 0x3FFF00A6L))
#define VI_ERROR_RSRC_BUSY ((ViStatus)(VISA_ERROR_SIGN + 0x3FFF0072L))

// viOpen access modes.
#define VI_NO_LOCK ((ViAccessMode)0)
#define VI_EXCLUSIVE_LOCK ((ViAccessMode)1)
#define VI_SHARED_LOCK ((ViAccessMode)2)
#define VI_LOAD_CONFIG ((ViAccessMode)4)

#define VI_ATTR_SEND_END_EN ((ViAttr)0x3FFF0016UL)
#define VI_ATTR_TERMCHAR ((ViAttr)0x3FFF0018UL)
#define VI_ATTR_TMO_VALUE ((ViAttr)0x3FFF001AUL)
#define VI_ATTR_TERMCHAR_EN ((ViAttr)0x3FFF0038UL)
// Size of the buffers viFindRsrc and viFindNext write a resource name into.
#define VI_FIND_BUFLEN 256
#define VI_TMO_IMMEDIATE 0UL
#define VI_TMO_INFINITE 0xFFFFFFFFUL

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

// Prototypes of the exported functions (implemented by visa/, never linked
// by the tool, which only binds them at run time).
ViStatus VISA_CALL viOpenDefaultRM(ViPSession vi);
ViStatus VISA_CALL viOpen(ViSession sesn, ViConstRsrc name, ViAccessMode mode, ViUInt32 timeout,
                          ViPSession vi);
ViStatus VISA_CALL viSetAttribute(ViObject vi, ViAttr attr, ViAttrState value);
ViStatus VISA_CALL viWrite(ViSession vi, ViConstBuf buf, ViUInt32 count, ViPUInt32 ret_count);
ViStatus VISA_CALL viRead(ViSession vi, ViBuf buf, ViUInt32 count, ViPUInt32 ret_count);
ViStatus VISA_CALL viClose(ViObject vi);
ViStatus VISA_CALL viFindRsrc(ViSession sesn, ViConstString expr, ViPFindList vi,
                              ViPUInt32 ret_count, ViChar* desc);
ViStatus VISA_CALL viFindNext(ViFindList vi, ViChar* desc);

#ifdef __cplusplus
}
#endif

#endif
