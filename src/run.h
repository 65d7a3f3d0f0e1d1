// Run driver: the run state shared by every step of a reload, the order of
// the steps, the trace and the final report (run_driver.cpp); main, which
// sets up the process and calls RunTool, is in run.cpp.
#ifndef MORVELT_RUN_H
#define MORVELT_RUN_H

#include <cstdint>
#include <string>
#include <string_view>

// Run state.
extern bool debugx;           // verbose mode: trace, verdict and pause
extern int32_t act_instr;     // instrument family code (see reload.h)
extern std::string par_1;     // instrument address, then the setup name
extern std::string par_2;     // the recall command
extern int32_t status_code;   // result of the run; the latest recording wins
// Standard output is a terminal: the trace shows a reply's control
// characters (C0 and C1) as visible text, so no instrument can drive the
// terminal.
extern bool terminal_output;

// Result codes held in status_code.
constexpr int32_t kResultSuccess = 0;
constexpr int32_t kResultParameterCount = 1;
constexpr int32_t kResultIoFailed = 2;
constexpr int32_t kResultVisaOpenFailed = 3;
constexpr int32_t kResultInvalidAddress = 4;
constexpr int32_t kResultSetupNotAvailable = 6;
constexpr int32_t kResultUnsupportedInstrument = 8;
constexpr int32_t kResultUnsafeSetupName = 9;

// Flag bits of the second command-line parameter.
constexpr int32_t kFlagVerbose = 0x80;
constexpr int32_t kFlagResultAsExitStatus = 0x100;

constexpr char kBanner[] = "Morvelt  v. " MORVELT_VERSION ", KVN 9KQP_LT, July 12th, 2016";
constexpr char kDefaultAddress[] = "TCPIP::localhost::INSTR";

// One trace line on standard output, flushed at once so that a caller
// watching the pipe sees each step as it happens.
void TraceLine(std::string_view text);

// A reply as one trace line: every byte as received, or on a terminal
// (terminal_output) its control characters as cat -v shows them: C0 ones
// other than NUL, tab, CR and LF as ^X, DEL as ^?, C1 ones (bytes 0x80 to
// 0x9F, and a UTF-8 character holding one, such as U+0080 to U+009F) as
// M-^X, byte by byte.
void TraceReply(std::string_view reply);
std::string VisibleOnTerminal(std::string_view reply);

// Prints the verdict for status_code and waits for a key press; verbose
// mode only.
void ReportResult();

// The whole run; returns the process exit status.
int RunTool(int argc, char* argv[]);

#endif
