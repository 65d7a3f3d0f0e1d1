// Runs the tool in-process against a ScriptedVisaInstrument and captures what it
// prints.
#ifndef MORVELT_TESTS_TOOL_HARNESS_H
#define MORVELT_TESTS_TOOL_HARNESS_H

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "run.h"
#include "typical_trace.h"

struct ToolOutcome {
  int exit_status;
  std::string out;
};

inline ToolOutcome RunToolWith(std::vector<std::string> parameters) {
  std::vector<std::string> storage = {"morvelt"};
  storage.insert(storage.end(), parameters.begin(), parameters.end());
  std::vector<char*> argv;
  for (std::string& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);

  std::ostringstream captured;
  std::streambuf* previous = std::cout.rdbuf(captured.rdbuf());
  const int exit_status = RunTool(static_cast<int>(storage.size()), argv.data());
  std::cout.rdbuf(previous);
  return {exit_status, captured.str()};
}

#endif
