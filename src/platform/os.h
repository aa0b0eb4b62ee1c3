// The operating-system services the wrapper uses. One implementation per platform:
// os_win32.cpp calls the Windows services of the same names, os_posix.cpp their POSIX
// counterparts. Nothing else in the product includes a system header for these.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kc::os {

// A lock that its holder may enter again, with the meaning of a Windows critical section: one
// holder at a time; the holder may enter again, and holds the lock until it has left as often as
// it entered; a try is one attempt that never waits.
//
// Taking a free lock, entering again and leaving are a few atomic operations, inline. Only a
// thread that finds the lock held asks the system for anything: to sleep until a leave wakes it
// (a futex, WaitOnAddress). The state word records whether anyone may be asleep, so that a leave
// asks the system for nothing when nobody is.
//
// A leaving thread that comes back at once usually takes the lock again before a woken sleeper
// runs; that keeps the lock busy but can pass one sleeper over for seconds. So a sleeper that has
// waited longer than a bound asks for the lock (the state word counts the askers), and while
// anyone asks, each leave hands the lock to one of them directly, held all along, instead of
// freeing it; the askers sleep on the handoff word, where a leave wakes one of them (Linux's
// futex wakes the one asleep longest).
struct CriticalSection {
  std::atomic<uint32_t> state;    // kSectionFree, kSectionHeld or kSectionContended, plus kSectionAsker each
  std::atomic<uint32_t> handoff;  // 1 from a leave that handed the lock over until an asker takes it
  std::atomic<uintptr_t> owner;   // the holder's CurrentThreadTag(); 0 while free
  uint32_t depth;                 // how often the holder has entered and not yet left; its alone
};

constexpr uint32_t kSectionFree = 0;
constexpr uint32_t kSectionHeld = 1;       // held, and nobody asleep on it
constexpr uint32_t kSectionContended = 2;  // held, and a thread may be asleep on it
constexpr uint32_t kSectionHeldMask = 3;   // the bits above
constexpr uint32_t kSectionAsker = 4;      // added per asker, with kSectionContended: a sleeper waits for a hand-off

void InitializeSection(CriticalSection* section);
inline void EnterSection(CriticalSection* section);
inline bool TryEnterSection(CriticalSection* section);  // one try, never waits
inline void LeaveSection(CriticalSection* section);

// The system's part of the lock.
// Non-zero, and never the same for two threads of the process, alive or ended; cheap to ask.
uintptr_t CurrentThreadTag();
#ifdef _WIN32
// Gives back what the tags keep (a TLS slot), when the library is unloaded while the process goes on.
void ReleaseThreadTags();
#endif
// Sleeps while *state holds value (the system checks this atomically with going to sleep); may
// also return without cause.
void SleepWhileSectionState(std::atomic<uint32_t>* state, uint32_t value);
// Wakes one thread sleeping in SleepWhileSectionState on state, if there is one.
void WakeSectionSleeper(std::atomic<uint32_t>* state);

// For the tests only: how long a sleeper waits before it asks for a hand-off, in microseconds
// (0: as soon as it has slept once and found the lock held; negative: the lock's own bound again).
void SetSectionHandOffBoundForTests(int64_t microseconds);

// The wait for a held lock and the leave that has to wake or hand over, apart from the inline paths.
void EnterSectionAfterWait(CriticalSection* section);
void LeaveSectionToSleepers(CriticalSection* section);

inline bool TryEnterSection(CriticalSection* section) {
  const uintptr_t self = CurrentThreadTag();
  // Only this thread ever stores its own tag, so reading it back means that this thread holds it.
  if (section->owner.load(std::memory_order_relaxed) == self) {
    ++section->depth;
    return true;
  }
  uint32_t expected = kSectionFree;
  if (!section->state.compare_exchange_strong(expected, kSectionHeld, std::memory_order_acquire,
                                              std::memory_order_relaxed)) {
    return false;
  }
  section->owner.store(self, std::memory_order_relaxed);
  section->depth = 1;
  return true;
}

inline void EnterSection(CriticalSection* section) {
  const uintptr_t self = CurrentThreadTag();
  if (section->owner.load(std::memory_order_relaxed) == self) {
    ++section->depth;
    return;
  }
  uint32_t expected = kSectionFree;
  if (!section->state.compare_exchange_strong(expected, kSectionHeld, std::memory_order_acquire,
                                              std::memory_order_relaxed)) {
    EnterSectionAfterWait(section);
  }
  section->owner.store(self, std::memory_order_relaxed);
  section->depth = 1;
}

// How often the calling thread, which must hold the section, has entered it without leaving:
// 1 for an outermost hold, more while it is held again from inside.
inline unsigned HeldDepth(CriticalSection* section) { return section->depth; }

inline void LeaveSection(CriticalSection* section) {
  if (--section->depth != 0) return;
  section->owner.store(0, std::memory_order_relaxed);
  uint32_t expected = kSectionHeld;
  if (!section->state.compare_exchange_strong(expected, kSectionFree, std::memory_order_release,
                                              std::memory_order_relaxed)) {
    LeaveSectionToSleepers(section);
  }
}

// A manual-reset event.
using EventHandle = void*;
EventHandle CreateManualResetEvent(bool signalled);  // null on failure
void SetEvent(EventHandle event);
void ResetEvent(EventHandle event);
bool WaitForEvent(EventHandle event);  // no time limit; true when the event was signalled

// Libraries, by the Windows file name ("name.dll"). Windows: the first copy in this library's
// folder, the host's folder, the system folder, the Windows folder or an absolute PATH folder,
// loaded by its full path; never one in the current folder. POSIX: "libname.so", by the
// system's own search for a bare name. Null when not found or when the copy found fails to load.
using ModuleHandle = void*;
ModuleHandle LoadModule(const char* windowsFileName);
void* FindSymbol(ModuleHandle module, const char* name);
void UnloadModule(ModuleHandle module);

void SleepMilliseconds(unsigned milliseconds);
uint32_t CurrentThreadId();

// Copies the path of the process's main executable into buffer, cut to size characters,
// and returns how many characters it wrote (0 when the path cannot be read). Writes no
// terminating zero when the path fills the buffer.
size_t ExecutablePath(char* buffer, size_t size);

// Asks the system not to notify the library of threads starting and ending.
void DisableThreadNotifications(void* libraryHandle);

// The library notifications (the reason codes of the Windows library entry point).
constexpr unsigned long kProcessDetach = 0;
constexpr unsigned long kProcessAttach = 1;

}  // namespace kc::os

// Defined by the library built on this layer: the handler for the library notifications.
// The layer calls it with kProcessAttach when the library is mapped and kProcessDetach when it
// is unmapped; on Windows also with the thread reasons the system still delivers. At detach,
// reserved is null when the library is unloaded while the process goes on and non-null when
// the process is ending (the other libraries may have been torn down already then).
int OnProcessAttach(void* libraryHandle, unsigned long reason, void* reserved);
