// The names through which the lock reaches its atomic words (here) and the clock and the processor
// (lock_clock.h, for section.cpp alone, which keeps <thread> out of every other file). The
// product's are these; the lock's checker (tests/lock_checker/) compiles the lock's own code with
// names of its own (KCWRAP_LOCK_LAYER names its header), so that each of these is a step where
// its scheduler chooses which thread goes on.
#pragma once

#if defined(KCWRAP_LOCK_LAYER)
#include KCWRAP_LOCK_LAYER
#else
#include <atomic>

namespace kc::os {

template <class T>
using LockAtomic = std::atomic<T>;

// How many rounds a spin makes between its looks at the clock and at the state word (which shares
// the holder's cache line).
constexpr unsigned kLockSpinRoundsPerLook = 64;

// The checker's builds plant a known fault in the lock where this names it, to show that the check
// finds it; never in the product.
#define KC_LOCK_PLANTED(fault) false

}  // namespace kc::os
#endif
