#include "support/counting_allocator.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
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

void* Allocate(std::size_t size) {
  ++counted;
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

bool CountWrapperAllocations(std::string* what) {
#if defined(_WIN32)
  if (!os::CountHeapImportsOf(os::kWrapperFile, &counted)) {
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
  ++counted;
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
  ++counted;
  return __libc_calloc(count, size);
}
void* realloc(void* block, size_t size) {
  ++counted;
  return __libc_realloc(block, size);
}
void* memalign(size_t alignment, size_t size) {
  ++counted;
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) {
  ++counted;
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** block, size_t alignment, size_t size) {
  ++counted;
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *block = p;
  return 0;
}
}  // extern "C"
#endif
