// The exported VISA functions, each handing its call to the library
// (library.h). Only these are visible outside the library (hidden
// visibility by default, the version script morvelt-visa.map, and
// morvelt-visa.def for Windows).
#include "visa/api/library.h"
#include "visa/include/visa.h"

#if defined(_WIN32)
#define MORVELT_VISA_EXPORT
#else
#define MORVELT_VISA_EXPORT __attribute__((visibility("default")))
#endif

using visa::library;

extern "C" {

// Resource manager.

MORVELT_VISA_EXPORT ViStatus _VI_FUNC viOpenDefaultRM(ViPSession vi) {
  return library().open_default_rm(vi);
}

MORVELT_VISA_EXPORT ViStatus _VI_FUNC viFindRsrc(ViSession sesn, ViConstString expr, ViPFindList vi,
                                                 ViPUInt32 retCnt, ViChar _VI_FAR desc[]) {
  return library().find_resources(sesn, expr, vi, retCnt, desc);
}

MORVELT_VISA_EXPORT ViStatus _VI_FUNC viFindNext(ViFindList vi, ViChar _VI_FAR desc[]) {
  return library().find_next(vi, desc);
}

MORVELT_VISA_EXPORT ViStatus _VI_FUNC viParseRsrc(ViSession rmSesn, ViConstRsrc rsrcName,
                                                  ViPUInt16 intfType, ViPUInt16 intfNum) {
  return library().parse_resource(rmSesn, rsrcName, intfType, intfNum, nullptr, nullptr, nullptr);
}

MORVELT_VISA_EXPORT ViStatus _VI_FUNC viParseRsrcEx(ViSession rmSesn, ViConstRsrc rsrcName,
                                                    ViPUInt16 intfType, ViPUInt16 intfNum,
                                                    ViChar _VI_FAR rsrcClass[],
                                                    ViChar _VI_FAR expandedUnaliasedName[],
                                                    ViChar _VI_FAR aliasIfExists[]) {
  return library().parse_resource(rmSesn, rsrcName, intfType, intfNum, rsrcClass,
                                  expandedUnaliasedName, aliasIfExists);
}

MORVELT_VISA_EXPORT ViStatus _VI_FUNC viOpen(ViSession sesn, ViConstRsrc name, ViAccessMode mode,
                                             ViUInt32 timeout, ViPSession vi) {
  return library().open(sesn, name, mode, timeout, vi);
}

// Every object.

MORVELT_VISA_EXPORT ViStatus _VI_FUNC viClose(ViObject vi) { return library().close(vi); }

MORVELT_VISA_EXPORT ViStatus _VI_FUNC viSetAttribute(ViObject vi, ViAttr attrName,
                                                     ViAttrState attrValue) {
  return library().set_attribute(vi, attrName, attrValue);
}

MORVELT_VISA_EXPORT ViStatus _VI_FUNC viGetAttribute(ViObject vi, ViAttr attrName,
                                                     void _VI_PTR attrValue) {
  return library().get_attribute(vi, attrName, attrValue);
}

MORVELT_VISA_EXPORT ViStatus _VI_FUNC viStatusDesc(ViObject vi, ViStatus status,
                                                   ViChar _VI_FAR desc[]) {
  return library().status_description(vi, status, desc);
}

MORVELT_VISA_EXPORT ViStatus _VI_FUNC viTerminate(ViObject vi, ViUInt16 degree, ViJobId jobId) {
  return library().terminate(vi, degree, jobId);
}

// Locks.

MORVELT_VISA_EXPORT ViStatus _VI_FUNC viLock(ViSession vi, ViAccessMode lockType, ViUInt32 timeout,
                                             ViConstKeyId requestedKey,
                                             ViChar _VI_FAR accessKey[]) {
  return library().lock(vi, lockType, timeout, requestedKey, accessKey);
}

MORVELT_VISA_EXPORT ViStatus _VI_FUNC viUnlock(ViSession vi) { return library().unlock(vi); }

// Events.

MORVELT_VISA_EXPORT ViStatus _VI_FUNC viEnableEvent(ViSession vi, ViEventType eventType,
                                                    ViUInt16 mechanism, ViEventFilter context) {
  return library().enable_event(vi, eventType, mechanism, context);
}

MORVELT_VISA_EXPORT ViStatus _VI_FUNC viDisableEvent(ViSession vi, ViEventType eventType,
                                                     ViUInt16 mechanism) {
  return library().disable_event(vi, eventType, mechanism);
}

MORVELT_VISA_EXPORT ViStatus _VI_FUNC viDiscardEvents(ViSession vi, ViEventType eventType,
                                                      ViUInt16 mechanism) {
  return library().discard_events(vi, eventType, mechanism);
}

MORVELT_VISA_EXPORT ViStatus _VI_FUNC viWaitOnEvent(ViSession vi, ViEventType inEventType,
                                                    ViUInt32 timeout, ViPEventType outEventType,
                                                    ViPEvent outContext) {
  return library().wait_on_event(vi, inEventType, timeout, outEventType, outContext);
}

MORVELT_VISA_EXPORT ViStatus _VI_FUNC viInstallHandler(ViSession vi, ViEventType eventType,
                                                       ViHndlr handler, ViAddr userHandle) {
  return library().install_handler(vi, eventType, handler, userHandle);
}

MORVELT_VISA_EXPORT ViStatus _VI_FUNC viUninstallHandler(ViSession vi, ViEventType eventType,
                                                         ViHndlr handler, ViAddr userHandle) {
  return library().uninstall_handler(vi, eventType, handler, userHandle);
}

// Basic I/O.

MORVELT_VISA_EXPORT ViStatus _VI_FUNC viRead(ViSession vi, ViPBuf buf, ViUInt32 cnt,
                                             ViPUInt32 retCnt) {
  return library().read(vi, buf, cnt, retCnt);
}

MORVELT_VISA_EXPORT ViStatus _VI_FUNC viReadAsync(ViSession vi, ViPBuf buf, ViUInt32 cnt,
                                                  ViPJobId jobId) {
  return library().read_async(vi, buf, cnt, jobId);
}

MORVELT_VISA_EXPORT ViStatus _VI_FUNC viReadToFile(ViSession vi, ViConstString filename,
                                                   ViUInt32 cnt, ViPUInt32 retCnt) {
  return library().read_to_file(vi, filename, cnt, retCnt);
}

MORVELT_VISA_EXPORT ViStatus _VI_FUNC viWrite(ViSession vi, ViConstBuf buf, ViUInt32 cnt,
                                              ViPUInt32 retCnt) {
  return library().write(vi, buf, cnt, retCnt);
}

MORVELT_VISA_EXPORT ViStatus _VI_FUNC viWriteAsync(ViSession vi, ViConstBuf buf, ViUInt32 cnt,
                                                   ViPJobId jobId) {
  return library().write_async(vi, buf, cnt, jobId);
}

MORVELT_VISA_EXPORT ViStatus _VI_FUNC viWriteFromFile(ViSession vi, ViConstString filename,
                                                      ViUInt32 cnt, ViPUInt32 retCnt) {
  return library().write_from_file(vi, filename, cnt, retCnt);
}

MORVELT_VISA_EXPORT ViStatus _VI_FUNC viAssertTrigger(ViSession vi, ViUInt16 protocol) {
  return library().assert_trigger(vi, protocol);
}

MORVELT_VISA_EXPORT ViStatus _VI_FUNC viReadSTB(ViSession vi, ViPUInt16 status) {
  return library().read_status_byte(vi, status);
}

MORVELT_VISA_EXPORT ViStatus _VI_FUNC viClear(ViSession vi) { return library().clear(vi); }

MORVELT_VISA_EXPORT ViStatus _VI_FUNC viGpibControlREN(ViSession vi, ViUInt16 mode) {
  return library().gpib_control_ren(vi, mode);
}

// Formatted I/O buffers.

MORVELT_VISA_EXPORT ViStatus _VI_FUNC viSetBuf(ViSession vi, ViUInt16 mask, ViUInt32 size) {
  return library().set_buffer(vi, mask, size);
}

MORVELT_VISA_EXPORT ViStatus _VI_FUNC viFlush(ViSession vi, ViUInt16 mask) {
  return library().flush(vi, mask);
}

MORVELT_VISA_EXPORT ViStatus _VI_FUNC viBufWrite(ViSession vi, ViConstBuf buf, ViUInt32 cnt,
                                                 ViPUInt32 retCnt) {
  return library().buffered_write(vi, buf, cnt, retCnt);
}

MORVELT_VISA_EXPORT ViStatus _VI_FUNC viBufRead(ViSession vi, ViPBuf buf, ViUInt32 cnt,
                                                ViPUInt32 retCnt) {
  return library().buffered_read(vi, buf, cnt, retCnt);
}

}  // extern "C"
