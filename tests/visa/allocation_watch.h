// The largest single allocation a test binary makes while it watches: the
// binary that links allocation_watch.cpp replaces the global operator new.
#ifndef MORVELT_TESTS_VISA_ALLOCATION_WATCH_H
#define MORVELT_TESTS_VISA_ALLOCATION_WATCH_H

#include <cstddef>

namespace visa_test {

void watch_allocations();
// The largest size asked of operator new since watch_allocations().
size_t stop_watching_allocations();

}  // namespace visa_test

#endif
