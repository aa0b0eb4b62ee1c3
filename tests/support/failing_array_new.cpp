#include "support/failing_array_new.h"

#include <atomic>
#include <cstddef>
#include <new>

namespace {

std::atomic<bool> failArrays{false};

}  // namespace

namespace kctest {

void FailArrayAllocations(bool fail) { failArrays = fail; }

}  // namespace kctest

// Replaces the runtime's version for the whole executable.
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  if (failArrays) return nullptr;
  try {
    return ::operator new[](size);
  } catch (...) {
    return nullptr;
  }
}
