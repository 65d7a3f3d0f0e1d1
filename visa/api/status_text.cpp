#include "visa/api/status_text.h"

namespace visa {

namespace {

struct StatusText {
  ViStatus status;
  const char* text;
};

// The standard's meaning of each code, in our words. Every text fits the
// 256 bytes viStatusDesc may write.
constexpr StatusText kStatusTexts[] = {
    {VI_SUCCESS, "The operation completed successfully."},
    {VI_SUCCESS_EVENT_EN, "The event was already enabled for at least one of the mechanisms."},
    {VI_SUCCESS_EVENT_DIS, "The event was already disabled for at least one of the mechanisms."},
    {VI_SUCCESS_QUEUE_EMPTY, "The event queue was empty."},
    {VI_SUCCESS_TERM_CHAR, "The read ended on the termination character."},
    {VI_SUCCESS_MAX_CNT, "The read ended because the requested count was transferred."},
    {VI_SUCCESS_DEV_NPRESENT, "The session was opened, but the device is not responding."},
    {VI_SUCCESS_TRIG_MAPPED, "The trigger line was already mapped as requested."},
    {VI_SUCCESS_QUEUE_NEMPTY, "The wait succeeded, and more events of the type wait in the queue."},
    {VI_SUCCESS_NCHAIN, "The event was handled; no further handler is called for it."},
    {VI_SUCCESS_NESTED_SHARED, "The operation succeeded; the session holds nested shared locks."},
    {VI_SUCCESS_NESTED_EXCLUSIVE,
     "The operation succeeded; the session holds nested exclusive locks."},
    {VI_SUCCESS_SYNC, "The asynchronous operation completed synchronously."},
    {VI_WARN_QUEUE_OVERFLOW, "The event queue overflowed; events were lost."},
    {VI_WARN_CONFIG_NLOADED,
     "No configuration could be loaded; the session has the standard's defaults."},
    {VI_WARN_NULL_OBJECT, "The object reference was VI_NULL; nothing was closed."},
    {VI_WARN_NSUP_ATTR_STATE, "The attribute value is valid but not supported; it was not set."},
    {VI_WARN_UNKNOWN_STATUS, "The status code given is not known."},
    {VI_WARN_NSUP_BUF, "The buffer setting is not supported."},
    {VI_ERROR_SYSTEM_ERROR, "An unknown system error occurred."},
    {VI_ERROR_INV_OBJECT, "The session or object reference is not valid."},
    {VI_ERROR_RSRC_LOCKED, "The resource is locked by another session; the operation was refused."},
    {VI_ERROR_INV_EXPR, "The search expression is not valid."},
    {VI_ERROR_RSRC_NFOUND, "The resource was not found, or is not present in the system."},
    {VI_ERROR_INV_RSRC_NAME, "The resource name is not valid."},
    {VI_ERROR_INV_ACC_MODE, "The access mode is not valid."},
    {VI_ERROR_TMO, "The operation did not complete within the timeout."},
    {VI_ERROR_CLOSING_FAILED, "The session or object could not be closed."},
    {VI_ERROR_INV_DEGREE, "The degree is not valid."},
    {VI_ERROR_INV_JOB_ID, "The job id is not valid."},
    {VI_ERROR_NSUP_ATTR, "The attribute is not supported by this resource."},
    {VI_ERROR_NSUP_ATTR_STATE,
     "The attribute value is not valid or not supported by this resource."},
    {VI_ERROR_ATTR_READONLY, "The attribute is read-only."},
    {VI_ERROR_INV_LOCK_TYPE, "The lock type is not valid."},
    {VI_ERROR_INV_ACCESS_KEY, "The access key is not valid for this resource."},
    {VI_ERROR_INV_EVENT, "The event type is not supported by this resource."},
    {VI_ERROR_INV_MECH, "The event mechanism is not valid."},
    {VI_ERROR_HNDLR_NINSTALLED, "No handler is installed for the event type."},
    {VI_ERROR_INV_HNDLR_REF, "The handler reference is not valid."},
    {VI_ERROR_INV_CONTEXT, "The event context is not valid."},
    {VI_ERROR_QUEUE_OVERFLOW, "The event queue overflowed."},
    {VI_ERROR_NENABLED, "The session is not enabled for this event type."},
    {VI_ERROR_ABORT, "The operation was aborted: the session was closed, or the call ended."},
    {VI_ERROR_RAW_WR_PROT_VIOL, "A write violated the protocol of a raw transfer."},
    {VI_ERROR_RAW_RD_PROT_VIOL, "A read violated the protocol of a raw transfer."},
    {VI_ERROR_OUTP_PROT_VIOL, "The device reported an output protocol error."},
    {VI_ERROR_INP_PROT_VIOL, "The device reported an input protocol error."},
    {VI_ERROR_BERR, "A bus error occurred during the transfer."},
    {VI_ERROR_IN_PROGRESS, "The operation could not start: another one is in progress."},
    {VI_ERROR_INV_SETUP, "The operation could not start: the setup is not valid."},
    {VI_ERROR_QUEUE_ERROR, "The event could not be queued."},
    {VI_ERROR_ALLOC, "Not enough memory for the operation."},
    {VI_ERROR_INV_MASK, "The buffer mask is not valid."},
    {VI_ERROR_IO, "An error occurred during the transfer."},
    {VI_ERROR_INV_FMT, "The format specifier is not valid."},
    {VI_ERROR_NSUP_FMT, "The format specifier is not supported."},
    {VI_ERROR_LINE_IN_USE, "The trigger line is in use."},
    {VI_ERROR_NSUP_MODE, "The mode is not supported."},
    {VI_ERROR_SRQ_NOCCURRED, "No service request was received for the session."},
    {VI_ERROR_INV_SPACE, "The address space is not valid."},
    {VI_ERROR_INV_OFFSET, "The offset is not valid."},
    {VI_ERROR_INV_WIDTH, "The access width is not valid."},
    {VI_ERROR_NSUP_OFFSET, "The offset is not accessible."},
    {VI_ERROR_NSUP_VAR_WIDTH, "The access width cannot differ between source and destination."},
    {VI_ERROR_WINDOW_NMAPPED, "The session is not mapped."},
    {VI_ERROR_RESP_PENDING, "A response to an earlier query is still pending."},
    {VI_ERROR_NLISTENERS, "No listeners were detected on the bus."},
    {VI_ERROR_NCIC, "The interface is not the controller in charge."},
    {VI_ERROR_NSYS_CNTLR, "The interface is not the system controller."},
    {VI_ERROR_NSUP_OPER, "The operation is not supported by this session."},
    {VI_ERROR_INTR_PENDING, "An interrupt is still pending."},
    {VI_ERROR_ASRL_PARITY, "A parity error occurred during the transfer."},
    {VI_ERROR_ASRL_FRAMING, "A framing error occurred during the transfer."},
    {VI_ERROR_ASRL_OVERRUN, "An overrun error occurred: a character was lost."},
    {VI_ERROR_TRIG_NMAPPED, "The trigger line is not mapped."},
    {VI_ERROR_NSUP_ALIGN_OFFSET, "The offset is not aligned for the access width."},
    {VI_ERROR_USER_BUF, "The user buffer is not valid or cannot be used for the size given."},
    {VI_ERROR_RSRC_BUSY, "The resource is valid but cannot be used now: another program has it."},
    {VI_ERROR_NSUP_WIDTH, "The access width is not supported."},
    {VI_ERROR_INV_PARAMETER, "A parameter is not valid."},
    {VI_ERROR_INV_PROT, "The protocol is not valid."},
    {VI_ERROR_INV_SIZE, "The size is not valid."},
    {VI_ERROR_WINDOW_MAPPED, "The session already has a mapped window."},
    {VI_ERROR_NIMPL_OPER, "The operation is not implemented."},
    {VI_ERROR_INV_LENGTH, "The length is not valid."},
    {VI_ERROR_INV_MODE, "The mode is not valid."},
    {VI_ERROR_SESN_NLOCKED, "The session holds no lock on the resource."},
    {VI_ERROR_MEM_NSHARED, "The device does not share memory."},
    {VI_ERROR_LIBRARY_NFOUND, "A library the operation needs was not found."},
    {VI_ERROR_NSUP_INTR, "The interface cannot generate interrupts."},
    {VI_ERROR_INV_LINE, "The line is not valid."},
    {VI_ERROR_FILE_ACCESS, "The file could not be opened or accessed."},
    {VI_ERROR_FILE_IO, "An error occurred while reading or writing the file."},
    {VI_ERROR_NSUP_LINE, "The line is not supported."},
    {VI_ERROR_NSUP_MECH, "The mechanism is not supported for the event type."},
    {VI_ERROR_INTF_NUM_NCONFIG, "The interface type is valid but the number is not configured."},
    {VI_ERROR_CONN_LOST, "The connection for the session was lost."},
};

}  // namespace

const char* status_text(ViStatus status) {
  for (const StatusText& entry : kStatusTexts) {
    if (entry.status == status) return entry.text;
  }
  return nullptr;
}

}  // namespace visa
