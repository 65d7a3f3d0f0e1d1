#include "resource_list.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <iostream>

#include "channel.h"
#include "run.h"
#include "visa/net/run_together.h"

namespace {

constexpr char kIdentityQuery[] = "*IDN?\n";
constexpr char kNoAnswer[] = "(no answer)";
constexpr size_t kColumnGap = 2;

bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }

// One *IDN? over a session of its own; empty when any step fails.
std::string Identify(const std::string& name) {
  const VisaFunctions& visa = Visa();
  ViSession session = VI_NULL;
  if (visa.open(defaultRM, name.c_str(), VI_NULL, 0, &session) < VI_SUCCESS) return "";
  visa.set_attribute(session, VI_ATTR_TMO_VALUE, kIdentifyTimeoutMs);
  std::string identity;
  ViUInt32 written = 0;
  if (visa.write(session, reinterpret_cast<ViConstBuf>(kIdentityQuery),
                 static_cast<ViUInt32>(sizeof kIdentityQuery - 1), &written) >= VI_SUCCESS) {
    ViByte buffer[kIdentifyReadSize];
    ViUInt32 received = 0;
    const ViStatus status = visa.read(session, buffer, sizeof buffer, &received);
    if (status >= VI_SUCCESS) {
      identity.assign(reinterpret_cast<const char*>(buffer), std::min<ViUInt32>(received, kIdentifyReadSize));
    }
  }
  visa.close(session);
  while (!identity.empty() && IsLineEnd(identity.back())) identity.pop_back();
  return identity;
}

// The instrument a resource name reaches: its interface and address
// without the board number, the device or the class. Names of one
// instrument are asked in turn, since an instrument has one output queue
// for all its interfaces: a second query before the first reply is read
// would interrupt it.
std::string InstrumentOf(const std::string& name) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t separator = name.find("::", start);
    parts.push_back(name.substr(start, separator - start));
    if (separator == std::string::npos) break;
    start = separator + 2;
  }
  std::string bus = parts[0];
  while (!bus.empty() && bus.back() >= '0' && bus.back() <= '9') {
    bus.pop_back();
  }
  std::string key;
  for (char c : bus) key += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // USB: vendor, product and serial number; anything else: the host.
  const size_t fields = key == "USB" ? 3 : 1;
  for (size_t i = 1; i <= fields && i < parts.size(); ++i) {
    key += "::";
    for (char c : parts[i]) key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return key;
}

}  // namespace

std::vector<std::string> FindResourceNames(const std::string& expression) {
  std::vector<std::string> names;
  const VisaFunctions& visa = Visa();
  if (visa.open_default_rm(&defaultRM) < VI_SUCCESS) {
    defaultRM = VI_NULL;
    status_code = kListNoVisa;
    return names;
  }
  ViFindList list = VI_NULL;
  ViUInt32 count = 0;
  ViChar name[VI_FIND_BUFLEN] = {};
  const ViStatus found = visa.find_rsrc(defaultRM, expression.c_str(), &list, &count, name);
  if (found < VI_SUCCESS) {
    status_code = found == VI_ERROR_INV_EXPR                                 ? kListInvalidExpression
                  : found == VI_ERROR_NSUP_OPER || found == VI_ERROR_LIBRARY_NFOUND ? kListNoVisa
                                                                              : kListNothingFound;
    return names;
  }
  name[VI_FIND_BUFLEN - 1] = '\0';
  names.push_back(name);
  for (ViUInt32 i = 1; i < count; ++i) {
    name[0] = '\0';
    if (visa.find_next(list, name) < VI_SUCCESS) break;
    name[VI_FIND_BUFLEN - 1] = '\0';
    names.push_back(name);
  }
  visa.close(list);
  status_code = kListFound;
  return names;
}

std::vector<std::string> IdentifyResources(const std::vector<std::string>& names) {
  std::vector<std::string> identities(names.size());
  // The names of each instrument, in order of their first name.
  std::vector<std::vector<size_t>> instruments;
  std::map<std::string, size_t> instrument_at;
  for (size_t i = 0; i < names.size(); ++i) {
    const auto known = instrument_at.emplace(InstrumentOf(names[i]), instruments.size());
    if (known.second) instruments.emplace_back();
    instruments[known.first->second].push_back(i);
  }
  for (size_t first = 0; first < instruments.size(); first += kIdentifyTogether) {
    std::vector<std::function<void()>> tasks;
    for (size_t k = first; k < instruments.size() && k < first + kIdentifyTogether; ++k) {
      tasks.push_back([&names, &identities, &instruments, k] {
        for (size_t i : instruments[k]) identities[i] = Identify(names[i]);
      });
    }
    run_together(tasks);
  }
  return identities;
}

int ListResources(const std::vector<std::string>& arguments) {
  bool identify = false;
  std::string expression = kDefaultSearchExpression;
  bool expression_given = false;
  for (const std::string& argument : arguments) {
    if (argument == kIdentifyOption) {
      identify = true;
    } else if (!expression_given) {
      expression = argument;
      expression_given = true;
    } else {
      std::cerr << "morvelt: --list takes one search expression\n";
      return kListInvalidExpression;
    }
  }
  const std::vector<std::string> names = FindResourceNames(expression);
  if (status_code == kListInvalidExpression) {
    std::cerr << "morvelt: invalid search expression: " << expression << "\n";
  } else if (status_code == kListNoVisa) {
    std::cerr << "morvelt: no VISA library that can search for resources\n";
  }
  if (identify) {
    const std::vector<std::string> identities = IdentifyResources(names);
    size_t width = 0;
    for (const std::string& name : names) width = std::max(width, name.size());
    for (size_t i = 0; i < names.size(); ++i) {
      const std::string gap(width - names[i].size() + kColumnGap, ' ');
      TraceLine(names[i] + gap +
                (identities[i].empty() ? std::string(kNoAnswer)
                                       : (terminal_output ? VisibleOnTerminal(identities[i])
                                                          : identities[i])));
    }
  } else {
    for (const std::string& name : names) TraceLine(name);
  }
  if (defaultRM != VI_NULL) {
    Visa().close(defaultRM);
    defaultRM = VI_NULL;
  }
  return status_code;
}
