#include "run.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "channel.h"
#include "reload.h"
#include "resource_list.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <termios.h>
#include <unistd.h>
#endif

bool debugx = false;
int32_t act_instr = 0;
std::string par_1 = kDefaultAddress;
std::string par_2;
int32_t status_code = kResultSuccess;
bool terminal_output = false;

namespace {

constexpr int kSetupNameParameter = 1;
constexpr int kFlagsParameter = 2;
constexpr int kAddressParameter = 3;

constexpr char kUsageHead[] =
    "Usage: morvelt SETUP [FLAGS [ADDRESS]]\n"
    "Reloads the stored setup SETUP into the instrument at ADDRESS and tells\n"
    "whether the instrument accepted it.\n"
    "\n"
    "FLAGS    a decimal number; its bits:\n"
    "           128 (0x80)   verbose: numbered trace, verdict, wait for a key\n"
    "           256 (0x100)  exit status = the result code below (else always 0)\n"
    "ADDRESS  a VISA resource name ending in INSTR, default TCPIP::localhost::INSTR\n";

struct AddressForm {
  const char* form;
  const char* meaning;
};

// The forms our own VISA library understands, as the manual page lists
// them; a transport adds its lines here.
const AddressForm kAddressForms[] = {
    {"TCPIP::host::INSTR", "VXI-11, device inst0"},
    {"TCPIP::host::device::INSTR", "VXI-11, named device"},
    {"TCPIP::host,port::INSTR", "VXI-11 at a fixed port"},
    {"TCPIP::host::hislipN[,port]::INSTR", "HiSLIP, default port 4880"},
    {"USB::vid::pid::serial::INSTR", "USBTMC (USB488) instrument"},
    {"USB::vid::pid::serial::interface::INSTR", "USBTMC, that interface"},
    {"ASRLn::INSTR", "serial port n (/dev/ttyS<n-1>)"},
    {"ASRL/dev/PATH::INSTR", "serial port at that path"},
};
constexpr char kAddressFormIndent[] = "           ";
constexpr size_t kAddressMeaningGap = 2;

constexpr char kUsageTail[] =
    "         host: a name, an IPv4 address or a bracketed IPv6 address\n"
    "         vid, pid: hexadecimal with 0x, or decimal; USB on Linux only\n"
    "         ASRL: 9600 8N1, commands and replies end with a newline; Linux only\n"
    "\n"
    "Result codes:\n"
    "  0  the setup was reloaded\n"
    "  2  a write to or a read from the instrument failed\n"
    "  3  the VISA library or the instrument session could not be opened\n"
    "  4  the address holds no INSTR after its first character\n"
    "  6  the instrument does not have the setup file\n"
    "  8  the instrument is not one of the supported families\n"
    "  9  the setup name holds control characters\n"
    "\n"
    "morvelt --list [--identify] [EXPRESSION]\n"
    "                   the resources the VISA library finds, one a line\n"
    "                   (EXPRESSION default ?*::INSTR; --identify adds each one's\n"
    "                   answer to *IDN?); exit status 0 found, 1 nothing found,\n"
    "                   3 no VISA library, 4 invalid expression\n"
    "morvelt --help     this text (also -h, /?)\n"
    "morvelt --version  the version line\n";

void PrintUsage() {
  size_t form_width = 0;
  for (const AddressForm& address : kAddressForms) {
    form_width = std::max(form_width, std::string_view(address.form).size());
  }
  std::cout << kUsageHead;
  for (const AddressForm& address : kAddressForms) {
    const std::string form = address.form;
    std::cout << kAddressFormIndent << form
              << std::string(form_width + kAddressMeaningGap - form.size(), ' ')
              << address.meaning << '\n';
  }
  std::cout << kUsageTail << std::flush;
}

struct ResultReport {
  int32_t code;
  const char* lines[2];
};

const ResultReport kResultReports[] = {
    {kResultSuccess, {"**6** final status :", "INSTR status reload successfull !"}},
    {kResultParameterCount,
     {"The number of parameters in the command line must be either 1,2 or 3",
      "Please check the command line for ambiguous space characters"}},
    {kResultIoFailed, {"It was not possible to access the remote control interface", nullptr}},
    {kResultVisaOpenFailed, {"An error occured during opening the VISA  io-channel", nullptr}},
    {kResultInvalidAddress,
     {"Invalid remote control address,  must include the term 'INSTR'", nullptr}},
    {kResultSetupNotAvailable, {"The specified setup file was not available in INSTR", nullptr}},
    {kResultUnsupportedInstrument,
     {"The instrument has not yet been implemented for setup reload", nullptr}},
    {kResultUnsafeSetupName,
     {"The setup name contains characters that cannot be sent to INSTR", nullptr}},
};
constexpr char kUnknownResult[] = "An unknown error occured";

// Control characters shown in caret notation: ^@ .. ^_ for 0 .. 31, ^? for
// DEL; the C1 control characters, bytes 0x80 .. 0x9F, as cat -v shows them:
// M- and the caret notation of the byte without its high bit.
constexpr char kCaretOffset = 0x40;
constexpr char kCaretDelete = '?';
constexpr char kMetaPrefix[] = "M-";
constexpr unsigned char kHighBit = 0x80;
constexpr unsigned char kFirstC1 = 0x80;
constexpr unsigned char kLastC1 = 0x9F;

// UTF-8: lead bytes of two-, three- and four-byte sequences, and the range
// of the bytes that continue them.
constexpr unsigned char kFirstTwoByteLead = 0xC2;
constexpr unsigned char kFirstThreeByteLead = 0xE0;
constexpr unsigned char kFirstFourByteLead = 0xF0;
constexpr unsigned char kLastFourByteLead = 0xF4;
constexpr unsigned char kFirstContinuation = 0x80;
constexpr unsigned char kLastContinuation = 0xBF;

// Harmless on a terminal, and part of how replies are laid out.
bool KeptOnTerminal(char c) { return c == '\0' || c == '\t' || c == '\r' || c == '\n'; }

unsigned char Byte(char c) { return static_cast<unsigned char>(c); }

bool IsC1Control(char c) { return Byte(c) >= kFirstC1 && Byte(c) <= kLastC1; }

// The length of the well-formed UTF-8 sequence of two or more bytes that
// starts at `at`, or 0.
size_t Utf8SequenceLength(std::string_view text, size_t at) {
  const unsigned char lead = Byte(text[at]);
  size_t length = 0;
  if (lead >= kFirstTwoByteLead && lead < kFirstThreeByteLead) {
    length = 2;
  } else if (lead >= kFirstThreeByteLead && lead < kFirstFourByteLead) {
    length = 3;
  } else if (lead >= kFirstFourByteLead && lead <= kLastFourByteLead) {
    length = 4;
  }
  if (length == 0 || text.size() - at < length) return 0;
  for (size_t i = at + 1; i < at + length; ++i) {
    if (Byte(text[i]) < kFirstContinuation || Byte(text[i]) > kLastContinuation) return 0;
  }
  return length;
}

void AppendCaretNotation(std::string& visible, unsigned char seven_bits) {
  visible += '^';
  visible += seven_bits == kDelete ? kCaretDelete : static_cast<char>(seven_bits + kCaretOffset);
}

// One byte as cat -v shows it.
void AppendAsCatShowsIt(std::string& visible, char c) {
  unsigned char byte = Byte(c);
  if (byte >= kHighBit) {
    visible += kMetaPrefix;
    byte = static_cast<unsigned char>(byte - kHighBit);
  }
  if (byte < kFirstPrintable || byte == kDelete) {
    AppendCaretNotation(visible, byte);
  } else {
    visible += static_cast<char>(byte);
  }
}

#ifdef _WIN32

void WaitForKeyPress() { std::system("PAUSE"); }

#else

constexpr char kPausePrompt[] = "Press any key to continue . . .";

// Signals whose default action ends the process and that may arrive while
// it waits for the key: from the keyboard (Ctrl-C, Ctrl-\), a hang-up of
// the terminal, or another process.
const int kEndingSignals[] = {SIGINT,  SIGQUIT, SIGHUP,  SIGTERM, SIGALRM,   SIGUSR1,
                              SIGUSR2, SIGXCPU, SIGXFSZ, SIGPROF, SIGVTALRM};
constexpr size_t kEndingSignalCount = sizeof(kEndingSignals) / sizeof(kEndingSignals[0]);

struct termios saved_terminal;

void RestoreTerminalAndDie(int signal_number) {
  tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
  signal(signal_number, SIG_DFL);
  raise(signal_number);
}

// A process outside the terminal's foreground process group (started with
// &) that changes the terminal's modes is stopped by SIGTTOU, for good if
// nobody brings it to the foreground.
bool InTerminalForeground() {
  const pid_t foreground = tcgetpgrp(STDIN_FILENO);
  return foreground != -1 && foreground == getpgrp();
}

// Waits for one key press on a terminal; a script or CI job, whose standard
// input is not a terminal, and a job in the background must never wait.
void WaitForKeyPress() {
  if (!isatty(STDIN_FILENO) || !InTerminalForeground() ||
      tcgetattr(STDIN_FILENO, &saved_terminal) != 0) {
    return;
  }
  struct termios single_key = saved_terminal;
  single_key.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  single_key.c_cc[VMIN] = 1;
  single_key.c_cc[VTIME] = 0;

  struct sigaction restore = {};
  restore.sa_handler = RestoreTerminalAndDie;
  sigemptyset(&restore.sa_mask);
  for (int signal_number : kEndingSignals) sigaddset(&restore.sa_mask, signal_number);
  struct sigaction previous[kEndingSignalCount];
  for (size_t i = 0; i < kEndingSignalCount; ++i) {
    sigaction(kEndingSignals[i], nullptr, &previous[i]);
    // A signal the caller chose to ignore (nohup) stays ignored.
    if (previous[i].sa_handler != SIG_IGN) sigaction(kEndingSignals[i], &restore, nullptr);
  }
  // The terminal takes single keys before the prompt appears, so a key
  // pressed right after it is never lost to line buffering.
  if (tcsetattr(STDIN_FILENO, TCSANOW, &single_key) == 0) {
    std::cout << kPausePrompt << std::flush;
    char key = 0;
    while (read(STDIN_FILENO, &key, 1) < 0 && errno == EINTR) {
    }
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
    std::cout << std::endl;
  }
  for (size_t i = 0; i < kEndingSignalCount; ++i) {
    sigaction(kEndingSignals[i], &previous[i], nullptr);
  }
}

#endif

bool IsHelpRequest(const std::string& parameter) {
  return parameter == "--help" || parameter == "-h" || parameter == "/?";
}

void TraceCommandLine(int parameter_count, char* argv[]) {
  TraceLine(kBanner);
  TraceLine("");
  TraceLine("**1** number of command line parameters:  " + std::to_string(parameter_count));
  TraceLine("");
  TraceLine("**2** commands detected :");
  for (int i = 1; i <= parameter_count; ++i) {
    TraceLine(std::to_string(i) + ": " + argv[i]);
  }
  TraceLine("");
}

}  // namespace

