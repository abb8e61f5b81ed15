/*
 * Replaces the global operator new and delete with malloc and free, adding one call and its
 * requested bytes to two shared atomic counters, whose difference across a loop gives its
 * allocation cost.
 */
#include "counted_allocations.hpp"

#include <cstdlib>
#include <new>

void* operator new(std::size_t size) {
  tavrin::bench::allocations.fetch_add(1, std::memory_order_relaxed);
  tavrin::bench::allocatedBytes.fetch_add(static_cast<std::int64_t>(size),
                                          std::memory_order_relaxed);
  // malloc(0) may return null, which would be thrown here as bad_alloc.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// The compiler cannot tell that these pair with the operator new above.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
