// Run-time binding of the VISA library: the VISA functions the tool uses,
// through one table of function pointers, bound to an installed VISA
// library (or our own) on first use, or replaced by a test's fake. This
// table is the tool's only way to the instrument. A library must have the
// six functions of a reload; the search functions of --list are taken
// when it has them.
#ifndef MORVELT_VISA_BINDING_H
#define MORVELT_VISA_BINDING_H

#include "visa/api/visa_abi.h"

struct VisaFunctions {
  ViOpenDefaultRMFunc open_default_rm;
  ViOpenFunc open;
  ViSetAttributeFunc set_attribute;
  ViWriteFunc write;
  ViReadFunc read;
  ViCloseFunc close;
  // Fail with VI_ERROR_NSUP_OPER when the library lacks them.
  ViFindRsrcFunc find_rsrc;
  ViFindNextFunc find_next;
};

// Installs a table of VISA functions in place of the run-time binding (a
// test's fake instrument); nullptr returns to the binding.
void UseVisaFunctions(const VisaFunctions* table);
// The table in use, binding the VISA library on the first call. Where none
// can be bound, every function fails with VI_ERROR_LIBRARY_NFOUND.
// Entries a test's table leaves null count as missing functions.
const VisaFunctions& Visa();

#endif