void TraceLine(std::string_view text) { std::cout << text << std::endl; }

std::string VisibleOnTerminal(std::string_view reply) {
  std::string visible;
  for (size_t at = 0; at < reply.size();) {
    // A UTF-8 character that holds a C1 byte is shown whole, as cat -v shows
    // each of its bytes: U+009B (0xC2 0x9B) as M-BM-^[, and no lead byte is
    // left on its own to garble what follows.
    const size_t length = Utf8SequenceLength(reply, at);
    if (length > 0) {
      const std::string_view character = reply.substr(at, length);
      if (std::any_of(character.begin(), character.end(), IsC1Control)) {
        for (char c : character) AppendAsCatShowsIt(visible, c);
      } else {
        visible += character;
      }
      at += length;
      continue;
    }
    const char c = reply[at++];
    if ((IsControlCharacter(c) && !KeptOnTerminal(c)) || IsC1Control(c)) {
      AppendAsCatShowsIt(visible, c);
    } else {
      visible += c;
    }
  }
  return visible;
}

void TraceReply(std::string_view reply) {
  TraceLine(terminal_output ? VisibleOnTerminal(reply) : std::string(reply));
}

void ReportResult() {
  if (!debugx) return;
  const ResultReport* report = nullptr;
  for (const ResultReport& candidate : kResultReports) {
    if (candidate.code == status_code) report = &candidate;
  }
  if (report == nullptr) {
    TraceLine(kUnknownResult);
  } else {
    for (const char* line : report->lines) {
      if (line != nullptr) TraceLine(line);
    }
  }
  TraceLine("");
  WaitForKeyPress();
}

