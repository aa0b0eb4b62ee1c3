// The stack protector's guard value and its failure handler on Windows. The compiler's own
// support library seeds the guard with CryptGenRandom, which would make every module built with
// it import ADVAPI32.dll; these definitions take its place, from KERNEL32.dll alone.
#include <windows.h>

#include <cstdint>

extern "C" {
// Replaced by the seed below before any protected frame that could return is on the stack.
uintptr_t __stack_chk_guard = 0x2f6b3c9d5e1a7048u;

// The stack was overwritten: nothing in this process can be trusted, so it ends at once, with
// the status Windows gives a failed stack cookie check.
[[noreturn]] void __stack_chk_fail(void) {
  TerminateProcess(GetCurrentProcess(), 0xC0000409u);
  __builtin_trap();
}
}

namespace {

// Mixes what differs from start to start (the clock, the counters, the ids, the randomised
// addresses of the stack and of this module) into the guard. It runs as the first constructor,
// while only the runtime's start-up, which has no protected frames, is below it on the stack: a
// protected caller would find the guard changed under it. Not protected itself for that reason.
__attribute__((constructor(101), no_stack_protector)) void SeedStackGuard() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  uint64_t seed = (uint64_t(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  const uint64_t parts[] = {uint64_t(counter.QuadPart), GetTickCount64(), GetCurrentProcessId(),
                            uint64_t(GetCurrentThreadId()) << 32, uint64_t(uintptr_t(&counter)),
                            uint64_t(uintptr_t(&SeedStackGuard))};
  for (uint64_t part : parts) {
    // splitmix64's finaliser: every input bit reaches every output bit.
    seed += part + 0x9e3779b97f4a7c15u;
    seed = (seed ^ (seed >> 30)) * 0xbf58476d1ce4e5b9u;
    seed = (seed ^ (seed >> 27)) * 0x94d049bb133111ebu;
    seed ^= seed >> 31;
  }
  // The low byte zero, as the C runtimes keep it: a string copy ends before it reaches the rest.
  seed &= ~uint64_t(0xff);
  if (seed != 0) __stack_chk_guard = uintptr_t(seed);
}

}  // namespace
