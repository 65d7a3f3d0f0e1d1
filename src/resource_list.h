// morvelt --list: the resources the bound VISA library finds, one name a
// line, and with --identify each one's answer to *IDN? beside its name.
#ifndef MORVELT_RESOURCE_LIST_H
#define MORVELT_RESOURCE_LIST_H

#include <cstdint>
#include <string>
#include <vector>

constexpr char kListOption[] = "--list";
constexpr char kIdentifyOption[] = "--identify";
// What --list searches for without an expression.
constexpr char kDefaultSearchExpression[] = "?*::INSTR";

// Exit statuses of --list.
constexpr int32_t kListFound = 0;
constexpr int32_t kListNothingFound = 1;
constexpr int32_t kListNoVisa = 3;  // no VISA library, or one that cannot search
constexpr int32_t kListInvalidExpression = 4;

// Each identification: its session's I/O timeout, and how many instruments
// are asked at once.
constexpr uint32_t kIdentifyTimeoutMs = 500;
constexpr size_t kIdentifyTogether = 16;
constexpr uint32_t kIdentifyReadSize = 256;

// The names viFindRsrc and viFindNext give for the expression, in their
// order; the result (one of the exit statuses above) in status_code.
std::vector<std::string> FindResourceNames(const std::string& expression);

// *IDN? asked of every resource, several instruments at once (the names
// of one instrument, one host or one USB device, in turn); each answer
// without its line end, empty when the resource could not be asked or did
// not answer.
std::vector<std::string> IdentifyResources(const std::vector<std::string>& names);

// The whole of `morvelt --list [--identify] [EXPRESSION]`: arguments after
// --list in any order. Returns the exit status.
int ListResources(const std::vector<std::string>& arguments);

#endif
