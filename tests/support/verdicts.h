// What a verbose run reports for each result code: the one copy every test
// that checks a verdict compares against (the Python tests read this table
// through verdicts.py, so keep each entry a plain `{code, "lines"}`).
#ifndef MORVELT_TESTS_VERDICTS_H
#define MORVELT_TESTS_VERDICTS_H

#include <string>

struct Verdict {
  int result;
  // Every line ends in a newline.
  const char* lines;
};

inline constexpr Verdict kVerdicts[] = {
    {0, "**6** final status :\nINSTR status reload successfull !\n"},
    {1,
     "The number of parameters in the command line must be either 1,2 or 3\n"
     "Please check the command line for ambiguous space characters\n"},
    {2, "It was not possible to access the remote control interface\n"},
    {3, "An error occured during opening the VISA  io-channel\n"},
    {4, "Invalid remote control address,  must include the term 'INSTR'\n"},
    {6, "The specified setup file was not available in INSTR\n"},
    {8, "The instrument has not yet been implemented for setup reload\n"},
    {9, "The setup name contains characters that cannot be sent to INSTR\n"},
};

// Every other code.
inline constexpr char kUnknownVerdict[] = "An unknown error occured\n";

// The report for a result as a verbose run prints it: its lines and a
// blank line.
inline std::string VerdictText(int result) {
  for (const Verdict& verdict : kVerdicts) {
    if (verdict.result == result) return std::string(verdict.lines) + "\n";
  }
  return std::string(kUnknownVerdict) + "\n";
}

// A run's output ends in its verdict: the tail the tests compare.
inline bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

#endif
