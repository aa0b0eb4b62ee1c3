// The wait for a held CriticalSection and the leave that wakes or hands over, the same on every
// system.
#include <atomic>
#include <chrono>
#include <cstdint>

#include "platform/os.h"

namespace kc::os {
namespace {

using Clock = std::chrono::steady_clock;

// How long a sleeper may be passed over before it asks for the lock.
constexpr int64_t kAskAfterMicroseconds = 4000;
// The least time from one hand-off of a lock to its next, when the heir spins for it. A hand-off
// keeps the lock from the threads that come back at once, which is what keeps it busy, and moves
// it to another processor and thread, which costs some microseconds; once a millisecond at most,
// that is a small share of the lock's time whatever the holds.
constexpr int64_t kHandOffEveryMicroseconds = 1000;
// The same when no heir spins: the lock then idles until a sleeper wakes (tens of microseconds,
// more under Wine), so this is kept for holds longer than the heir's spin.
constexpr int64_t kHandOffToSleeperEveryMicroseconds = 8000;
// How long the heir spins awake before it sleeps: longer than the holds that most tokens' calls
// take, so that a hand-off after a hold of up to about that long still finds it running. Only one
// asker spins at a time, and only while askers wait.
constexpr int64_t kSpinForMicroseconds = 2000;

std::atomic<int64_t> askAfter{kAskAfterMicroseconds};
std::atomic<int64_t> handOffEvery{kHandOffEveryMicroseconds};
std::atomic<int64_t> handOffToSleeperEvery{kHandOffToSleeperEveryMicroseconds};
std::atomic<int64_t> spinFor{kSpinForMicroseconds};

// The same askers, the lock held and contended.
constexpr uint32_t HeldContended(uint32_t state) { return (state & ~kSectionHeldMask) | kSectionContended; }

int64_t Microseconds(const std::atomic<int64_t>& bound) { return bound.load(std::memory_order_relaxed); }

int64_t NowNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

inline void PauseWhileSpinning() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Wakes one asker asleep on handoff, the one asleep longest; the poke changes the word, so that an
// asker about to sleep sees it and stays awake.
void PokeAsker(CriticalSection* section) {
  section->handoff.fetch_add(kHandOffPoke, std::memory_order_seq_cst);
  WakeSectionSleeper(&section->handoff);
}

// Takes a hand-off that a leave made, if one is waiting. Only one asker gets each.
bool TakeHandOff(CriticalSection* section) {
  return (section->handoff.load(std::memory_order_relaxed) & kHandOffMade) != 0 &&
         (section->handoff.fetch_and(~kHandOffMade, std::memory_order_acquire) & kHandOffMade) != 0;
}

// Takes the lock, if it is free, for an asker: one asker fewer. (Its look at the state word comes
// after the asker's change to the heir word, as the leave's look at the heir word comes after its
// free.)
bool TakeFreeLockAsAsker(CriticalSection* section) {
  uint32_t state = section->state.load(std::memory_order_seq_cst);
  while ((state & kSectionHeldMask) == kSectionFree) {
    if (section->state.compare_exchange_weak(state, HeldContended(state - kSectionAsker),
                                             std::memory_order_acquire, std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

// The heir's spin: until a hand-off comes or the lock is free (then taken: true), or for the time
// the spin is given (false).
bool SpinAsHeir(CriticalSection* section) {
  const int64_t until = NowNanoseconds() + Microseconds(spinFor) * 1000;
  for (unsigned round = 1;; ++round) {
    if (TakeHandOff(section)) return true;
    // The state word shares the holder's cache line: looked at seldom.
    if (round % 64 == 0) {
      if (TakeFreeLockAsAsker(section)) return true;
      if (NowNanoseconds() >= until) return false;
    }
    PauseWhileSpinning();
  }
}

// The asker's wait, once it is counted in the state word: until a leave hands it the lock or it
// finds the lock free (a leave that came before the next hand-off was due frees it). It spins as
// the heir when there is none and no other asker waits, or when a leave calls it.
void WaitAsAsker(CriticalSection* section) {
  bool first = true;
  // Unique among the threads alive, never 0 or kHeirCalled: this asker's mark in the heir word.
  const uintptr_t mark = reinterpret_cast<uintptr_t>(&first);
  for (;;) {
    uintptr_t heir = section->heir.load(std::memory_order_seq_cst);
    const bool alone = first && section->state.load(std::memory_order_relaxed) < 2 * kSectionAsker;
    first = false;
    if ((heir == kHeirCalled || (heir == 0 && alone)) &&
        section->heir.compare_exchange_strong(heir, mark, std::memory_order_seq_cst)) {
      const bool taken = SpinAsHeir(section);
      // A leave that handed the lock over may have called the next heir in this one's place.
      uintptr_t mine = mark;
      section->heir.compare_exchange_strong(mine, 0, std::memory_order_seq_cst);
      if (taken) return;
    }
    // Looked at again after leaving the heir word: a leave that still saw this asker spinning
    // woke nobody, and what it did is seen here. A hand-off or a poke after this look changes the
    // word, so that the sleep returns at once.
    const uint32_t seen = section->handoff.load(std::memory_order_seq_cst);
    if ((seen & kHandOffMade) != 0 && TakeHandOff(section)) return;
    if (TakeFreeLockAsAsker(section)) return;
    if ((seen & kHandOffMade) == 0) SleepWhileSectionState(&section->handoff, seen);
  }
}

// Calls the asker asleep longest to spin as the next heir, unless one spins or is called already.
void CallHeir(CriticalSection* section) {
  uintptr_t none = 0;
  if (section->heir.compare_exchange_strong(none, kHeirCalled, std::memory_order_seq_cst)) PokeAsker(section);
}

}  // namespace

void SetSectionBoundsForTests(SectionBounds bounds) {
  askAfter.store(bounds.askAfter < 0 ? kAskAfterMicroseconds : bounds.askAfter, std::memory_order_relaxed);
  handOffEvery.store(bounds.handOffEvery < 0 ? kHandOffEveryMicroseconds : bounds.handOffEvery,
                     std::memory_order_relaxed);
  handOffToSleeperEvery.store(bounds.handOffEvery < 0 ? kHandOffToSleeperEveryMicroseconds : bounds.handOffEvery,
                              std::memory_order_relaxed);
  spinFor.store(bounds.spinFor < 0 ? kSpinForMicroseconds : bounds.spinFor, std::memory_order_relaxed);
}

void InitializeSection(CriticalSection* section) {
  section->state.store(kSectionFree, std::memory_order_relaxed);
  section->owner.store(0, std::memory_order_relaxed);
  section->depth = 0;
  section->lastHandOff = 0;
  section->handoff.store(0, std::memory_order_relaxed);
  section->heir.store(0, std::memory_order_relaxed);
}

// A thread that finds the lock held sleeps at once, without spinning first. The wrapper's holders
// leave within nanoseconds to microseconds and come back at once; spinners then only fight the
// holder for the lock's cache line, so that every call hands the lock to another processor:
// measured, a spin of 10, 100 or 1000 rounds cost 1.3 to 8 times the throughput of sleeping.
// Sleeping alone lets the thread that just left take the lock again before a woken sleeper runs;
// the bound on the wait below keeps that from passing a sleeper over for long.
void EnterSectionAfterWait(CriticalSection* section) {
  bool slept = false;
  Clock::time_point since{};
  uint32_t state = section->state.load(std::memory_order_relaxed);
  for (;;) {
    if ((state & kSectionHeldMask) == kSectionFree) {
      // Taken as contended, whether or not anybody else sleeps: a thread cannot tell, and its
      // leave must wake whoever might.
      if (section->state.compare_exchange_weak(state, HeldContended(state), std::memory_order_acquire,
                                               std::memory_order_relaxed)) {
        return;
      }
      continue;
    }
    if (slept && Clock::now() - since >= std::chrono::microseconds(Microseconds(askAfter))) {
      // Counted only on a held lock, so that a leave is still to come, which either hands the
      // lock over or frees it where an asker looks.
      if (!section->state.compare_exchange_weak(state, HeldContended(state) + kSectionAsker,
                                                std::memory_order_relaxed, std::memory_order_relaxed)) {
        continue;
      }
      WaitAsAsker(section);
      return;
    }
    if ((state & kSectionHeldMask) == kSectionHeld) {
      if (!section->state.compare_exchange_weak(state, HeldContended(state), std::memory_order_relaxed,
                                                std::memory_order_relaxed)) {
        continue;
      }
      state = HeldContended(state);
    }
    if (!slept) since = Clock::now();
    SleepWhileSectionState(&section->state, state);
    slept = true;
    state = section->state.load(std::memory_order_relaxed);
  }
}

bool TryEnterSectionBesideAskers(CriticalSection* section) {
  uint32_t state = section->state.load(std::memory_order_relaxed);
  while ((state & kSectionHeldMask) == kSectionFree) {
    if (section->state.compare_exchange_weak(state, HeldContended(state), std::memory_order_acquire,
                                             std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

// The leave of a lock that is contended or asked for: it hands the lock to an asker, held, so
// that no other thread takes it in between, when one asks and the last hand-off is long enough
// ago; otherwise it frees the lock and wakes one sleeper. Whatever it does with askers waiting,
// it sees to it that one of them is awake or woken.
void LeaveSectionToSleepers(CriticalSection* section) {
  uint32_t state = section->state.load(std::memory_order_relaxed);
  if (state >= kSectionAsker) {
    const int64_t now = NowNanoseconds();
    uintptr_t heir = section->heir.load(std::memory_order_seq_cst);
    const bool spinning = heir > kHeirCalled;
    if (now - section->lastHandOff >=
        (spinning ? Microseconds(handOffEvery) : Microseconds(handOffToSleeperEvery)) * 1000) {
      // Still held and contended, so the new holder's leave wakes a sleeper too.
      const uint32_t after = section->state.fetch_sub(kSectionAsker, std::memory_order_relaxed) - kSectionAsker;
      section->lastHandOff = now;
      section->handoff.fetch_or(kHandOffMade, std::memory_order_seq_cst);
      if (spinning && after >= kSectionAsker) {
        // The heir takes this one; the asker asleep longest is called to spin for the next.
        if (section->heir.compare_exchange_strong(heir, kHeirCalled, std::memory_order_seq_cst)) {
          PokeAsker(section);
        }
      } else if (!spinning) {
        // One asleep wakes for it (the word changed, so none about to sleep misses it).
        WakeSectionSleeper(&section->handoff);
      }
      // And one sleeper on the state word, the one asleep longest: it looks at its wait again and
      // asks once it has waited too long, so that no sleeper stays behind the askers unseen.
      WakeSectionSleeper(&section->state);
      return;
    }
  }
  for (;;) {
    if (section->state.compare_exchange_weak(state, state & ~kSectionHeldMask, std::memory_order_seq_cst,
                                             std::memory_order_relaxed)) {
      if ((state & kSectionHeldMask) == kSectionContended) WakeSectionSleeper(&section->state);
      // Askers are owed the free lock: one of them must be awake to see it.
      if (state >= kSectionAsker) CallHeir(section);
      return;
    }
  }
}

}  // namespace kc::os
