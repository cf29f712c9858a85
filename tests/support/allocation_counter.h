// Counts the program's calls of the global allocation function, for tests and benchmarks that
// check a path allocates nothing.
//
// Including this header REPLACES the program's global operator new and operator delete: include
// it in exactly one source file of a program (a second one fails to link). The count is for the
// program as a whole; its other code only pays for counting.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace engine::testing {
namespace allocation_counter_internal {

inline std::atomic<int64_t> allocations{0};

// The replaced allocation functions reach malloc and free through pointers so that the pairing
// of new with free is not mistaken for a mismatch.
inline void* (*volatile malloc_function)(size_t) = std::malloc;
inline void (*volatile free_function)(void*) = std::free;

}  // namespace allocation_counter_internal

// Calls of the global operator new so far; take the difference around the code under watch.
inline int64_t AllocationCount() { return allocation_counter_internal::allocations.load(); }

}  // namespace engine::testing

void* operator new(size_t size) {
  engine::testing::allocation_counter_internal::allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = engine::testing::allocation_counter_internal::malloc_function(size ? size : 1)) {
    return p;
  }
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  engine::testing::allocation_counter_internal::free_function(p);
}
void operator delete(void* p, size_t) noexcept {
  engine::testing::allocation_counter_internal::free_function(p);
}
