// The wait for a held CriticalSection, the same on every system.
#include "platform/os.h"

namespace kc::os {

void InitializeSection(CriticalSection* section) {
  section->state.store(kSectionFree, std::memory_order_relaxed);
  section->owner.store(0, std::memory_order_relaxed);
  section->depth = 0;
}

// A thread that finds the lock held sleeps at once, without spinning first. The wrapper's holders
// leave within nanoseconds to microseconds and come back at once; spinners then only fight the
// holder for the lock's cache line, so that every call hands the lock to another processor:
// measured, a spin of 10, 100 or 1000 rounds cost 1.3 to 8 times the throughput of sleeping,
// which lets one thread run on alone while the others sleep.
void EnterSectionAfterWait(CriticalSection* section) {
  // From here the lock is taken as contended, whether or not anybody else sleeps: a thread
  // cannot tell, and its leave must wake whoever might.
  while (section->state.exchange(kSectionContended, std::memory_order_acquire) != kSectionFree) {
    SleepWhileSectionState(&section->state, kSectionContended);
  }
}

}  // namespace kc::os