int RunTool(int argc, char* argv[]) {
  const int parameter_count = argc - 1;
  if (parameter_count <= 0) return 0;

  if (argv[1] == std::string(kListOption)) {
    return ListResources(std::vector<std::string>(argv + 2, argv + argc));
  }

  if (parameter_count == 1) {
    const std::string only = argv[kSetupNameParameter];
    if (IsHelpRequest(only)) {
      PrintUsage();
      return 0;
    }
    if (only == "--version") {
      TraceLine(kBanner);
      return 0;
    }
  }

  int32_t flags = 0;
  if (parameter_count >= kFlagsParameter) {
    flags = DecimalPrefix(argv[kFlagsParameter]);
    if (flags & kFlagVerbose) debugx = true;
  }
  if (parameter_count == kAddressParameter) par_1 = argv[kAddressParameter];

  if (debugx) TraceCommandLine(parameter_count, argv);

  const std::string setup_name = argv[kSetupNameParameter];
  if (!SetupNameIsSendable(setup_name)) {
    status_code = kResultUnsafeSetupName;
  } else {
    const ViSession session = RemOpen(par_1);
    // A failed open leaves nothing to talk to.
    if (status_code == kResultSuccess) {
      std::string identity;
      if (IdentifyAndLoad(session, setup_name, identity)) VerifyLoad(session, identity);
    }
    RemClose(session);
  }

  ReportResult();
  return (flags & kFlagResultAsExitStatus) ? status_code : 0;
}
