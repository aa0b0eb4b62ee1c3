// The wait for a held CriticalSection and the leave that wakes or hands over, the same on every
// system.
#include <atomic>
#include <chrono>
#include <cstdint>

#include "platform/os.h"

namespace kc::os {
namespace {

// How long a sleeper may be passed over before it asks for a hand-off. A hand-off costs the lock
// the time the asker takes to wake (more under Wine than on Linux), so it is kept for the few who
// wait long. Measured with 48 threads, holds of none, 20 us and 1 ms (bench/README.md): at 1 ms
// the worst call was 17 ms, but hand-offs cost 12 % of the calls on Linux and 30 % under Wine;
// at 8 ms the worst was 28 to 41 ms at the platform lock's throughput, within a few per cent.
constexpr std::chrono::microseconds kLongestWaitBeforeHandOff{8000};
// The bound in force: kLongestWaitBeforeHandOff but in tests that ask for another.
std::atomic<int64_t> handOffBoundMicroseconds{kLongestWaitBeforeHandOff.count()};

}  // namespace

void SetSectionHandOffBoundForTests(int64_t microseconds) {
  handOffBoundMicroseconds.store(microseconds < 0 ? kLongestWaitBeforeHandOff.count() : microseconds,
                                 std::memory_order_relaxed);
}

void InitializeSection(CriticalSection* section) {
  section->state.store(kSectionFree, std::memory_order_relaxed);
  section->handoff.store(0, std::memory_order_relaxed);
  section->owner.store(0, std::memory_order_relaxed);
  section->depth = 0;
}

// A thread that finds the lock held sleeps at once, without spinning first. The wrapper's holders
// leave within nanoseconds to microseconds and come back at once; spinners then only fight the
// holder for the lock's cache line, so that every call hands the lock to another processor:
// measured, a spin of 10, 100 or 1000 rounds cost 1.3 to 8 times the throughput of sleeping.
// Sleeping alone lets the thread that just left take the lock again before a woken sleeper runs;
// the bound on the wait below keeps that from passing a sleeper over for long.
void EnterSectionAfterWait(CriticalSection* section) {
  using Clock = std::chrono::steady_clock;
  bool slept = false;
  Clock::time_point since{};
  uint32_t state = section->state.load(std::memory_order_relaxed);
  for (;;) {
    if (state == kSectionFree) {
      // Taken as contended, whether or not anybody else sleeps: a thread cannot tell, and its
      // leave must wake whoever might.
      if (section->state.compare_exchange_weak(state, kSectionContended, std::memory_order_acquire,
                                               std::memory_order_relaxed)) {
        return;
      }
      continue;
    }
    if (slept &&
        Clock::now() - since >= std::chrono::microseconds(handOffBoundMicroseconds.load(std::memory_order_relaxed))) {
      // Counted only on a held lock, so that a leave is still to come, and that leave hands the
      // lock over instead of freeing it.
      if (!section->state.compare_exchange_weak(state, (state & ~kSectionHeldMask) + kSectionAsker + kSectionContended,
                                                std::memory_order_relaxed, std::memory_order_relaxed)) {
        continue;
      }
      // Each ask is answered by one hand-off, and the exchange lets one asker take each; an asker
      // woken for a hand-off that another took sleeps on and gets a later one.
      while (section->handoff.exchange(0, std::memory_order_acquire) == 0) {
        SleepWhileSectionState(&section->handoff, 0);
      }
      return;
    }
    if (state == kSectionHeld) {
      if (!section->state.compare_exchange_weak(state, kSectionContended, std::memory_order_relaxed,
                                                std::memory_order_relaxed)) {
        continue;
      }
      state = kSectionContended;
    }
    if (!slept) since = Clock::now();
    SleepWhileSectionState(&section->state, state);
    slept = true;
    state = section->state.load(std::memory_order_relaxed);
  }
}

// The leave of a lock that is contended: it frees the lock and wakes one sleeper, or, while
// sleepers ask, hands the lock to one of them, held, so that no other thread takes it in between.
void LeaveSectionToSleepers(CriticalSection* section) {
  uint32_t state = section->state.load(std::memory_order_relaxed);
  for (;;) {
    if (state >= kSectionAsker) {
      // Still held and contended, so the new holder's leave wakes a sleeper too.
      if (!section->state.compare_exchange_weak(state, state - kSectionAsker, std::memory_order_release,
                                                std::memory_order_relaxed)) {
        continue;
      }
      section->handoff.store(1, std::memory_order_release);
      WakeSectionSleeper(&section->handoff);
      // And one sleeper on the state word, the one asleep longest: it looks at its wait again and
      // asks once it has waited too long, so that no sleeper stays behind the askers unseen.
      WakeSectionSleeper(&section->state);
      return;
    }
    if (section->state.compare_exchange_weak(state, kSectionFree, std::memory_order_release,
                                             std::memory_order_relaxed)) {
      if (state == kSectionContended) WakeSectionSleeper(&section->state);
      return;
    }
  }
}

}  // namespace kc::os
