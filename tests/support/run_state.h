// Puts the tool's run state back to the start values a fresh process has,
// so that a test or a fuzz target can drive several runs in one process.
#ifndef MORVELT_TESTS_RUN_STATE_H
#define MORVELT_TESTS_RUN_STATE_H

#include "channel.h"
#include "run.h"

inline void ResetRunState() {
  debugx = false;
  act_instr = 0;
  par_1 = kDefaultAddress;
  par_2.clear();
  status_code = kResultSuccess;
  defaultRM = VI_NULL;
}

#endif
