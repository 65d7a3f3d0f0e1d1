// How the simulators learn that they are to stop: SIGTERM and SIGINT are
// never delivered but wait on a descriptor (a signalfd) that the program's
// loop polls beside whatever else it watches, so one that arrives while the
// program is busy is still seen on the loop's next pass.
#ifndef MORVELT_SIM_STOP_SIGNALS_H
#define MORVELT_SIM_STOP_SIGNALS_H

#include <string>

namespace sim {

// Blocks the stop signals in the calling thread (and so in every thread it
// starts afterwards: call it before any) and returns the descriptor they
// arrive on, non-blocking; -1 with `error` set when there is none.
int open_stop_signals(std::string& error);

// Waits until a stop signal has arrived on `stop_fd`, for a program whose
// work runs on threads of their own.
void wait_for_stop(int stop_fd);

}  // namespace sim

#endif
