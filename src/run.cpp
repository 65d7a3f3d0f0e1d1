// The process around a run: main, and what it sets up before the run starts.
// Everything else of the run lives in run_driver.cpp, which the tests and
// the fuzz target link without this file.
#include "run.h"

#include <csignal>
#include <cstdio>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace {

bool StdoutIsTerminal() {
#ifdef _WIN32
  return _isatty(_fileno(stdout)) != 0;
#else
  return isatty(STDOUT_FILENO) != 0;
#endif
}

// Whatever becomes of standard output (a pager quit early, a closed pipe),
// the dialogue and the close must finish: a write to a pipe nobody reads
// fails instead of ending the process.
void IgnoreBrokenPipe() {
#ifndef _WIN32
  std::signal(SIGPIPE, SIG_IGN);
#endif
}

}  // namespace

int main(int argc, char* argv[]) {
  IgnoreBrokenPipe();
  terminal_output = StdoutIsTerminal();
  return RunTool(argc, argv);
}
