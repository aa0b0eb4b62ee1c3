// The lock's clock, pause and yield (see lock_layer.h): the product's, or, in the lock checker's
// build, its own (declared by the header that KCWRAP_LOCK_LAYER names).
#pragma once

#include "platform/lock_layer.h"

#if !defined(KCWRAP_LOCK_LAYER)
#include <chrono>
#include <cstdint>
#include <thread>

namespace kc::os {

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

}  // namespace kc::os
#endif
