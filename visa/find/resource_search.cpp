#include "visa/find/resource_search.h"

#include <algorithm>
#include <cstdlib>
#include <map>


#include "proto/ascii.h"
#include "visa/find/expression.h"
#include "visa/find/lan_search.h"
#include "visa/net/run_together.h"
#if MORVELT_USBTMC
#include "visa/find/usb_search.h"
#endif
#include "visa/find/serial_search.h"

namespace visa::find {

namespace {

// What every name a source finds starts with.
constexpr const char* kUsbPrefix = "USB";
constexpr const char* kTcpipPrefix = "TCPIP";
constexpr const char* kAsrlPrefix = "ASRL";
constexpr size_t kMaxBoundDigits = 9;

std::string folded(std::string_view text) {
  std::string key(text);
  for (char& c : key) c = ascii::upper(c);
  return key;
}

}  // namespace

namespace {

// A bound in milliseconds from the environment variable, at most `most`;
// `otherwise` when it holds no number.
std::chrono::milliseconds bound_from_environment(const char* variable,
                                                 std::chrono::milliseconds otherwise,
                                                 std::chrono::milliseconds most) {
  const char* text = std::getenv(variable);
  if (text == nullptr || *text == '\0' || std::char_traits<char>::length(text) > kMaxBoundDigits) {
    return otherwise;
  }
  long long value = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return otherwise;
    value = value * 10 + (*c - '0');
  }
  return std::min(std::chrono::milliseconds(value), most);
}

}  // namespace

SearchBounds search_bounds_from_environment() {
  SearchBounds bounds;
  bounds.lan = bound_from_environment(kLanBoundVariable, kDefaultLanBound, kMaxLanBound);
  bounds.serial = bound_from_environment(kSerialBoundVariable, kSerialBound, kSerialBound);
  return bounds;
}

Sources platform_sources() {
  Sources sources;
#if MORVELT_USBTMC
  sources.usb = search_usb;
#endif
  sources.serial = search_serial;
  sources.vxi11_broadcast = search_vxi11_broadcast;
  sources.mdns = search_mdns;
  return sources;
}

std::vector<FoundResource> merge_resources(std::vector<FoundResource> resources) {
  std::vector<FoundResource> merged;
  std::map<std::string, size_t> by_name;
  for (FoundResource& resource : resources) {
    const std::string key = folded(resource.name);
    const auto known = by_name.find(key);
    if (known == by_name.end()) {
      by_name.emplace(key, merged.size());
      merged.push_back(std::move(resource));
      continue;
    }
    FoundResource& first = merged[known->second];
    for (const auto& attribute : resource.attributes) {
      if (first.attribute(attribute.first) == nullptr) first.set(attribute.first, attribute.second);
    }
  }
  return merged;
}

SearchStatus find_resources(std::string_view expression, const SearchBounds& bounds,
                            const Sources& sources, std::vector<std::string>& names) {
  names.clear();
  FindExpression parsed;
  if (!FindExpression::parse(expression, parsed)) return SearchStatus::kInvalidExpression;

  struct Job {
    const Source* source;
    std::chrono::milliseconds bound;
    std::vector<FoundResource> found;
  };
  std::vector<Job> jobs;
  const bool lan = bounds.lan.count() > 0 && parsed.may_match_prefix(kTcpipPrefix);
  if (sources.usb && bounds.usb.count() > 0 && parsed.may_match_prefix(kUsbPrefix)) {
    jobs.push_back({&sources.usb, bounds.usb, {}});
  }
  if (sources.serial && bounds.serial.count() > 0 && parsed.may_match_prefix(kAsrlPrefix)) {
    jobs.push_back({&sources.serial, bounds.serial, {}});
  }
  if (sources.vxi11_broadcast && lan) jobs.push_back({&sources.vxi11_broadcast, bounds.lan, {}});
  if (sources.mdns && lan) jobs.push_back({&sources.mdns, bounds.lan, {}});

  // Each source ends within its bound, so together they end within the
  // largest.
  std::vector<std::function<void()>> tasks;
  for (Job& job : jobs) tasks.push_back([&job] { job.found = (*job.source)(job.bound); });
  run_together(tasks);

  std::vector<FoundResource> all;
  for (Job& job : jobs) {
    for (FoundResource& resource : job.found) all.push_back(std::move(resource));
  }
  for (const FoundResource& resource : merge_resources(std::move(all))) {
    if (parsed.matches(resource)) names.push_back(resource.name);
  }
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return folded(a) < folded(b); });
  return names.empty() ? SearchStatus::kNotFound : SearchStatus::kFound;
}

}  // namespace visa::find
