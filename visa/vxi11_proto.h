// Program, procedure and error numbers of the portmapper (RFC 1833, version
// 2) and of the VXI-11 core, abort and interrupt channels, shared by our
// client and the simulated instrument.
#ifndef MORVELT_VXI11_PROTO_H
#define MORVELT_VXI11_PROTO_H

#include <cstdint>

namespace portmap {

constexpr uint32_t kProgram = 100000;
constexpr uint32_t kVersion = 2;
constexpr uint16_t kPort = 111;
constexpr uint32_t kProcNull = 0;
constexpr uint32_t kProcGetPort = 3;
constexpr uint32_t kProtocolTcp = 6;
constexpr uint32_t kProtocolUdp = 17;

}  // namespace portmap

namespace vxi11 {

constexpr uint32_t kCoreProgram = 0x0607AF;
constexpr uint32_t kAbortProgram = 0x0607B0;
constexpr uint32_t kInterruptProgram = 0x0607B1;
constexpr uint32_t kVersion = 1;

// Core channel procedures.
constexpr uint32_t kProcCreateLink = 10;
constexpr uint32_t kProcDeviceWrite = 11;
constexpr uint32_t kProcDeviceRead = 12;
constexpr uint32_t kProcDeviceReadStb = 13;
constexpr uint32_t kProcDeviceTrigger = 14;
constexpr uint32_t kProcDeviceClear = 15;
constexpr uint32_t kProcDeviceRemote = 16;
constexpr uint32_t kProcDeviceLocal = 17;
constexpr uint32_t kProcDeviceLock = 18;
constexpr uint32_t kProcDeviceUnlock = 19;
constexpr uint32_t kProcDeviceEnableSrq = 20;
constexpr uint32_t kProcDeviceDocmd = 22;
constexpr uint32_t kProcDestroyLink = 23;
constexpr uint32_t kProcCreateIntrChan = 25;
constexpr uint32_t kProcDestroyIntrChan = 26;

// Abort channel procedure.
constexpr uint32_t kProcDeviceAbort = 1;

// Device_Flags bits.
constexpr uint32_t kFlagWaitLock = 0x01;
constexpr uint32_t kFlagEnd = 0x08;
constexpr uint32_t kFlagTermCharSet = 0x80;

// Device_ReadResp reason bits: why the read ended.
constexpr int32_t kReasonRequestCount = 0x01;
constexpr int32_t kReasonTermChar = 0x02;
constexpr int32_t kReasonEnd = 0x04;

// Device_ErrorCode values.
constexpr int32_t kErrNone = 0;
constexpr int32_t kErrSyntax = 1;
constexpr int32_t kErrDeviceNotAccessible = 3;
constexpr int32_t kErrInvalidLink = 4;
constexpr int32_t kErrParameter = 5;
constexpr int32_t kErrChannelNotEstablished = 6;
constexpr int32_t kErrOperationNotSupported = 8;
constexpr int32_t kErrOutOfResources = 9;
constexpr int32_t kErrDeviceLocked = 11;
constexpr int32_t kErrNoLockHeld = 12;
constexpr int32_t kErrIoTimeout = 15;
constexpr int32_t kErrIo = 17;
constexpr int32_t kErrInvalidAddress = 21;
constexpr int32_t kErrAbort = 23;
constexpr int32_t kErrChannelAlreadyEstablished = 29;

}  // namespace vxi11

#endif
