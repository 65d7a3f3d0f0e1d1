#include "allocation_watch.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> watching{false};
std::atomic<size_t> largest{0};

}  // namespace

namespace visa_test {

void watch_allocations() {
  largest = 0;
  watching = true;
}

size_t stop_watching_allocations() {
  watching = false;
  return largest.load();
}

}  // namespace visa_test

// Kept in a file of their own: a caller's inlined new and delete must not
// meet malloc and free in one translation unit.
void* operator new(std::size_t size) {
  if (watching.load()) {
    size_t seen = largest.load();
    while (size > seen && !largest.compare_exchange_weak(seen, size)) {
    }
  }
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
