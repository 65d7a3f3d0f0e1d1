/*
 * A stand-in VISA library that does no I/O, for bench/pyvisa: pyvisa loads
 * it as it loads ours, and a read "returns" all but the last byte it was
 * asked for without touching the caller's buffer. What a read through
 * pyvisa costs on top of this is pyvisa's own work (its buffer, its
 * copies), the ceiling no library below it can pass.
 */
#include <string.h>

#include <visa.h>

enum { kManager = 1, kSession = 2 };

ViStatus _VI_FUNC viOpenDefaultRM(ViPSession vi) {
  *vi = kManager;
  return VI_SUCCESS;
}

ViStatus _VI_FUNC viOpen(ViSession sesn, ViConstRsrc name, ViAccessMode mode, ViUInt32 timeout,
                         ViPSession vi) {
  (void)sesn;
  (void)name;
  (void)mode;
  (void)timeout;
  *vi = kSession;
  return VI_SUCCESS;
}

ViStatus _VI_FUNC viClose(ViObject vi) {
  (void)vi;
  return VI_SUCCESS;
}

ViStatus _VI_FUNC viParseRsrcEx(ViSession rmSesn, ViConstRsrc rsrcName, ViPUInt16 intfType,
                                ViPUInt16 intfNum, ViChar _VI_FAR rsrcClass[],
                                ViChar _VI_FAR expandedUnaliasedName[],
                                ViChar _VI_FAR aliasIfExists[]) {
  (void)rmSesn;
  *intfType = VI_INTF_TCPIP;
  *intfNum = 0;
  if (rsrcClass != NULL) strcpy(rsrcClass, "INSTR");
  if (expandedUnaliasedName != NULL) {
    strncpy(expandedUnaliasedName, rsrcName, VI_FIND_BUFLEN - 1);
    expandedUnaliasedName[VI_FIND_BUFLEN - 1] = '\0';
  }
  if (aliasIfExists != NULL) aliasIfExists[0] = '\0';
  return VI_SUCCESS;
}

ViStatus _VI_FUNC viRead(ViSession vi, ViPBuf buf, ViUInt32 cnt, ViPUInt32 retCnt) {
  (void)vi;
  (void)buf;
  /* A reply ends short of the buffer it is read into (bench/pyvisa asks
   * for a few bytes more than the block): pyvisa then cuts its buffer to the
   * length read, one more copy of the reply. Returning all that was asked
   * for would spare it that copy, which no real read does. */
  *retCnt = cnt > 0 ? cnt - 1 : 0;
  return VI_SUCCESS;
}

ViStatus _VI_FUNC viWrite(ViSession vi, ViConstBuf buf, ViUInt32 cnt, ViPUInt32 retCnt) {
  (void)vi;
  (void)buf;
  *retCnt = cnt;
  return VI_SUCCESS;
}

ViStatus _VI_FUNC viGetAttribute(ViObject vi, ViAttr attrName, void _VI_PTR attrValue) {
  (void)vi;
  (void)attrName;
  (void)attrValue;
  return VI_SUCCESS;
}

ViStatus _VI_FUNC viSetAttribute(ViObject vi, ViAttr attrName, ViAttrState attrValue) {
  (void)vi;
  (void)attrName;
  (void)attrValue;
  return VI_SUCCESS;
}

ViStatus _VI_FUNC viDisableEvent(ViSession vi, ViEventType eventType, ViUInt16 mechanism) {
  (void)vi;
  (void)eventType;
  (void)mechanism;
  return VI_SUCCESS;
}

ViStatus _VI_FUNC viDiscardEvents(ViSession vi, ViEventType eventType, ViUInt16 mechanism) {
  (void)vi;
  (void)eventType;
  (void)mechanism;
  return VI_SUCCESS;
}
