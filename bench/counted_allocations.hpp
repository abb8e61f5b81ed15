#pragma once

// Every allocation of a benchmark program that links counted_allocations.cpp
// is counted, with its bytes, to show what one operation costs beside its
// time.

#include <atomic>
#include <cstdint>

namespace tavrin::bench {

inline std::atomic<std::int64_t> allocations{0};
inline std::atomic<std::int64_t> allocatedBytes{0};

}  // namespace tavrin::bench
