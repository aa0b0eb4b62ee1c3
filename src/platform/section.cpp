// The wait for a held CriticalSection and the leave that wakes or hands over, the same on every
// system.
#include <algorithm>
#include <atomic>
#include <cstdint>

#include "platform/lock_clock.h"
#include "platform/os.h"

namespace kc::os {
namespace {

// How long a sleeper may be passed over before it asks for the lock.
constexpr int64_t kAskAfterMicroseconds = 4000;
// How long the heir spins before a leave may hand it the lock. A hand-off to an asker that spins
// awake costs the lock next to nothing, so every leave may make one; the heir reads the clock for
// this, never the leave.
constexpr int64_t kHeirReadyAfterMicroseconds = 0;
// The least time from one hand-off to an asker that sleeps to the next: the lock idles until it
// wakes (tens of microseconds, more under Wine), so that is kept for the rare leave that finds
// askers and none of them spinning or called to spin (holds longer than the heir's spin).
constexpr int64_t kHandOffToSleeperEveryMicroseconds = 8000;
// How long the heir spins awake before it sleeps: longer than the holds that most tokens' calls
// take, so that a hand-off after a hold of up to about that long still finds it running. Only one
// asker spins at a time, and only while askers wait.
constexpr int64_t kSpinForMicroseconds = 2000;
// How long the sleeper woken spins before it sleeps again (at most the heir's spin): longer than a
// wake-up takes, so that the leave that woke it is out of the system call by then, and than the
// holds of tokens that compute (tens of microseconds).
constexpr int64_t kWokenSpinMicroseconds = 50;

std::atomic<int64_t> askAfter{kAskAfterMicroseconds};
std::atomic<int64_t> heirReadyAfter{kHeirReadyAfterMicroseconds};
std::atomic<int64_t> handOffToSleeperEvery{kHandOffToSleeperEveryMicroseconds};
std::atomic<int64_t> spinFor{kSpinForMicroseconds};

// Added to a heir's mark while it spins but does not yet take hand-offs.
constexpr uintptr_t kHeirWarming = 2;
// Whether the heir word names an asker that spins and takes hand-offs.
constexpr bool HeirReady(uintptr_t heir) { return heir > kHeirCalled && (heir & kHeirWarming) == 0; }

// A leave's change to the state word for the sleepers: unless one is woken and on its way back
// already, it marks one woken (true: it is to wake one once the change is made).
bool MarkSleeperWoken(uint32_t* state) {
  if ((*state & kSectionSleepers) == 0 || (*state & kSectionAwake) != 0) return false;
  *state |= kSectionAwake;
  return true;
}

// Wakes the sleeper asleep longest: the count changes first, so that one about to sleep does not.
void WakeSleeper(CriticalSection* section) {
  section->wakes.fetch_add(1, std::memory_order_seq_cst);
  WakeSectionSleeper(&section->wakes);
}

int64_t Microseconds(const std::atomic<int64_t>& bound) { return bound.load(std::memory_order_relaxed); }

int64_t NowNanoseconds() { return LockClockNanoseconds(); }

inline void PauseWhileSpinning() { LockPause(); }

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
  while ((state & kSectionHeld) == 0) {
    if (section->state.compare_exchange_weak(state, (state | kSectionHeld) - kSectionAsker,
                                             std::memory_order_seq_cst, std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

// A sleeper's change to the state word once it is back: the woken mark taken off when it may have
// been the one woken (cleared), and whenever no sleeper is left, which nobody else would notice.
uint32_t Settled(uint32_t state, bool cleared) {
  return cleared || (state & kSectionSleepers) == 0 ? state & ~kSectionAwake : state;
}

// The heir's spin: until a hand-off comes or the lock is free (then taken: true), or for the time
// the spin is given (false). The heir word holds its mark, with kHeirWarming until it has spun
// long enough to take hand-offs.
bool SpinAsHeir(CriticalSection* section, uintptr_t mark) {
  const int64_t start = NowNanoseconds();
  const int64_t until = start + Microseconds(spinFor) * 1000;
  const int64_t readyAt = start + Microseconds(heirReadyAfter) * 1000;
  bool warming = (mark & kHeirWarming) != 0;
  for (unsigned round = 1;; ++round) {
    if (TakeHandOff(section)) return true;
    // The state word shares the holder's cache line: looked at seldom.
    if (round % kLockSpinRoundsPerLook == 0) {
      if (TakeFreeLockAsAsker(section)) return true;
      const int64_t now = NowNanoseconds();
      if (warming && now >= readyAt) {
        uintptr_t expected = mark;
        section->heir.compare_exchange_strong(expected, mark & ~kHeirWarming, std::memory_order_seq_cst);
        warming = false;
      }
      if (now >= until) return false;
    }
    PauseWhileSpinning();
  }
}

// Wakes an asker to be the next heir, unless an asker spins in standby already (it sees the heir
// word change within a few rounds, so that the next heir costs no wake-up). The standby that has
// taken the heir word but not yet left the standby word may be the very heir just handed the lock
// (handedTo, a mark without kHeirWarming): it is no standby then. The call to the heir word comes
// before this look, and the standby leaves the standby word before its own look at the heir word
// when it gives up, so that one of the two sees the other.
void CallHeirNow(CriticalSection* section, uintptr_t handedTo) {
  const uintptr_t standby = section->standby.load(std::memory_order_seq_cst);
  if (standby <= kHeirCalled || (!KC_LOCK_PLANTED(kStandbyHeirUnpoked) && standby == handedTo)) PokeAsker(section);
}

// Calls the asker asleep longest to spin as the next heir, unless one spins or is called already.
// The askers may all have gone meanwhile (the last took the lock while it was free): the call is
// taken back then. The last asker looks at the heir word after its change to the state word, and
// this look at the state word comes after the call, so that one of the two takes the call back.
void CallHeir(CriticalSection* section) {
  uintptr_t none = 0;
  if (!section->heir.compare_exchange_strong(none, kHeirCalled, std::memory_order_seq_cst)) return;
  CallHeirNow(section, 0);
  if (section->state.load(std::memory_order_seq_cst) < kSectionAsker) {
    uintptr_t called = kHeirCalled;
    section->heir.compare_exchange_strong(called, 0, std::memory_order_seq_cst);
  }
}

// An asker that has the lock: the words back at rest when it was the last asker (none else is in
// its wait then, and one that comes later starts afresh). With askers left, a call of the heir that
// may have been meant for this asker, which did not answer it, is passed on to one of them.
void LeaveAskers(CriticalSection* section, bool mayOweCall) {
  if (section->state.load(std::memory_order_seq_cst) >= kSectionAsker) {
    if (mayOweCall && !KC_LOCK_PLANTED(kCallLeftToStandby) &&
        section->heir.load(std::memory_order_seq_cst) == kHeirCalled) PokeAsker(section);
    return;
  }
  uintptr_t called = kHeirCalled;
  section->heir.compare_exchange_strong(called, 0, std::memory_order_seq_cst);
  called = kHeirCalled;
  section->standby.compare_exchange_strong(called, 0, std::memory_order_seq_cst);
}

// The heir's turn: while more askers wait, it first wakes one to stand by (the system call is made
// while the heir spins, never in a hold), then spins; afterwards it leaves the heir word.
bool RunAsHeir(CriticalSection* section, uintptr_t mark) {
  KC_SCHEDULE_POINT(kHeirSpins);
  if (section->state.load(std::memory_order_relaxed) >= 2 * kSectionAsker) {
    uintptr_t standby = section->standby.load(std::memory_order_seq_cst);
    // Called again while the last call found nobody to answer it.
    if (standby <= kHeirCalled &&
        section->standby.compare_exchange_strong(standby, kHeirCalled, std::memory_order_seq_cst)) {
      PokeAsker(section);
    }
  }
  const bool taken = SpinAsHeir(section, mark);
  // A leave that handed the lock over may have called the next heir in this one's place.
  uintptr_t mine = section->heir.load(std::memory_order_seq_cst);
  if ((mine | kHeirWarming) == (mark | kHeirWarming)) {
    section->heir.compare_exchange_strong(mine, 0, std::memory_order_seq_cst);
  }
  return taken;
}

// The standby's spin: until the heir word is left or called (then this asker is the heir: true),
// or for the time a spin is given (false, the standby word left).
bool StandBy(CriticalSection* section, uintptr_t ready, uintptr_t mark) {
  const int64_t until = NowNanoseconds() + Microseconds(spinFor) * 1000;
  for (unsigned round = 1;; ++round) {
    uintptr_t heir = section->heir.load(std::memory_order_relaxed);
    if ((heir == kHeirCalled || heir == 0) &&
        section->heir.compare_exchange_strong(heir, mark, std::memory_order_seq_cst)) {
      KC_SCHEDULE_POINT(kStandbyTakesHeir);
      break;
    }
    if (round % kLockSpinRoundsPerLook == 0 && NowNanoseconds() >= until) {
      uintptr_t mine = ready;
      section->standby.compare_exchange_strong(mine, 0, std::memory_order_seq_cst);
      // A leave that called the heir while this one still stood by poked nobody: it is answered
      // here (the standby word left first, so that a call after this look finds it left).
      if (KC_LOCK_PLANTED(kCallLeftToStandby)) return false;
      heir = kHeirCalled;
      return section->heir.compare_exchange_strong(heir, mark, std::memory_order_seq_cst);
    }
    PauseWhileSpinning();
  }
  uintptr_t mine = ready;
  section->standby.compare_exchange_strong(mine, 0, std::memory_order_seq_cst);
  return true;
}

// The asker's wait, once it is counted in the state word: until a leave hands it the lock or it
// finds the lock free (a leave that came before the next hand-off was due frees it). It spins as
// the heir when there is none and no other asker waits, or when a leave calls it; in standby, to
// be the next heir, when the heir calls it.
void WaitAsAsker(CriticalSection* section) {
  bool first = true;
  // Unique among the threads alive, a multiple of 8 (never 0, kHeirCalled or with kHeirWarming):
  // this asker's mark in the heir and standby words.
  alignas(8) const uint64_t place = 0;
  const uintptr_t ready = reinterpret_cast<uintptr_t>(&place);
  const uintptr_t mark = ready | (Microseconds(heirReadyAfter) > 0 ? kHeirWarming : 0);
  for (;;) {
    uintptr_t heir = section->heir.load(std::memory_order_seq_cst);
    const bool alone = first && section->state.load(std::memory_order_relaxed) < 2 * kSectionAsker;
    first = false;
    uintptr_t called = kHeirCalled;
    if ((heir == kHeirCalled || (heir == 0 && alone)) &&
        section->heir.compare_exchange_strong(heir, mark, std::memory_order_seq_cst)) {
      if (RunAsHeir(section, mark)) {
        LeaveAskers(section, false);
        return;
      }
    } else if (section->standby.load(std::memory_order_relaxed) == kHeirCalled &&
               section->standby.compare_exchange_strong(called, ready, std::memory_order_seq_cst) &&
               StandBy(section, ready, mark) && RunAsHeir(section, mark)) {
      LeaveAskers(section, false);
      return;
    }
    // Looked at again after leaving the heir word: a leave that still saw this asker spinning
    // woke nobody, and what it did is seen here. A hand-off or a poke after this look changes the
    // word, so that the sleep returns at once.
    const uint32_t seen = section->handoff.load(std::memory_order_seq_cst);
    if (((seen & kHandOffMade) != 0 && TakeHandOff(section)) || TakeFreeLockAsAsker(section)) {
      LeaveAskers(section, true);
      return;
    }
    // A leave calls a heir before it pokes, and pokes nobody while a standby spins: a call whose
    // poke came before the look above or was left to a standby that has given up since, is
    // answered here, since leaves do nothing more for askers while a heir is called.
    if (section->heir.load(std::memory_order_seq_cst) == kHeirCalled) continue;
    if ((seen & kHandOffMade) == 0) {
      KC_SCHEDULE_POINT(kAskerSleeps);
      SleepWhileSectionState(&section->handoff, seen);
    }
  }
}

}  // namespace

void SetSectionBoundsForTests(SectionBounds bounds) {
  askAfter.store(bounds.askAfter < 0 ? kAskAfterMicroseconds : bounds.askAfter, std::memory_order_relaxed);
  heirReadyAfter.store(bounds.handOffEvery < 0 ? kHeirReadyAfterMicroseconds : bounds.handOffEvery,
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
  section->standby.store(0, std::memory_order_relaxed);
  section->wakes.store(0, std::memory_order_relaxed);
}

// A thread that finds the lock held sleeps at once, without spinning first. The wrapper's holders
// leave within nanoseconds to microseconds and come back at once; spinners then only fight the
// holder for the lock's cache line, so that every call hands the lock to another processor:
// measured, a spin of 10, 100 or 1000 rounds by every waiter cost 1.3 to 8 times the throughput
// of sleeping. Only the one sleeper woken spins, for a while, before it sleeps again: a lock freed
// meanwhile is its at once, instead of idle while the leave that freed it is still in the system
// call that wakes another. Sleeping lets the thread that just left take the lock again before a
// sleeper gets it; the bound on the wait below keeps that from passing a sleeper over for long.
void EnterSectionAfterWait(CriticalSection* section) {
  // Counted among the sleepers from its first sleep until it takes the lock or asks. Back from a
  // sleep, it is the sleeper woken or takes its place (one on its way to sleep may have been
  // meant): it spins, still marked woken so that no leave wakes another meanwhile, and takes the
  // mark off with its next change to the state word.
  bool counted = false;
  bool woken = false;
  bool spun = false;
  int64_t since = 0;
  uint32_t state = section->state.load(std::memory_order_relaxed);
  for (;;) {
    const uint32_t back = counted ? kSectionSleeper : 0;
    if ((state & kSectionHeld) == 0) {
      const uint32_t taken = Settled((state | kSectionHeld) - back, woken);
      if (section->state.compare_exchange_weak(state, taken, std::memory_order_acquire, std::memory_order_relaxed)) {
        return;
      }
      continue;
    }
    if (counted && state / kSectionAsker < ~0u / kSectionAsker &&
        NowNanoseconds() - since >= Microseconds(askAfter) * 1000) {
      // Counted only on a held lock, so that a leave is still to come, which either hands the
      // lock over or frees it where an asker looks.
      if (!section->state.compare_exchange_weak(state, Settled(state - kSectionSleeper + kSectionAsker, woken),
                                                std::memory_order_relaxed, std::memory_order_relaxed)) {
        continue;
      }
      WaitAsAsker(section);
      return;
    }
    if (woken && !spun) {
      spun = true;
      const int64_t until = NowNanoseconds() + std::min(kWokenSpinMicroseconds, Microseconds(spinFor)) * 1000;
      for (unsigned round = 1; (state & kSectionHeld) != 0; ++round) {
        if (round % kLockSpinRoundsPerLook == 0 && NowNanoseconds() >= until) break;
        PauseWhileSpinning();
        state = section->state.load(std::memory_order_relaxed);
      }
      if ((state & kSectionHeld) == 0) continue;
    }
    if (!counted && (state & kSectionSleepers) == kSectionSleepers) {
      // As many sleepers as the word counts: this one waits uncounted, awake.
      LockYield();
      state = section->state.load(std::memory_order_relaxed);
      continue;
    }
    // The count of wake-ups before the look at the state word that finds the lock held: a wake-up
    // after it, for this sleeper or not, ends the sleep at once.
    const uint32_t seen = section->wakes.load(std::memory_order_seq_cst);
    const uint32_t asleep = counted ? Settled(state, woken) : state + kSectionSleeper;
    if (!section->state.compare_exchange_weak(state, asleep, std::memory_order_seq_cst, std::memory_order_relaxed)) {
      continue;
    }
    if (!counted) since = NowNanoseconds();
    counted = true;
    SleepWhileSectionState(&section->wakes, seen);
    woken = true;
    spun = false;
    state = section->state.load(std::memory_order_relaxed);
  }
}

// The rest of a leave that found sleepers or askers, once it has freed the lock (before: the
// state word until then). With askers waiting it takes the lock back, unless another thread took
// it first (whose leave comes here then), and hands it to the heir, held, so that no other thread
// takes it in between, whenever the heir spins awake to take it, and then calls the asker asleep
// longest to spin for the next; or, when no asker spins or is called, to an asker asleep, at most
// once in a while; otherwise it frees it again. Whatever it does with askers waiting, it sees to
// it that one of them is awake or woken. Each free then wakes one sleeper, unless one is on its
// way back already. Only the hand-off to a sleeper reads the clock.
void LeaveSectionToSleepers(CriticalSection* section, uint32_t before) {
  if (before >= kSectionAsker && (section->state.fetch_or(kSectionHeld, std::memory_order_acquire) & kSectionHeld) == 0) {
    // Looked at again: while it was free, the heir may have taken it and left, and the last asker
    // be gone.
    uint32_t state = KC_LOCK_PLANTED(kNoSecondLook) ? before : section->state.load(std::memory_order_relaxed);
    uintptr_t heir = section->heir.load(std::memory_order_seq_cst);
    const bool spinning = HeirReady(heir);
    int64_t now = 0;
    if (state >= kSectionAsker &&
        (spinning || (heir == 0 && (now = NowNanoseconds()) - section->lastHandOff >=
                                       Microseconds(handOffToSleeperEvery) * 1000))) {
      // Still held and asked for, so the new holder's leave comes here too.
      const uint32_t after =
          section->state.fetch_sub(kSectionAsker + (KC_LOCK_PLANTED(kHandOffFrees) ? kSectionHeld : 0),
                                   std::memory_order_relaxed) -
          kSectionAsker;
      if (!spinning) section->lastHandOff = now;
      if (spinning) KC_SCHEDULE_POINT(kLeaveHandingOff);
      section->handoff.fetch_or(kHandOffMade, std::memory_order_seq_cst);
      // From here on the lock is the new holder's: what follows only wakes.
      const uintptr_t handedTo = heir;
      if (spinning && after >= kSectionAsker &&
          section->heir.compare_exchange_strong(heir, kHeirCalled, std::memory_order_seq_cst)) {
        // The heir takes this one; the asker asleep longest is called to spin for the next.
        CallHeirNow(section, handedTo);
      } else if (!spinning ||
                 (!KC_LOCK_PLANTED(kHeirLeftUnwoken) && section->heir.load(std::memory_order_seq_cst) != handedTo)) {
        // One asleep wakes for it (the word changed, so none about to sleep misses it): an asker
        // asleep, or the heir, whose spin may have ended since the look above. The heir leaves
        // the heir word before it looks at the hand-off word, and this look comes after the
        // hand-off was marked: a heir still named here sees the hand-off itself.
        WakeSectionSleeper(&section->handoff);
        if (spinning && after >= kSectionAsker) CallHeir(section);
      }
      // And the sleeper asleep longest, woken or not: it looks at its wait again and asks once it
      // has waited too long, so that no sleeper stays behind the askers unseen.
      if ((after & kSectionSleepers) != 0) WakeSleeper(section);
      return;
    }
    // Nobody to hand it to now: freed again, as by any leave, and askers are owed the free lock,
    // so one of them must be awake to see it.
    if (section->state.fetch_sub(kSectionHeld, std::memory_order_release) >= kSectionAsker) CallHeir(section);
  }
  // The mark set with a change to the state word after the free, so that a sleeper that counted
  // itself before the free sees the wake-up count change after its look (the sleep above).
  uint32_t state = section->state.load(std::memory_order_relaxed);
  for (;;) {
    uint32_t marked = state;
    if (!MarkSleeperWoken(&marked)) return;
    if (section->state.compare_exchange_weak(state, marked, std::memory_order_seq_cst, std::memory_order_relaxed)) {
      if (!KC_LOCK_PLANTED(kMarkWithoutWake)) WakeSleeper(section);
      return;
    }
  }
}

}  // namespace kc::os
