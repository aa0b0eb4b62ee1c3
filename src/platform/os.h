// The operating-system services the wrapper uses. One implementation per platform:
// os_win32.cpp calls the Windows services of the same names, os_posix.cpp their POSIX
// counterparts. Nothing else in the product includes a system header for these.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/lock_layer.h"
#include "platform/schedule_points.h"

namespace kc::os {

// A lock that its holder may enter again, with the meaning of a Windows critical section: one
// holder at a time; the holder may enter again, and holds the lock until it has left as often as
// it entered; a try is one attempt that never waits.
//
// Taking a free lock, entering again and leaving are a few atomic operations, inline. Only a
// thread that finds the lock held asks the system for anything: to sleep until a leave wakes it
// (a futex, WaitOnAddress). The state word counts the sleepers, so that a leave asks the system
// for nothing when nobody sleeps, and marks one sleeper woken until it is back, so that leaves
// wake nobody more meanwhile: a wake-up costs the waking thread microseconds (tens in a virtual
// machine), during which the lock it has just freed stays idle unless a thread awake takes it,
// which is why the sleeper woken spins a while before it sleeps again.
//
// A leaving thread that comes back at once usually takes the lock again before a woken sleeper
// runs; that keeps the lock busy but can pass one sleeper over for seconds. So a sleeper that has
// waited longer than a bound asks for the lock (the state word counts the askers), and a leave
// that finds askers takes the lock back at once, unless another thread took it first, and hands
// it to one of them directly, held, instead of freeing it: to the one that spins awake for it at
// every leave, to one asleep at most once in a while (section.cpp), so that the lock seldom stays
// idle for an asker to run. The askers wait on the handoff word: one of them, the heir, spins
// there awake so that it takes a hand-off at once, or the lock when a leave frees it; while more
// ask, a second, the standby, spins to be the next heir without a wake-up; the others sleep, in
// line, until the one asleep longest is called.
struct CriticalSection {
  LockAtomic<uint32_t> state;    // kSectionHeld while held, kSectionAwake, kSectionSleeper and kSectionAsker each
  LockAtomic<uintptr_t> owner;   // the holder's CurrentThreadTag(); 0 while free
  uint32_t depth;                 // how often the holder has entered and not yet left; its alone
  int64_t lastHandOff;            // steady clock, ns: when the latest hand-off to a sleeper was made; the holder's alone
  // What the sleepers sleep on: counts the wake-ups, so that a sleeper returns when one was made
  // after it looked, and not at every change of the state word.
  LockAtomic<uint32_t> wakes;
  // On a cache line of their own, so that the asker spinning there never slows the holder's
  // atomic operations on the words above.
  alignas(64) LockAtomic<uint32_t> handoff;  // kHandOffMade while a hand-off waits for an asker; above it a
                                              // count of pokes, so that a sleeper never misses one
  LockAtomic<uintptr_t> heir;                // the asker spinning on handoff (its mark), kHeirCalled while one
                                              // is being woken to spin, or 0
  LockAtomic<uintptr_t> standby;             // the asker spinning to be the next heir (its mark), kHeirCalled
                                              // while one is being woken to, or 0
};

constexpr uint32_t kSectionFree = 0;                 // free, and nobody waits
constexpr uint32_t kSectionHeld = 1;
constexpr uint32_t kSectionAwake = 2;                // a sleeper was woken and has not looked at the lock since
constexpr uint32_t kSectionSleeper = 4;              // added per thread asleep on wakes, or about to sleep
constexpr uint32_t kSectionSleepers = 0x7FFF * kSectionSleeper;  // the sleepers' field
constexpr uint32_t kSectionAsker = 0x8000 * kSectionSleeper;     // added per asker: a waiter owed a turn soon
constexpr uint32_t kHandOffMade = 1;
constexpr uint32_t kHandOffPoke = 2;
constexpr uintptr_t kHeirCalled = 1;

void InitializeSection(CriticalSection* section);
inline void EnterSection(CriticalSection* section);
inline bool TryEnterSection(CriticalSection* section);  // one try, never waits
inline void LeaveSection(CriticalSection* section);

// The system's part of the lock.
// Non-zero, and never the same for two threads of the process, alive or ended; cheap to ask; the
// same for one thread for the life of the load. (On Windows in a process that left the library no
// TLS slot: the thread ID, which no two living threads share.)
uintptr_t CurrentThreadTag();
#ifdef _WIN32
// Gives back what the tags and the thread marks below keep (TLS slots, the table by thread ID),
// when the library is unloaded while the process goes on.
void ReleaseThreadTags();
#endif

// Two words that each thread keeps for the slot-event records (events/), both 0 until the thread
// stores any. They are kept in the thread's own storage, which the system gives back when the
// thread ends (and when the library is unloaded), so that what the records remember of threads
// is bounded by the threads alive and nothing is freed by hand: on Linux a TLS variable of the
// same model as the tag's, on Windows two TLS slots. In a Windows process that leaves the library
// no slot for them they are kept by thread ID instead, in a table as large as the most threads
// that have asked at once (IDs are given out again); a new thread given the ID of an ended one
// then starts with that one's marks.
// Only the thread itself reads and writes its marks, and the caller makes every such call under
// one lock of its own (the records' apiLock).
struct ThreadEventMarks {
  uint64_t seen;  // the records' count of events when the thread last looked
  uint64_t told;  // a bit per record: told of that record's latest event
};
ThreadEventMarks CurrentThreadEventMarks();
// False when they could not be stored (no memory for a TLS slot's page or the table): the
// thread's marks stay as they were.
bool StoreThreadEventMarks(const ThreadEventMarks& marks);
// Sleeps while *state holds value (the system checks this atomically with going to sleep); may
// also return without cause.
void SleepWhileSectionState(LockAtomic<uint32_t>* state, uint32_t value);
// Wakes one thread sleeping in SleepWhileSectionState on state, if there is one.
void WakeSectionSleeper(LockAtomic<uint32_t>* state);

// For the tests only: the lock's bounds, in microseconds; a negative one is the lock's own again.
struct SectionBounds {
  int64_t askAfter;      // how long a sleeper waits before it asks (0: once it has slept and found the lock held)
  int64_t handOffEvery;  // how long the heir spins before it takes hand-offs, and the least time from one
                         // hand-off to a sleeper to the next (0: every leave that finds an asker)
  int64_t spinFor;       // how long the heir spins before it sleeps (0: a few rounds)
};
void SetSectionBoundsForTests(SectionBounds bounds);

// The wait for a held lock and the leave that has to wake or hand over, apart from the inline
// paths.
void EnterSectionAfterWait(CriticalSection* section);
void LeaveSectionToSleepers(CriticalSection* section, uint32_t before);

inline bool TryEnterSection(CriticalSection* section) {
  KC_SCHEDULE_POINT(kTryEnterSection);
  const uintptr_t self = CurrentThreadTag();
  // Only this thread ever stores its own tag, so reading it back means that this thread holds it.
  if (section->owner.load(std::memory_order_relaxed) == self) {
    ++section->depth;
    return true;
  }
  if ((section->state.fetch_or(kSectionHeld, std::memory_order_acquire) & kSectionHeld) != 0) return false;
  section->owner.store(self, std::memory_order_relaxed);
  section->depth = 1;
  return true;
}

inline void EnterSection(CriticalSection* section) {
  KC_SCHEDULE_POINT(kEnterSection);
  const uintptr_t self = CurrentThreadTag();
  if (section->owner.load(std::memory_order_relaxed) == self) {
    ++section->depth;
    return;
  }
  // One instruction whatever else the word counts; setting a bit already set changes nothing.
  if ((section->state.fetch_or(kSectionHeld, std::memory_order_acquire) & kSectionHeld) != 0) {
    EnterSectionAfterWait(section);
  }
  section->owner.store(self, std::memory_order_relaxed);
  section->depth = 1;
}

// How often the calling thread, which must hold the section, has entered it without leaving:
// 1 for an outermost hold, more while it is held again from inside.
inline unsigned HeldDepth(CriticalSection* section) { return section->depth; }

inline void LeaveSection(CriticalSection* section) {
  KC_SCHEDULE_POINT(kLeaveSection);
  if (--section->depth != 0) return;
  section->owner.store(0, std::memory_order_relaxed);
  // One instruction too: the leave frees the lock whatever else the word counts.
  const uint32_t before = section->state.fetch_sub(kSectionHeld, std::memory_order_release);
  if (before != kSectionHeld) LeaveSectionToSleepers(section, before);
}

// A manual-reset event in one word, the same on every system (event.cpp). Besides the state
// it counts its sets, so that a thread can decide under a lock of its own that it must wait, read
// the count there, and sleep only while no set has come since: a set between that look and the
// sleep, even one undone by a reset at once, still lets it go.
struct ManualResetEvent {
  std::atomic<uint32_t> word;  // kEventSignalled, and above it the sets so far (wrapping)
};
constexpr uint32_t kEventSignalled = 1;

void InitializeEvent(ManualResetEvent* event, bool signalled);
void SetEvent(ManualResetEvent* event);
void ResetEvent(ManualResetEvent* event);
// The sets so far, for WaitForEvent.
inline uint32_t EventSets(const ManualResetEvent* event) { return event->word.load() & ~kEventSignalled; }
// Returns at once while the event is signalled or has been set since EventSets gave `sets`;
// otherwise sleeps until it is set. No time limit.
void WaitForEvent(ManualResetEvent* event, uint32_t sets);

// The system's part of the event.
// Sleeps while *word holds value (checked atomically with going to sleep); may also return
// without cause.
void SleepWhileWord(std::atomic<uint32_t>* word, uint32_t value);
// Wakes every thread sleeping in SleepWhileWord on word.
void WakeWordSleepers(std::atomic<uint32_t>* word);

// Libraries, by the Windows file name ("name.dll").
using ModuleHandle = void*;

// ---- the module search ----
// One function finds and loads the token and dialog modules, and the same function tells a
// caller (a diagnostic program) every place it looks and what it finds there, so that the two
// can never differ.
//
// Windows: the places are, in order, the folder of the wrapper library, the host's folder (its
// executable's), the system folder, the Windows folder, then each PATH entry in order; the first
// copy found is loaded by its full path. Never the current folder, nor a relative PATH entry:
// whoever can write there could plant a module. Paths are UTF-16 throughout and built within
// MAX_PATH characters; a folder whose path would not fit is passed over, never cut.
// POSIX: the load is dlopen of "libname.so" by the bare name (the system's own search). A survey
// visits each file of that name in the folders the loader searches, in its order
// (LD_LIBRARY_PATH, the runpath, the loader's cache, the system folders), and says of each, from
// the file alone, whether the loader can use it: it passes over a name that leads to no file (a
// dangling link), a file this user may not read, and a library of another class or machine, and
// its search ends at the first other file, whether or not that loads (a folder of the name, a
// loop of links, a file that is no library included).

enum class SearchPlace : uint8_t {
  BesideWrapper,  // the wrapper library's folder
  HostFolder,     // the main executable's folder
  SystemFolder,   // GetSystemDirectoryW
  WindowsFolder,  // GetSystemWindowsDirectoryW
  PathEntry,      // one entry of PATH (SearchStep::entry says which)
  CurrentFolder,  // Survey only, last: never searched; visited so that a copy there can be shown
  LoaderSearch,   // POSIX: dlopen of the bare name; in a survey the last step, after the copies
  LibraryPathEntry,  // POSIX survey: a copy in an LD_LIBRARY_PATH entry (SearchStep::entry says which)
  RunPath,           // POSIX survey: a copy in a folder of the caller's runpath
  LoaderCache,       // POSIX survey: a copy that the loader's cache (ld.so.cache) names
  LoaderFolder,      // POSIX survey: a copy in one of the loader's own system folders
};

enum class SearchFinding : uint8_t {
  Copy,           // a copy of the module: SearchStep::path
  Nothing,        // no copy there (a folder of the module's name is no copy)
  NoFolder,       // the system named no folder for the place (its path could not be read)
  EmptyEntry,     // an empty PATH entry: passed over
  RelativeEntry,  // a PATH entry that is neither "X:\..." nor "\\...": passed over
  TooLong,        // the module's path there would not fit in MAX_PATH characters: passed over
  Unreadable,     // the system could not tell whether a copy is there (SearchStep::error); the
                  // search goes on as for Nothing
  WrongClass,     // POSIX survey: an ELF file of another class (32-bit): the loader passes it over
  WrongMachine,   // POSIX survey: an ELF file for another machine: the loader passes it over
  NotALibrary,    // POSIX survey: not an ELF file, cut short, or no shared library: the loader
                  // stops there if it meets it first
  DanglingLink,   // POSIX survey: a link whose target does not exist: the loader passes it over
  LinkLoop,       // POSIX survey: a loop of links: the loader's search ends there, in failure
  Folder,         // POSIX survey: a folder of the module's name: the loader's search ends there
  NoAccess,       // POSIX survey: a file this user may not read: the loader passes it over
};

enum class SearchMode : uint8_t {
  Load,    // stops at the first copy and loads it; a copy that fails to load ends the search
  Survey,  // visits every place and loads nothing, from the files alone; the copy that the
           // search would take is chosen
};

enum class LoadOutcome : uint8_t { NotTried, Loaded, Failed };

// One place of the search and what it held. The texts are UTF-8, zero-terminated, never null,
// and valid only during the visit.
struct SearchStep {
  SearchPlace place;
  SearchFinding finding;
  unsigned entry;       // PathEntry: the entry's position on PATH, from 1; else 0
  const char* folder;   // the folder looked in (a PATH entry: its text without the quotes); or ""
  const char* path;     // Copy: the copy's full path; else ""
  bool exactText;       // false when a name held UTF-16 that UTF-8 cannot carry (an unpaired
                        // surrogate): each such unit is shown as U+FFFD
  bool chosen;          // Copy: the copy that Load mode loads (or tries to)
  LoadOutcome load;     // Load mode, the chosen copy: whether it loaded
  unsigned long error;  // Windows, Unreadable or Failed: the system's error code; else 0
  const char* message;  // POSIX: the loader's message when dlopen failed, or why a copy cannot
                        // be used (the survey's findings); else ""
};

using SearchVisitor = void (*)(const SearchStep& step, void* context);

// Searches for the module named windowsFileName ("name.dll"), calling visitor (if not null) for
// each place in order. Load mode returns the loaded module, or null when no copy was found or
// the copy found failed to load; Survey mode returns null.
// wrapper: the library whose folder counts as "beside the wrapper"; null means the library that
// contains this code (a program that loaded the wrapper passes the wrapper's handle).
// POSIX: Survey reads the files and loads nothing; wrapper is the library whose runpath counts
// (null: the program's). Every path is absolute.
ModuleHandle SearchModule(const char* windowsFileName, SearchMode mode, ModuleHandle wrapper,
                          SearchVisitor visitor, void* context);

// The wrapper's load: the search above in Load mode, without a visitor. Null when not found or
// when the copy found fails to load. (A function of its own, so that a test build can redirect
// the wrapper's loads at link time.)
ModuleHandle LoadModule(const char* windowsFileName);
void* FindSymbol(ModuleHandle module, const char* name);
void UnloadModule(ModuleHandle module);

// A library named by its full path (UTF-8), loaded as a host loads a PKCS #11 library (on
// Windows its own imports are then looked for beside it first). For a program that loads the
// wrapper; the wrapper itself loads its modules only through the search. Null when it fails,
// with the system's reason in message (size bytes, always zero-terminated).
ModuleHandle LoadLibraryAtPath(const char* path, char* message, size_t size);

void SleepMilliseconds(unsigned milliseconds);

// Copies the path of the process's main executable, in UTF-8, into buffer, cut to size bytes,
// and returns how many bytes it wrote (0 when the path cannot be read). Writes no terminating
// zero when the path fills the buffer. Only the path's first 260 characters are read (Windows:
// UTF-16 units, MAX_PATH, converted from the system's UTF-16; POSIX: bytes as the system gives
// them); kExecutablePathBytes always holds them whole.
constexpr size_t kExecutablePathBytes = 3 * 260;
size_t ExecutablePath(char* buffer, size_t size);
// The same for a process started from the program at programPath (UTF-8): what ExecutablePath
// would read in it (POSIX: every link resolved, as /proc/self/exe resolves them; Windows: the
// full path as given), within the same limits. Null: this process.
size_t ExecutablePathOf(const char* programPath, char* buffer, size_t size);

// Asks the system not to notify the library of threads starting and ending.
void DisableThreadNotifications(void* libraryHandle);

// The library notification that the handler acts on (its reason code at the Windows library
// entry point).
constexpr unsigned long kProcessAttach = 1;

}  // namespace kc::os

// Defined by the library built on this layer: the handler for the library notifications.
// The layer calls it with kProcessAttach when the library is mapped; on Windows also with every
// other reason the system delivers (the detach, the thread reasons), with the entry point's
// arguments unchanged.
int OnProcessAttach(void* libraryHandle, unsigned long reason, void* reserved);
