/*
 * visa.h: the VISA library interface for message-based instruments, written
 * for the morvelt VISA library from the published VISA standard's
 * textual-language binding: the VISA types beyond visatype.h, every
 * completion and error code, the attributes of the resource manager and of
 * the INSTR and SOCKET classes (with the GPIB and serial ones a program may
 * name), the event types, the values and ranges, the event handler type, and
 * the prototypes of the functions the library exports.
 *
 * The library is libmorvelt-visa (morvelt-visa.dll on Windows); see
 * morvelt-visa(7) for what each function does in it.
 */
#ifndef __VISA_HEADER__
#define __VISA_HEADER__

#include <stdarg.h>

#include "visatype.h"

#if defined(__cplusplus) || defined(__cplusplus__)
extern "C" {
#endif

/* The version of the standard this header follows (5.8). */
#define VI_SPEC_VERSION (0x00500800UL)

/* ---- Types ---------------------------------------------------------- */

typedef ViObject ViEvent;
typedef ViEvent _VI_PTR ViPEvent;
typedef ViObject ViFindList;
typedef ViFindList _VI_PTR ViPFindList;

/* Values as wide as a pointer: attribute values, bus addresses and sizes. */
#if defined(_VI_ENV_IS_64_BIT)
typedef ViUInt64 ViBusAddress;
typedef ViUInt64 ViBusSize;
typedef ViUInt64 ViAttrState;
#else
typedef ViUInt32 ViBusAddress;
typedef ViUInt32 ViBusSize;
typedef ViUInt32 ViAttrState;
#endif
typedef ViBusAddress _VI_PTR ViPBusAddress;
typedef ViBusSize _VI_PTR ViPBusSize;
typedef ViUInt64 ViBusAddress64;
typedef ViBusAddress64 _VI_PTR ViPBusAddress64;

typedef ViUInt32 ViEventType;
typedef ViEventType _VI_PTR ViPEventType;
typedef ViEventType _VI_PTR ViAEventType;
typedef void _VI_PTR ViPAttrState;
typedef ViAttr _VI_PTR ViPAttr;
typedef ViAttr _VI_PTR ViAAttr;

typedef ViString ViKeyId;
typedef ViConstString ViConstKeyId;
typedef ViPString ViPKeyId;
typedef ViUInt32 ViJobId;
typedef ViJobId _VI_PTR ViPJobId;
typedef ViUInt32 ViAccessMode;
typedef ViAccessMode _VI_PTR ViPAccessMode;
typedef ViUInt32 ViEventFilter;

typedef va_list ViVAList;

/* An event handler: called with the session, the event type, the event
 * object and the user handle given to viInstallHandler. */
typedef ViStatus(_VI_FUNCH _VI_PTR ViHndlr)(ViSession vi, ViEventType eventType, ViEvent event,
                                            ViAddr userHandle);

/* ---- Functions the library exports ------------------------------------ */

/* Resource manager. */
ViStatus _VI_FUNC viOpenDefaultRM(ViPSession vi);
ViStatus _VI_FUNC viFindRsrc(ViSession sesn, ViConstString expr, ViPFindList vi, ViPUInt32 retCnt,
                             ViChar _VI_FAR desc[]);
ViStatus _VI_FUNC viFindNext(ViFindList vi, ViChar _VI_FAR desc[]);
ViStatus _VI_FUNC viParseRsrc(ViSession rmSesn, ViConstRsrc rsrcName, ViPUInt16 intfType,
                              ViPUInt16 intfNum);
ViStatus _VI_FUNC viParseRsrcEx(ViSession rmSesn, ViConstRsrc rsrcName, ViPUInt16 intfType,
                                ViPUInt16 intfNum, ViChar _VI_FAR rsrcClass[],
                                ViChar _VI_FAR expandedUnaliasedName[],
                                ViChar _VI_FAR aliasIfExists[]);
ViStatus _VI_FUNC viOpen(ViSession sesn, ViConstRsrc name, ViAccessMode mode, ViUInt32 timeout,
                         ViPSession vi);

/* Every object: resource managers, sessions, find lists, events. */
ViStatus _VI_FUNC viClose(ViObject vi);
ViStatus _VI_FUNC viSetAttribute(ViObject vi, ViAttr attrName, ViAttrState attrValue);
ViStatus _VI_FUNC viGetAttribute(ViObject vi, ViAttr attrName, void _VI_PTR attrValue);
ViStatus _VI_FUNC viStatusDesc(ViObject vi, ViStatus status, ViChar _VI_FAR desc[]);
ViStatus _VI_FUNC viTerminate(ViObject vi, ViUInt16 degree, ViJobId jobId);

/* Locks. */
ViStatus _VI_FUNC viLock(ViSession vi, ViAccessMode lockType, ViUInt32 timeout,
                         ViConstKeyId requestedKey, ViChar _VI_FAR accessKey[]);
ViStatus _VI_FUNC viUnlock(ViSession vi);

/* Events. */
ViStatus _VI_FUNC viEnableEvent(ViSession vi, ViEventType eventType, ViUInt16 mechanism,
                                ViEventFilter context);
ViStatus _VI_FUNC viDisableEvent(ViSession vi, ViEventType eventType, ViUInt16 mechanism);
ViStatus _VI_FUNC viDiscardEvents(ViSession vi, ViEventType eventType, ViUInt16 mechanism);
ViStatus _VI_FUNC viWaitOnEvent(ViSession vi, ViEventType inEventType, ViUInt32 timeout,
                                ViPEventType outEventType, ViPEvent outContext);
ViStatus _VI_FUNC viInstallHandler(ViSession vi, ViEventType eventType, ViHndlr handler,
                                   ViAddr userHandle);
ViStatus _VI_FUNC viUninstallHandler(ViSession vi, ViEventType eventType, ViHndlr handler,
                                     ViAddr userHandle);

/* Basic I/O. */
ViStatus _VI_FUNC viRead(ViSession vi, ViPBuf buf, ViUInt32 cnt, ViPUInt32 retCnt);
ViStatus _VI_FUNC viReadAsync(ViSession vi, ViPBuf buf, ViUInt32 cnt, ViPJobId jobId);
ViStatus _VI_FUNC viReadToFile(ViSession vi, ViConstString filename, ViUInt32 cnt,
                               ViPUInt32 retCnt);
ViStatus _VI_FUNC viWrite(ViSession vi, ViConstBuf buf, ViUInt32 cnt, ViPUInt32 retCnt);
ViStatus _VI_FUNC viWriteAsync(ViSession vi, ViConstBuf buf, ViUInt32 cnt, ViPJobId jobId);
ViStatus _VI_FUNC viWriteFromFile(ViSession vi, ViConstString filename, ViUInt32 cnt,
                                  ViPUInt32 retCnt);
ViStatus _VI_FUNC viAssertTrigger(ViSession vi, ViUInt16 protocol);
ViStatus _VI_FUNC viReadSTB(ViSession vi, ViPUInt16 status);
ViStatus _VI_FUNC viClear(ViSession vi);
ViStatus _VI_FUNC viGpibControlREN(ViSession vi, ViUInt16 mode);

/* Formatted I/O buffers. */
ViStatus _VI_FUNC viSetBuf(ViSession vi, ViUInt16 mask, ViUInt32 size);
ViStatus _VI_FUNC viFlush(ViSession vi, ViUInt16 mask);
ViStatus _VI_FUNC viBufWrite(ViSession vi, ViConstBuf buf, ViUInt32 cnt, ViPUInt32 retCnt);
ViStatus _VI_FUNC viBufRead(ViSession vi, ViPBuf buf, ViUInt32 cnt, ViPUInt32 retCnt);

/* ---- Attributes ---------------------------------------------------------- */

/* Every resource (the resource manager included where it applies). */
#define VI_ATTR_RSRC_CLASS (0xBFFF0001UL)
#define VI_ATTR_RSRC_NAME (0xBFFF0002UL)
#define VI_ATTR_RSRC_IMPL_VERSION (0x3FFF0003UL)
#define VI_ATTR_RSRC_LOCK_STATE (0x3FFF0004UL)
#define VI_ATTR_MAX_QUEUE_LENGTH (0x3FFF0005UL)
#define VI_ATTR_USER_DATA_32 (0x3FFF0007UL)
#define VI_ATTR_USER_DATA_64 (0x3FFF000AUL)
#define VI_ATTR_RSRC_SPEC_VERSION (0x3FFF0170UL)
#define VI_ATTR_RSRC_MANF_NAME (0xBFFF0174UL)
#define VI_ATTR_RSRC_MANF_ID (0x3FFF0175UL)
#define VI_ATTR_RM_SESSION (0x3FFF00C4UL)
#define VI_ATTR_INTF_TYPE (0x3FFF0171UL)
#define VI_ATTR_INTF_NUM (0x3FFF0176UL)
#define VI_ATTR_INTF_INST_NAME (0xBFFF00E9UL)
#define VI_ATTR_INTF_PARENT_NUM (0x3FFF0101UL)
#define VI_ATTR_TMO_VALUE (0x3FFF001AUL)
#define VI_ATTR_TRIG_ID (0x3FFF0177UL)
#define VI_ATTR_DMA_ALLOW_EN (0x3FFF001EUL)
#if defined(_VI_ENV_IS_64_BIT)
#define VI_ATTR_USER_DATA VI_ATTR_USER_DATA_64
#else
#define VI_ATTR_USER_DATA VI_ATTR_USER_DATA_32
#endif

/* Message-based I/O (INSTR, SOCKET and the interface classes). */
#define VI_ATTR_SEND_END_EN (0x3FFF0016UL)
#define VI_ATTR_TERMCHAR (0x3FFF0018UL)
#define VI_ATTR_IO_PROT (0x3FFF001CUL)
#define VI_ATTR_RD_BUF_OPER_MODE (0x3FFF002AUL)
#define VI_ATTR_RD_BUF_SIZE (0x3FFF002BUL)
#define VI_ATTR_WR_BUF_OPER_MODE (0x3FFF002DUL)
#define VI_ATTR_WR_BUF_SIZE (0x3FFF002EUL)
#define VI_ATTR_SUPPRESS_END_EN (0x3FFF0036UL)
#define VI_ATTR_TERMCHAR_EN (0x3FFF0038UL)
#define VI_ATTR_FILE_APPEND_EN (0x3FFF0192UL)
#define VI_ATTR_4882_COMPLIANT (0x3FFF019FUL)
#define VI_ATTR_DEV_STATUS_BYTE (0x3FFF0189UL)

/* Manufacturer and model (USB, and the VXI and PXI buses). */
#define VI_ATTR_MANF_NAME (0xBFFF0072UL)
#define VI_ATTR_MODEL_NAME (0xBFFF0077UL)
#define VI_ATTR_MANF_ID (0x3FFF00D9UL)
#define VI_ATTR_MODEL_CODE (0x3FFF00DFUL)

/* TCPIP INSTR and SOCKET. */
#define VI_ATTR_TCPIP_ADDR (0xBFFF0195UL)
#define VI_ATTR_TCPIP_HOSTNAME (0xBFFF0196UL)
#define VI_ATTR_TCPIP_PORT (0x3FFF0197UL)
#define VI_ATTR_TCPIP_DEVICE_NAME (0xBFFF0199UL)
#define VI_ATTR_TCPIP_NODELAY (0x3FFF019AUL)
#define VI_ATTR_TCPIP_KEEPALIVE (0x3FFF019BUL)
#define VI_ATTR_TCPIP_HISLIP_OVERLAP_EN (0x3FFF0300UL)
#define VI_ATTR_TCPIP_HISLIP_VERSION (0x3FFF0301UL)
#define VI_ATTR_TCPIP_HISLIP_MAX_MESSAGE_KB (0x3FFF0302UL)
#define VI_ATTR_TCPIP_IS_HISLIP (0x3FFF0303UL)

/* USB INSTR and RAW. */
#define VI_ATTR_USB_SERIAL_NUM (0xBFFF01A0UL)
#define VI_ATTR_USB_INTFC_NUM (0x3FFF01A1UL)
#define VI_ATTR_USB_BULK_OUT_PIPE (0x3FFF01A2UL)
#define VI_ATTR_USB_BULK_IN_PIPE (0x3FFF01A3UL)
#define VI_ATTR_USB_INTR_IN_PIPE (0x3FFF01A4UL)
#define VI_ATTR_USB_CLASS (0x3FFF01A5UL)
#define VI_ATTR_USB_SUBCLASS (0x3FFF01A6UL)
#define VI_ATTR_USB_PROTOCOL (0x3FFF01A7UL)
#define VI_ATTR_USB_ALT_SETTING (0x3FFF01A8UL)
#define VI_ATTR_USB_END_IN (0x3FFF01A9UL)
#define VI_ATTR_USB_NUM_INTFCS (0x3FFF01AAUL)
#define VI_ATTR_USB_NUM_PIPES (0x3FFF01ABUL)
#define VI_ATTR_USB_BULK_OUT_STATUS (0x3FFF01ACUL)
#define VI_ATTR_USB_BULK_IN_STATUS (0x3FFF01ADUL)
#define VI_ATTR_USB_INTR_IN_STATUS (0x3FFF01AEUL)
#define VI_ATTR_USB_MAX_INTR_SIZE (0x3FFF01AFUL)
#define VI_ATTR_USB_CTRL_PIPE (0x3FFF01B0UL)

/* GPIB INSTR and INTFC. */
#define VI_ATTR_GPIB_READDR_EN (0x3FFF001BUL)
#define VI_ATTR_GPIB_ATN_STATE (0x3FFF0057UL)
#define VI_ATTR_GPIB_ADDR_STATE (0x3FFF005CUL)
#define VI_ATTR_GPIB_CIC_STATE (0x3FFF005EUL)
#define VI_ATTR_GPIB_NDAC_STATE (0x3FFF0062UL)
#define VI_ATTR_GPIB_SRQ_STATE (0x3FFF0067UL)
#define VI_ATTR_GPIB_SYS_CNTRL_STATE (0x3FFF0068UL)
#define VI_ATTR_GPIB_HS488_CBL_LEN (0x3FFF0069UL)
#define VI_ATTR_GPIB_PRIMARY_ADDR (0x3FFF0172UL)
#define VI_ATTR_GPIB_SECONDARY_ADDR (0x3FFF0173UL)
#define VI_ATTR_GPIB_REN_STATE (0x3FFF0181UL)
#define VI_ATTR_GPIB_UNADDR_EN (0x3FFF0184UL)

/* ASRL INSTR. */
#define VI_ATTR_ASRL_BAUD (0x3FFF0021UL)
#define VI_ATTR_ASRL_DATA_BITS (0x3FFF0022UL)
#define VI_ATTR_ASRL_PARITY (0x3FFF0023UL)
#define VI_ATTR_ASRL_STOP_BITS (0x3FFF0024UL)
#define VI_ATTR_ASRL_FLOW_CNTRL (0x3FFF0025UL)
#define VI_ATTR_ASRL_AVAIL_NUM (0x3FFF00ACUL)
#define VI_ATTR_ASRL_CTS_STATE (0x3FFF00AEUL)
#define VI_ATTR_ASRL_DCD_STATE (0x3FFF00AFUL)
#define VI_ATTR_ASRL_DISCARD_NULL (0x3FFF00B0UL)
#define VI_ATTR_ASRL_DSR_STATE (0x3FFF00B1UL)
#define VI_ATTR_ASRL_DTR_STATE (0x3FFF00B2UL)
#define VI_ATTR_ASRL_END_IN (0x3FFF00B3UL)
#define VI_ATTR_ASRL_END_OUT (0x3FFF00B4UL)
#define VI_ATTR_ASRL_REPLACE_CHAR (0x3FFF00BEUL)
#define VI_ATTR_ASRL_RI_STATE (0x3FFF00BFUL)
#define VI_ATTR_ASRL_RTS_STATE (0x3FFF00C0UL)
#define VI_ATTR_ASRL_XON_CHAR (0x3FFF00C1UL)
#define VI_ATTR_ASRL_XOFF_CHAR (0x3FFF00C2UL)
#define VI_ATTR_ASRL_CONNECTED (0x3FFF01BBUL)
#define VI_ATTR_ASRL_BREAK_STATE (0x3FFF01BCUL)
#define VI_ATTR_ASRL_BREAK_LEN (0x3FFF01BDUL)
#define VI_ATTR_ASRL_ALLOW_TRANSMIT (0x3FFF01BEUL)

/* Event objects. */
#define VI_ATTR_JOB_ID (0x3FFF4006UL)
#define VI_ATTR_EVENT_TYPE (0x3FFF4010UL)
#define VI_ATTR_RECV_TRIG_ID (0x3FFF4012UL)
#define VI_ATTR_STATUS (0x3FFF4025UL)
#define VI_ATTR_RET_COUNT_32 (0x3FFF4026UL)
#define VI_ATTR_BUFFER (0x3FFF4027UL)
#define VI_ATTR_RET_COUNT_64 (0x3FFF4028UL)
#define VI_ATTR_OPER_NAME (0xBFFF4042UL)
#define VI_ATTR_GPIB_RECV_CIC_STATE (0x3FFF4193UL)
#define VI_ATTR_RECV_TCPIP_ADDR (0xBFFF4198UL)
#define VI_ATTR_USB_RECV_INTR_SIZE (0x3FFF41B0UL)
#define VI_ATTR_USB_RECV_INTR_DATA (0xBFFF41B1UL)
#if defined(_VI_ENV_IS_64_BIT)
#define VI_ATTR_RET_COUNT VI_ATTR_RET_COUNT_64
#else
#define VI_ATTR_RET_COUNT VI_ATTR_RET_COUNT_32
#endif

/* ---- Event types ---------------------------------------------------------- */

#define VI_EVENT_IO_COMPLETION (0x3FFF2009UL)
#define VI_EVENT_TRIG (0xBFFF200AUL)
#define VI_EVENT_SERVICE_REQ (0x3FFF200BUL)
#define VI_EVENT_CLEAR (0x3FFF200DUL)
#define VI_EVENT_EXCEPTION (0xBFFF200EUL)
#define VI_EVENT_GPIB_CIC (0x3FFF2012UL)
#define VI_EVENT_GPIB_TALK (0x3FFF2013UL)
#define VI_EVENT_GPIB_LISTEN (0x3FFF2014UL)
#define VI_EVENT_TCPIP_CONNECT (0x3FFF2036UL)
#define VI_EVENT_USB_INTR (0x3FFF2037UL)
#define VI_ALL_ENABLED_EVENTS (0x3FFF7FFFUL)

/* ---- Completion and error codes -------------------------------------- */

/* Error codes have the sign bit set: every failure is a negative ViStatus.
 * Each code has the type ViStatus. */
#define _VI_ERROR (-2147483647L - 1)

#define VI_SUCCESS_EVENT_EN ((ViStatus)(0x3FFF0002L))
#define VI_SUCCESS_EVENT_DIS ((ViStatus)(0x3FFF0003L))
#define VI_SUCCESS_QUEUE_EMPTY ((ViStatus)(0x3FFF0004L))
#define VI_SUCCESS_TERM_CHAR ((ViStatus)(0x3FFF0005L))
#define VI_SUCCESS_MAX_CNT ((ViStatus)(0x3FFF0006L))
#define VI_SUCCESS_DEV_NPRESENT ((ViStatus)(0x3FFF007DL))
#define VI_SUCCESS_TRIG_MAPPED ((ViStatus)(0x3FFF007EL))
#define VI_SUCCESS_QUEUE_NEMPTY ((ViStatus)(0x3FFF0080L))
#define VI_SUCCESS_NCHAIN ((ViStatus)(0x3FFF0098L))
#define VI_SUCCESS_NESTED_SHARED ((ViStatus)(0x3FFF0099L))
#define VI_SUCCESS_NESTED_EXCLUSIVE ((ViStatus)(0x3FFF009AL))
#define VI_SUCCESS_SYNC ((ViStatus)(0x3FFF009BL))

#define VI_WARN_QUEUE_OVERFLOW ((ViStatus)(0x3FFF000CL))
#define VI_WARN_CONFIG_NLOADED ((ViStatus)(0x3FFF0077L))
#define VI_WARN_NULL_OBJECT ((ViStatus)(0x3FFF0082L))
#define VI_WARN_NSUP_ATTR_STATE ((ViStatus)(0x3FFF0084L))
#define VI_WARN_UNKNOWN_STATUS ((ViStatus)(0x3FFF0085L))
#define VI_WARN_NSUP_BUF ((ViStatus)(0x3FFF0088L))

#define VI_ERROR_SYSTEM_ERROR ((ViStatus)(_VI_ERROR + 0x3FFF0000L))
#define VI_ERROR_INV_OBJECT ((ViStatus)(_VI_ERROR + 0x3FFF000EL))
#define VI_ERROR_RSRC_LOCKED ((ViStatus)(_VI_ERROR + 0x3FFF000FL))
#define VI_ERROR_INV_EXPR ((ViStatus)(_VI_ERROR + 0x3FFF0010L))
#define VI_ERROR_RSRC_NFOUND ((ViStatus)(_VI_ERROR + 0x3FFF0011L))
#define VI_ERROR_INV_RSRC_NAME ((ViStatus)(_VI_ERROR + 0x3FFF0012L))
#define VI_ERROR_INV_ACC_MODE ((ViStatus)(_VI_ERROR + 0x3FFF0013L))
#define VI_ERROR_TMO ((ViStatus)(_VI_ERROR + 0x3FFF0015L))
#define VI_ERROR_CLOSING_FAILED ((ViStatus)(_VI_ERROR + 0x3FFF0016L))
#define VI_ERROR_INV_DEGREE ((ViStatus)(_VI_ERROR + 0x3FFF001BL))
#define VI_ERROR_INV_JOB_ID ((ViStatus)(_VI_ERROR + 0x3FFF001CL))
#define VI_ERROR_NSUP_ATTR ((ViStatus)(_VI_ERROR + 0x3FFF001DL))
#define VI_ERROR_NSUP_ATTR_STATE ((ViStatus)(_VI_ERROR + 0x3FFF001EL))
#define VI_ERROR_ATTR_READONLY ((ViStatus)(_VI_ERROR + 0x3FFF001FL))
#define VI_ERROR_INV_LOCK_TYPE ((ViStatus)(_VI_ERROR + 0x3FFF0020L))
#define VI_ERROR_INV_ACCESS_KEY ((ViStatus)(_VI_ERROR + 0x3FFF0021L))
#define VI_ERROR_INV_EVENT ((ViStatus)(_VI_ERROR + 0x3FFF0026L))
#define VI_ERROR_INV_MECH ((ViStatus)(_VI_ERROR + 0x3FFF0027L))
#define VI_ERROR_HNDLR_NINSTALLED ((ViStatus)(_VI_ERROR + 0x3FFF0028L))
#define VI_ERROR_INV_HNDLR_REF ((ViStatus)(_VI_ERROR + 0x3FFF0029L))
#define VI_ERROR_INV_CONTEXT ((ViStatus)(_VI_ERROR + 0x3FFF002AL))
#define VI_ERROR_QUEUE_OVERFLOW ((ViStatus)(_VI_ERROR + 0x3FFF002DL))
#define VI_ERROR_NENABLED ((ViStatus)(_VI_ERROR + 0x3FFF002FL))
#define VI_ERROR_ABORT ((ViStatus)(_VI_ERROR + 0x3FFF0030L))
#define VI_ERROR_RAW_WR_PROT_VIOL ((ViStatus)(_VI_ERROR + 0x3FFF0034L))
#define VI_ERROR_RAW_RD_PROT_VIOL ((ViStatus)(_VI_ERROR + 0x3FFF0035L))
#define VI_ERROR_OUTP_PROT_VIOL ((ViStatus)(_VI_ERROR + 0x3FFF0036L))
#define VI_ERROR_INP_PROT_VIOL ((ViStatus)(_VI_ERROR + 0x3FFF0037L))
#define VI_ERROR_BERR ((ViStatus)(_VI_ERROR + 0x3FFF0038L))
#define VI_ERROR_IN_PROGRESS ((ViStatus)(_VI_ERROR + 0x3FFF0039L))
#define VI_ERROR_INV_SETUP ((ViStatus)(_VI_ERROR + 0x3FFF003AL))
#define VI_ERROR_QUEUE_ERROR ((ViStatus)(_VI_ERROR + 0x3FFF003BL))
#define VI_ERROR_ALLOC ((ViStatus)(_VI_ERROR + 0x3FFF003CL))
#define VI_ERROR_INV_MASK ((ViStatus)(_VI_ERROR + 0x3FFF003DL))
#define VI_ERROR_IO ((ViStatus)(_VI_ERROR + 0x3FFF003EL))
#define VI_ERROR_INV_FMT ((ViStatus)(_VI_ERROR + 0x3FFF003FL))
#define VI_ERROR_NSUP_FMT ((ViStatus)(_VI_ERROR + 0x3FFF0041L))
#define VI_ERROR_LINE_IN_USE ((ViStatus)(_VI_ERROR + 0x3FFF0042L))
#define VI_ERROR_NSUP_MODE ((ViStatus)(_VI_ERROR + 0x3FFF0046L))
#define VI_ERROR_SRQ_NOCCURRED ((ViStatus)(_VI_ERROR + 0x3FFF004AL))
#define VI_ERROR_INV_SPACE ((ViStatus)(_VI_ERROR + 0x3FFF004EL))
#define VI_ERROR_INV_OFFSET ((ViStatus)(_VI_ERROR + 0x3FFF0051L))
#define VI_ERROR_INV_WIDTH ((ViStatus)(_VI_ERROR + 0x3FFF0052L))
#define VI_ERROR_NSUP_OFFSET ((ViStatus)(_VI_ERROR + 0x3FFF0054L))
#define VI_ERROR_NSUP_VAR_WIDTH ((ViStatus)(_VI_ERROR + 0x3FFF0055L))
#define VI_ERROR_WINDOW_NMAPPED ((ViStatus)(_VI_ERROR + 0x3FFF0057L))
#define VI_ERROR_RESP_PENDING ((ViStatus)(_VI_ERROR + 0x3FFF0059L))
#define VI_ERROR_NLISTENERS ((ViStatus)(_VI_ERROR + 0x3FFF005FL))
#define VI_ERROR_NCIC ((ViStatus)(_VI_ERROR + 0x3FFF0060L))
#define VI_ERROR_NSYS_CNTLR ((ViStatus)(_VI_ERROR + 0x3FFF0061L))
#define VI_ERROR_NSUP_OPER ((ViStatus)(_VI_ERROR + 0x3FFF0067L))
#define VI_ERROR_INTR_PENDING ((ViStatus)(_VI_ERROR + 0x3FFF0068L))
#define VI_ERROR_ASRL_PARITY ((ViStatus)(_VI_ERROR + 0x3FFF006AL))
#define VI_ERROR_ASRL_FRAMING ((ViStatus)(_VI_ERROR + 0x3FFF006BL))
#define VI_ERROR_ASRL_OVERRUN ((ViStatus)(_VI_ERROR + 0x3FFF006CL))
#define VI_ERROR_TRIG_NMAPPED ((ViStatus)(_VI_ERROR + 0x3FFF006EL))
#define VI_ERROR_NSUP_ALIGN_OFFSET ((ViStatus)(_VI_ERROR + 0x3FFF0070L))
#define VI_ERROR_USER_BUF ((ViStatus)(_VI_ERROR + 0x3FFF0071L))
#define VI_ERROR_RSRC_BUSY ((ViStatus)(_VI_ERROR + 0x3FFF0072L))
#define VI_ERROR_NSUP_WIDTH ((ViStatus)(_VI_ERROR + 0x3FFF0076L))
#define VI_ERROR_INV_PARAMETER ((ViStatus)(_VI_ERROR + 0x3FFF0078L))
#define VI_ERROR_INV_PROT ((ViStatus)(_VI_ERROR + 0x3FFF0079L))
#define VI_ERROR_INV_SIZE ((ViStatus)(_VI_ERROR + 0x3FFF007BL))
#define VI_ERROR_WINDOW_MAPPED ((ViStatus)(_VI_ERROR + 0x3FFF0080L))
#define VI_ERROR_NIMPL_OPER ((ViStatus)(_VI_ERROR + 0x3FFF0081L))
#define VI_ERROR_INV_LENGTH ((ViStatus)(_VI_ERROR + 0x3FFF0083L))
#define VI_ERROR_INV_MODE ((ViStatus)(_VI_ERROR + 0x3FFF0091L))
#define VI_ERROR_SESN_NLOCKED ((ViStatus)(_VI_ERROR + 0x3FFF009CL))
#define VI_ERROR_MEM_NSHARED ((ViStatus)(_VI_ERROR + 0x3FFF009DL))
#define VI_ERROR_LIBRARY_NFOUND ((ViStatus)(_VI_ERROR + 0x3FFF009EL))
#define VI_ERROR_NSUP_INTR ((ViStatus)(_VI_ERROR + 0x3FFF009FL))
#define VI_ERROR_INV_LINE ((ViStatus)(_VI_ERROR + 0x3FFF00A0L))
#define VI_ERROR_FILE_ACCESS ((ViStatus)(_VI_ERROR + 0x3FFF00A1L))
#define VI_ERROR_FILE_IO ((ViStatus)(_VI_ERROR + 0x3FFF00A2L))
#define VI_ERROR_NSUP_LINE ((ViStatus)(_VI_ERROR + 0x3FFF00A3L))
#define VI_ERROR_NSUP_MECH ((ViStatus)(_VI_ERROR + 0x3FFF00A4L))
#define VI_ERROR_INTF_NUM_NCONFIG ((ViStatus)(_VI_ERROR + 0x3FFF00A5L))
#define VI_ERROR_CONN_LOST ((ViStatus)(_VI_ERROR + 0x3FFF00A6L))

/* ---- Values and ranges -------------------------------------------------- */

#define VI_FIND_BUFLEN (256)

#define VI_INTF_GPIB (1)
#define VI_INTF_VXI (2)
#define VI_INTF_GPIB_VXI (3)
#define VI_INTF_ASRL (4)
#define VI_INTF_PXI (5)
#define VI_INTF_TCPIP (6)
#define VI_INTF_USB (7)
#define VI_INTF_FIREWIRE (9)

#define VI_PROT_NORMAL (1)
#define VI_PROT_FDC (2)
#define VI_PROT_HS488 (3)
#define VI_PROT_4882_STRS (4)
#define VI_PROT_USBTMC_VENDOR (5)

#define VI_FDC_NORMAL (1)
#define VI_FDC_STREAM (2)

#define VI_LOCAL_SPACE (0)
#define VI_OPAQUE_SPACE (0xFFFF)

#define VI_UNKNOWN_LA (-1)
#define VI_UNKNOWN_SLOT (-1)
#define VI_UNKNOWN_LEVEL (-1)
#define VI_UNKNOWN_CHASSIS (-1)

#define VI_QUEUE (1)
#define VI_HNDLR (2)
#define VI_SUSPEND_HNDLR (4)
#define VI_ALL_MECH (0xFFFF)

#define VI_ANY_HNDLR (0)

#define VI_TRIG_ALL (-2)
#define VI_TRIG_SW (-1)
#define VI_TRIG_TTL0 (0)
#define VI_TRIG_TTL1 (1)
#define VI_TRIG_TTL2 (2)
#define VI_TRIG_TTL3 (3)
#define VI_TRIG_TTL4 (4)
#define VI_TRIG_TTL5 (5)
#define VI_TRIG_TTL6 (6)
#define VI_TRIG_TTL7 (7)
#define VI_TRIG_ECL0 (8)
#define VI_TRIG_ECL1 (9)
#define VI_TRIG_PANEL_IN (27)
#define VI_TRIG_PANEL_OUT (28)

#define VI_TRIG_PROT_DEFAULT (0)
#define VI_TRIG_PROT_ON (1)
#define VI_TRIG_PROT_OFF (2)
#define VI_TRIG_PROT_SYNC (5)
#define VI_TRIG_PROT_RESERVE (6)
#define VI_TRIG_PROT_UNRESERVE (7)

#define VI_READ_BUF (1)
#define VI_WRITE_BUF (2)
#define VI_READ_BUF_DISCARD (4)
#define VI_WRITE_BUF_DISCARD (8)
#define VI_IO_IN_BUF (16)
#define VI_IO_OUT_BUF (32)
#define VI_IO_IN_BUF_DISCARD (64)
#define VI_IO_OUT_BUF_DISCARD (128)

#define VI_FLUSH_ON_ACCESS (1)
#define VI_FLUSH_WHEN_FULL (2)
#define VI_FLUSH_DISABLE (3)

#define VI_NMAPPED (1)
#define VI_USE_OPERS (2)
#define VI_DEREF_ADDR (3)

#define VI_TMO_IMMEDIATE (0L)
#define VI_TMO_INFINITE (0xFFFFFFFFUL)

#define VI_NO_LOCK (0)
#define VI_EXCLUSIVE_LOCK (1)
#define VI_SHARED_LOCK (2)
#define VI_LOAD_CONFIG (4)

#define VI_NO_SEC_ADDR (0xFFFF)

#define VI_ASRL_PAR_NONE (0)
#define VI_ASRL_PAR_ODD (1)
#define VI_ASRL_PAR_EVEN (2)
#define VI_ASRL_PAR_MARK (3)
#define VI_ASRL_PAR_SPACE (4)

#define VI_ASRL_STOP_ONE (10)
#define VI_ASRL_STOP_ONE5 (15)
#define VI_ASRL_STOP_TWO (20)

#define VI_ASRL_FLOW_NONE (0)
#define VI_ASRL_FLOW_XON_XOFF (1)
#define VI_ASRL_FLOW_RTS_CTS (2)
#define VI_ASRL_FLOW_DTR_DSR (4)

#define VI_ASRL_END_NONE (0)
#define VI_ASRL_END_LAST_BIT (1)
#define VI_ASRL_END_TERMCHAR (2)
#define VI_ASRL_END_BREAK (3)

#define VI_STATE_ASSERTED (1)
#define VI_STATE_UNASSERTED (0)
#define VI_STATE_UNKNOWN (-1)

#define VI_BIG_ENDIAN (0)
#define VI_LITTLE_ENDIAN (1)

#define VI_WIDTH_8 (1)
#define VI_WIDTH_16 (2)
#define VI_WIDTH_32 (4)
#define VI_WIDTH_64 (8)

#define VI_GPIB_REN_DEASSERT (0)
#define VI_GPIB_REN_ASSERT (1)
#define VI_GPIB_REN_DEASSERT_GTL (2)
#define VI_GPIB_REN_ASSERT_ADDRESS (3)
#define VI_GPIB_REN_ASSERT_LLO (4)
#define VI_GPIB_REN_ASSERT_ADDRESS_LLO (5)
#define VI_GPIB_REN_ADDRESS_GTL (6)

#define VI_GPIB_ATN_DEASSERT (0)
#define VI_GPIB_ATN_ASSERT (1)
#define VI_GPIB_ATN_DEASSERT_HANDSHAKE (2)
#define VI_GPIB_ATN_ASSERT_IMMEDIATE (3)

#define VI_GPIB_HS488_DISABLED (0)
#define VI_GPIB_HS488_NIMPL (-1)

#define VI_GPIB_UNADDRESSED (0)
#define VI_GPIB_TALKER (1)
#define VI_GPIB_LISTENER (2)

#define VI_USB_PIPE_STATE_UNKNOWN (-1)
#define VI_USB_PIPE_READY (0)
#define VI_USB_PIPE_STALLED (1)

#define VI_USB_END_NONE (0)
#define VI_USB_END_SHORT (4)
#define VI_USB_END_SHORT_OR_COUNT (5)

#if defined(__cplusplus) || defined(__cplusplus__)
}
#endif

#endif
