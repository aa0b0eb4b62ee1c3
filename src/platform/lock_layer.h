// The names through which the lock reaches its atomic words, the clock and the processor. The
// product's are these; the lock's checker (tests/lock_checker/) compiles the lock's own code with
// names of its own (KCWRAP_LOCK_LAYER names its header), so that each of these is a step where
// its scheduler chooses which thread goes on.
#pragma once

#if defined(KCWRAP_LOCK_LAYER)
#include KCWRAP_LOCK_LAYER
#else
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace kc::os {

template <class T>
using LockAtomic = std::atomic<T>;

// How many rounds a spin makes between its looks at the clock and at the state word (which shares
// the holder's cache line).
constexpr unsigned kLockSpinRoundsPerLook = 64;

inline int64_t LockClockNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

inline void LockPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

inline void LockYield() { std::this_thread::yield(); }

// The checker's builds plant a known fault in the lock where this names it, to show that the check
// finds it; never in the product.
#define KC_LOCK_PLANTED(fault) false

}  // namespace kc::os
#endif
