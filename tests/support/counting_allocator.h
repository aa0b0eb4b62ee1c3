// Counting of heap allocations, for a test executable that links counting_allocator.cpp (it
// replaces the global allocation functions of that executable).
#pragma once

#include <cstdint>
#include <string>

namespace kctest {

// Allocations counted so far in this process.
uint64_t AllocationsCounted();

// The largest single request among the allocations counted since the last
// ResetLargestAllocation (or the start), in bytes, whether or not it was granted.
uint64_t LargestAllocationCounted();
void ResetLargestAllocation();

// Counted requests above this many bytes are refused (null, or std::bad_alloc from operator
// new), so that a test which provokes a huge request never takes the memory.
constexpr uint64_t kRefusedAllocationBytes = uint64_t{256} << 20;

// Makes the allocations of the loaded wrapper countable, and says in *what which calls are
// counted. False, with the reason in *what, when it cannot. Load the wrapper first.
//   Linux: the executable's own operator new and malloc family serve every library of the
//     process, the wrapper's included (under a sanitizer, which brings its own malloc, only
//     operator new is counted).
//   Windows: the wrapper DLL carries its own C++ runtime, so the executable's operator new never
//     sees its allocations; the DLL's imports of the C runtime's heap functions are pointed at
//     counters instead, which counts its operator new as well, since that calls malloc.
bool CountWrapperAllocations(std::string* what);

}  // namespace kctest
