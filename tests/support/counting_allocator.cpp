/*
 * Counts heap requests and turns down the huge ones. Each replaced allocation function first
 * passes its size to Admit, which updates two shared atomics and decides; only an admitted request
 * goes on to the C library. Without a sanitizer, Linux builds replace the malloc family too, and
 * on Windows CountWrapperAllocations hands the same Admit to the redirected imports, so one pair
 * of counters serves both routes.
 */
#include "support/counting_allocator.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "support/test_os.h"

#if !defined(_WIN32) && !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
#define KCTEST_COUNT_MALLOC 1
// The C library's own allocator, behind the replacements below.
extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_calloc(size_t count, size_t size);
extern "C" void* __libc_realloc(void* block, size_t size);
extern "C" void* __libc_memalign(size_t alignment, size_t size);
#endif

namespace {

std::atomic<uint64_t> counted{0};
std::atomic<uint64_t> largest{0};

// Counts one request of size bytes; false when it is to be refused.
bool Admit(uint64_t size) {
  ++counted;
  uint64_t seen = largest.load();
  // A failed exchange reloads seen with the current maximum, so the loop ends once this size is
  // stored or another thread has stored one at least as large.
  while (size > seen && !largest.compare_exchange_weak(seen, size)) {
  }
  return size <= kctest::kRefusedAllocationBytes;
}

#if defined(KCTEST_COUNT_MALLOC)
// count * size, or the largest number when that does not fit.
uint64_t Product(size_t count, size_t size) {
  // Dividing tests for overflow without causing one: with a 64-bit size_t, a count of 2^61 and a
  // size of 16 do not fit, so Admit gets UINT64_MAX and refuses. The zero check keeps the division
  // defined.
  return (size != 0 && count > SIZE_MAX / size) ? UINT64_MAX : static_cast<uint64_t>(count) * size;
}
#endif

void* Allocate(std::size_t size) {
  if (!Admit(size)) return nullptr;
  // operator new must return a non-null pointer even for zero bytes, while malloc(0) may return
  // null.
  if (size == 0) size = 1;
#if defined(KCTEST_COUNT_MALLOC)
  return __libc_malloc(size);  // not through the counting malloc: one count a call
#else
  return std::malloc(size);
#endif
}

}  // namespace

namespace kctest {

uint64_t AllocationsCounted() { return counted.load(); }
uint64_t LargestAllocationCounted() { return largest.load(); }
void ResetLargestAllocation() { largest = 0; }

bool CountWrapperAllocations(std::string* what) {
#if defined(_WIN32)
  if (!os::CountHeapImportsOf(os::kWrapperFile, &Admit)) {
    *what = "the wrapper's imports of the C runtime's heap functions could not be redirected";
    return false;
  }
  *what = "the wrapper DLL's calls of malloc, calloc, realloc and _aligned_malloc (its operator new among them)";
#elif defined(KCTEST_COUNT_MALLOC)
  *what = "operator new and malloc, calloc, realloc, aligned_alloc, posix_memalign, memalign, process-wide";
#else
  *what = "operator new, process-wide (a sanitizer owns malloc)";
#endif
  return true;
}

}  // namespace kctest

// The global allocation functions of this executable.
void* operator new(std::size_t size) {
  void* block = Allocate(size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}
void* operator new[](std::size_t size) {
  void* block = Allocate(size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
// Allocate takes its blocks from the heap that free serves, so free can release them; neither
// counter changes.
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }

#if defined(KCTEST_COUNT_MALLOC)
// Defined here, they serve every library of the process; free stays the C library's.
extern "C" {
void* malloc(size_t size) {
  if (!Admit(size)) return nullptr;
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
  if (!Admit(Product(count, size))) return nullptr;
  return __libc_calloc(count, size);
}
void* realloc(void* block, size_t size) {
  // The whole new size is counted, not the growth. On refusal the old block stays valid and still
  // belongs to the caller.
  if (!Admit(size)) return nullptr;
  return __libc_realloc(block, size);
}
void* memalign(size_t alignment, size_t size) {
  if (!Admit(size)) return nullptr;
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) {
  if (!Admit(size)) return nullptr;
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** block, size_t alignment, size_t size) {
  // Failure is told by the return value, and *block is written only on success.
  if (!Admit(size)) return ENOMEM;
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *block = p;
  return 0;
}
}  // extern "C"
#endif
