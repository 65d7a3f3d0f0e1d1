// The search behind viFindRsrc: every source asked at once, each within its
// own time bound (a source that fails, has nothing to use or is not built
// in gives nothing, never an error of the whole search), the answers merged
// (one resource per name, whichever sources found it) and matched against
// the search expression.
#ifndef MORVELT_VISA_FIND_RESOURCE_SEARCH_H
#define MORVELT_VISA_FIND_RESOURCE_SEARCH_H

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "visa/find/found_resource.h"

namespace visa::find {

// The LAN searches' bound unless MORVELT_VISA_LAN_SEARCH_MS says otherwise.
constexpr std::chrono::milliseconds kDefaultLanBound{1000};
// The largest LAN bound the environment may ask for.
constexpr std::chrono::milliseconds kMaxLanBound{60000};
constexpr std::chrono::milliseconds kUsbBound{2000};
// The serial search reads directories (the registry on Windows) and waits
// for nothing.
constexpr std::chrono::milliseconds kSerialBound{100};
constexpr const char* kLanBoundVariable = "MORVELT_VISA_LAN_SEARCH_MS";
// 0 leaves the serial ports out (a test on a machine that has some).
constexpr const char* kSerialBoundVariable = "MORVELT_VISA_SERIAL_SEARCH_MS";

struct SearchBounds {
  // 0: the source is not asked.
  std::chrono::milliseconds lan = kDefaultLanBound;
  std::chrono::milliseconds usb = kUsbBound;
  std::chrono::milliseconds serial = kSerialBound;
};

// The bounds in force: the LAN bound from MORVELT_VISA_LAN_SEARCH_MS
// (milliseconds, 0 to leave the LAN out, at most kMaxLanBound) when it
// holds a number, else kDefaultLanBound; the serial bound likewise from
// MORVELT_VISA_SERIAL_SEARCH_MS (at most, and by default, kSerialBound).
SearchBounds search_bounds_from_environment();

using Source = std::function<std::vector<FoundResource>(std::chrono::milliseconds bound)>;

struct Sources {
  Source usb;
  Source vxi11_broadcast;
  Source mdns;
  Source serial;
};

// The sources of this platform (no USB on Windows).
Sources platform_sources();

enum class SearchStatus { kFound, kNotFound, kInvalidExpression };

// The names of every resource matching the expression, each once, sorted
// (without regard to case). The whole search ends within the largest bound
// of the sources it asks; a source whose names cannot match the expression
// is not asked.
SearchStatus find_resources(std::string_view expression, const SearchBounds& bounds,
                            const Sources& sources, std::vector<std::string>& names);

// Resources found by several sources (or twice by one) merged by name,
// without regard to case: the first keeps its name, and takes the
// attributes it lacks from the others.
std::vector<FoundResource> merge_resources(std::vector<FoundResource> resources);

}  // namespace visa::find

#endif
