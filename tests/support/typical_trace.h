// What the tool prints: the reply field as the trace shows it, and the whole
// verbose trace of the typical run (setup Demo, flags 128, a first-family
// instrument that accepts the setup), shared by the in-process and the
// end-to-end tests.
#ifndef MORVELT_TESTS_TYPICAL_TRACE_H
#define MORVELT_TESTS_TYPICAL_TRACE_H

#include <string>

#include "verdicts.h"

// The 84-character reply field for a reply shorter than that: the bytes, a
// NUL, blanks.
inline std::string ReplyField(const std::string& bytes) {
  std::string field = bytes;
  field.push_back('\0');
  field.resize(84, ' ');
  return field;
}

inline std::string TypicalTrace(const std::string& identity_reply) {
  return "Morvelt  v. 1.1, KVN 9KQP_LT, July 12th, 2016\n"
         "\n"
         "**1** number of command line parameters:  2\n"
         "\n"
         "**2** commands detected :\n"
         "1: Demo\n"
         "2: 128\n"
         "\n"
         "\n"
         "**3** remote instrument detected :\n" +
         ReplyField(identity_reply) +
         "\n"
         "\n"
         "**4** status load command to INSTR :\n"
         "MMEM:LOAD:STAT 1,'C:\\K_V\\Instr\\user\\Demo.dfl'\n"
         "\n"
         "**5** INSTR status byte & error status register :\n"
         "Status STB :0\n"
         "Status ESR :0\n"
         "\n" +
         VerdictText(0);
}

#endif
