// Call sequences from the input on several host threads at once: C_Initialize, C_Finalize,
// sessions, logins, slot lists that make the wrapper reload the token module, slot-event waits
// (blocking and not), plain forwards, and the slot events that the token module reports, each
// thread taking its own slice of the input. The token module is a model in this process, loaded
// and unloaded through the operating-system layer's module loading (redirected here at link
// time), and it checks what a host relies on:
// - calls reach it one at a time, but for one thread waiting in C_WaitForSlotEvent beside one in
//   any other entry;
// - it is never unloaded while a thread is inside it, and nothing calls through the table of a
//   load that has gone (every load hands out the table of another bank of entries);
// - nothing but the slot-event wait reaches it while it is finalised: the wrapper initialises it
//   again whenever it finalised it to end a wait;
// - no thread is told of an event that the token never reported, the waiter returns what the
//   token told it, and a thread that calls after an event was recorded is told of it unless
//   something ended the records meanwhile (C_Finalize, a failed load, the token's own
//   CKR_CRYPTOKI_NOT_INITIALIZED);
// - a thread that waits while a recorded event is owed to it is told of it within a bound, and
//   no call that starts after a C_Finalize that ended the records is told of an event the token
//   reported before that C_Finalize;
// - once the input has ended, C_Finalize gets every waiting thread out within a bound (with a
//   token module that ignores C_Finalize, every thread but the one waiting inside it).
// The input may also delay a thread at chosen schedule points of the platform layer (the locks,
// the event, the pauses), so that windows between two of them are explored as well as the
// sequences.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "fuzz_support.h"
#include "wrapper/modules.h"
#include "wrapper/scoped_lock.h"

extern "C" {
CK_RV C_Initialize(CK_VOID_PTR);
CK_RV C_Finalize(CK_VOID_PTR);
CK_RV C_GetInfo(CK_INFO_PTR);
CK_RV C_GetSlotList(CK_BBOOL, CK_SLOT_ID_PTR, CK_ULONG_PTR);
CK_RV C_GetTokenInfo(CK_SLOT_ID, CK_TOKEN_INFO_PTR);
CK_RV C_OpenSession(CK_SLOT_ID, CK_FLAGS, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR);
CK_RV C_CloseSession(CK_SESSION_HANDLE);
CK_RV C_CloseAllSessions(CK_SLOT_ID);
CK_RV C_GetSessionInfo(CK_SESSION_HANDLE, CK_SESSION_INFO_PTR);
CK_RV C_Login(CK_SESSION_HANDLE, CK_USER_TYPE, CK_UTF8CHAR_PTR, CK_ULONG);
CK_RV C_SeedRandom(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG);
CK_RV C_WaitForSlotEvent(CK_FLAGS, CK_SLOT_ID_PTR, CK_VOID_PTR);
}

namespace {

using kcfuzz::Script;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fuzz_sequences: %s\n", what);
  __builtin_trap();
}

void Check(bool condition, const char* what) {
  if (!condition) Fail(what);
}

constexpr int kMaxWorkers = 4;
constexpr int kMaxOperations = 48;  // per thread: keeps every input well within the time limit
using kcfuzz::kBanks;
constexpr CK_SLOT_ID kSlots[] = {1, 2, 5};
constexpr CK_ULONG kSlotCount = sizeof(kSlots) / sizeof(kSlots[0]);
constexpr CK_SLOT_ID kNoSuchSlot = 9;

thread_local int t_thread = 0;  // 0: the input's own thread; 1..kMaxWorkers: the host threads

// ---- the schedule ----
// Delays from the input: a thread sleeps at the first-th schedule point of one kind that it
// reaches in this input, or at that one and every later one. Set before the host threads start
// and only read while they run.
struct Delay {
  int thread;
  unsigned point;
  uint32_t first;
  bool later;
  unsigned microseconds;
};
constexpr size_t kMaxDelays = 8;
constexpr unsigned kPointKinds = static_cast<unsigned>(kc::os::SchedulePoint::kCount);
Delay delays[kMaxDelays];
size_t delayCount = 0;
thread_local uint32_t t_points[kPointKinds];  // the points of each kind this thread has reached
// Jitter from the input besides: every thread sleeps at some of its schedule points, chosen by a
// generator seeded from the input and the thread, for a length it draws too. Rate 0: none.
uint32_t jitterSeed = 0;
unsigned jitterRate = 0;  // about one point in 2^(6 - rate)
thread_local uint32_t t_jitter = 0;

// The next number of this thread's generator (xorshift).
uint32_t NextJitter() {
  if (t_jitter == 0) t_jitter = ((jitterSeed * 2654435761u) ^ (0x9E3779B9u * static_cast<uint32_t>(t_thread + 1))) | 1u;
  t_jitter ^= t_jitter << 13;
  t_jitter ^= t_jitter >> 17;
  t_jitter ^= t_jitter << 5;
  return t_jitter;
}

// Schedule coverage, besides the code's: for two points of one thread in a row, which kinds of
// point the other threads reached between them. An input that puts a new mix of the others' work
// into a window of one thread is kept and tried further, as one that reaches new code is.
constexpr unsigned kKindMasks = 1u << kPointKinds;
__attribute__((section("__libfuzzer_extra_counters"))) uint8_t scheduleCounters[(kPointKinds + 1) * kKindMasks * kPointKinds];
std::atomic<uint32_t> othersSince[kMaxWorkers + 1];  // per thread: the kinds the others reached since its last point
thread_local unsigned t_lastKind = kPointKinds;       // none yet

void CountSchedule(unsigned kind) {
  for (int u = 0; u <= kMaxWorkers; ++u) {
    if (u != t_thread) othersSince[u].fetch_or(1u << kind, std::memory_order_relaxed);
  }
  const uint32_t others = othersSince[t_thread].exchange(0, std::memory_order_relaxed) & (kKindMasks - 1);
  uint8_t& counter = scheduleCounters[(t_lastKind * kKindMasks + others) * kPointKinds + kind];
  if (counter != 0xFF) ++counter;
  t_lastKind = kind;
}

// Reads the delays: a count, then four bytes each (thread, kind of point, which of them,
// length); then the jitter's seed and rate.
void ReadDelays(Script& in, int workers) {
  delayCount = in.Below(kMaxDelays + 1);
  for (size_t i = 0; i < delayCount; ++i) {
    Delay& d = delays[i];
    d.thread = static_cast<int>(in.Below(workers + 1));
    d.point = in.Below(kPointKinds);
    const uint8_t which = in.Byte();
    d.first = which & 7;
    d.later = (which & 8) != 0;
    d.microseconds = 20u * (1u + in.Byte());  // up to about 5 ms
  }
  jitterSeed = in.Byte();
  jitterRate = in.Below(4);
}

// What the input posts for the waiter in the token module: a slot's event or an error.
struct Posted {
  CK_RV rv;
  CK_SLOT_ID slot;
};

// One thread's view of the slot events, as far as the harness can know it.
struct EventView {
  std::map<CK_SLOT_ID, uint64_t> pending;  // reported by the token to another thread: delivery number
  std::set<CK_SLOT_ID> owed;               // recorded, and not told to this thread yet
  bool polling = false;                    // its current call has CKF_DONT_BLOCK
  bool waitAnswered = false;               // the token answered this thread's wait in its current call
  Posted lastAnswer{};                     // and how
  uint64_t lastDelivery = 0;
};

// The token module and the harness's record, under one mutex.
struct Model {
  std::mutex mutex;
  std::condition_variable changed;
  // Loads.
  uint32_t loads = 0;
  bool loaded = false;
  unsigned bank = 0;
  uint32_t failingLoads = 0;  // the next loads of the token module that fail
  // The token.
  bool initialized = false;
  bool keepsWaiter = false;  // its C_Finalize does not end a wait in progress (a faulty module)
  uint64_t finalizations = 0;
  uint32_t noSlotQueries = 0;  // the next slot-list queries that find no reader
  std::deque<Posted> posted;
  std::map<CK_SESSION_HANDLE, CK_FLAGS> sessions;
  std::map<CK_SESSION_HANDLE, CK_SLOT_ID> sessionSlots;
  CK_SESSION_HANDLE lastSession = 0;
  bool loggedIn = false;
  // Who is inside: thread and whether in C_WaitForSlotEvent.
  std::vector<std::pair<int, bool>> inside;
  // The slot events.
  std::set<CK_SLOT_ID> delivered;  // slots the token reported an event for, this input
  uint64_t deliveries = 0;
  uint64_t resets = 0;   // moves whenever the records may have ended
  int finalizing = 0;    // host C_Finalize calls in progress
  std::map<CK_SLOT_ID, uint64_t> latestDelivery;  // per slot: the number of its latest delivery
  uint64_t endedDeliveries = 0;  // deliveries whose records a finished C_Finalize ended, at least
  EventView views[kMaxWorkers + 1];

  // With the mutex held: whatever the wrapper recorded may be gone.
  void ResetEvents() {
    ++resets;
    for (EventView& view : views) {
      view.pending.clear();
      view.owed.clear();
    }
  }
};

Model model;

// ---- the token module's entries ----

CK_FUNCTION_LIST* BankTable(unsigned bank);

// A poll (CKF_DONT_BLOCK) takes what is posted already, or answers CKR_NO_EVENT; it never waits.
CK_RV WaitForSlotEvent(std::unique_lock<std::mutex>& lock, CK_FLAGS flags, CK_SLOT_ID* slot) {
  const bool poll = (flags & CKF_DONT_BLOCK) != 0;
  Check((flags & ~CK_FLAGS{CKF_DONT_BLOCK}) == 0, "the token module's wait got flags the host never gave");
  Check(slot != nullptr, "the token module's wait got no slot pointer");
  EventView& view = model.views[t_thread];
  Check(model.finalizing > 0 || view.owed.empty(), "a thread asks the token module for events while an event it was not told of is recorded");
  Check(!poll || view.polling, "a blocking call asked the token module without blocking");
  Check(poll || !view.polling, "a poll waited in the token module");
  if (!model.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (poll && model.posted.empty()) {
    view.waitAnswered = true;
    view.lastAnswer = {CKR_NO_EVENT, 0};
    return CKR_NO_EVENT;
  }
  const uint64_t finalization = model.finalizations;
  auto ended = [&] { return !model.keepsWaiter && model.finalizations != finalization; };
  model.changed.wait(lock, [&] { return !model.posted.empty() || ended(); });
  if (ended()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  const Posted answer = model.posted.front();
  model.posted.pop_front();
  view.waitAnswered = true;
  view.lastAnswer = answer;
  if (answer.rv == CKR_OK) {
    *slot = answer.slot;
    model.delivered.insert(answer.slot);
    view.lastDelivery = ++model.deliveries;
    model.latestDelivery[answer.slot] = view.lastDelivery;
    for (int t = 0; t <= kMaxWorkers; ++t) {
      if (t != t_thread) model.views[t].pending[answer.slot] = view.lastDelivery;
    }
  } else if (answer.rv == CKR_CRYPTOKI_NOT_INITIALIZED && !poll) {
    model.ResetEvents();  // twice in a row, the wrapper forgets its records (a poll's is no event)
  }
  return answer.rv;
}

bool KnownSlot(CK_SLOT_ID slot) {
  for (CK_SLOT_ID known : kSlots)
    if (known == slot) return true;
  return false;
}

CK_RV Answer(std::unique_lock<std::mutex>& lock, unsigned bank, uint32_t id, const uintptr_t* a) {
  switch (id) {
    case KCF_C_GetFunctionList:
      *reinterpret_cast<CK_FUNCTION_LIST**>(a[0]) = BankTable(bank);
      return CKR_OK;
    case KCF_C_Initialize:
      if (model.initialized) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
      model.initialized = true;
      return CKR_OK;
    default:
      break;
  }
  if (id == KCF_C_WaitForSlotEvent) {
    return WaitForSlotEvent(lock, static_cast<CK_FLAGS>(a[0]), reinterpret_cast<CK_SLOT_ID*>(a[1]));
  }
  Check(model.initialized, "a call reached the token module while it was finalised");
  switch (id) {
    case KCF_C_Finalize:
      model.initialized = false;
      ++model.finalizations;
      model.sessions.clear();
      model.sessionSlots.clear();
      model.loggedIn = false;
      model.changed.notify_all();
      return CKR_OK;
    case KCF_C_GetSlotList: {
      auto* list = reinterpret_cast<CK_SLOT_ID*>(a[1]);
      auto* count = reinterpret_cast<CK_ULONG*>(a[2]);
      Check(count != nullptr, "a slot-list query without a count reached the token module");
      CK_ULONG n = kSlotCount;
      if (model.noSlotQueries > 0) {
        --model.noSlotQueries;
        n = 0;
      }
      if (list != nullptr && *count < n) {
        *count = n;
        return CKR_BUFFER_TOO_SMALL;
      }
      for (CK_ULONG i = 0; list != nullptr && i < n; ++i) list[i] = kSlots[i];
      *count = n;
      return CKR_OK;
    }
    case KCF_C_OpenSession: {
      const auto slot = static_cast<CK_SLOT_ID>(a[0]);
      if (!KnownSlot(slot)) return CKR_SLOT_ID_INVALID;
      const CK_SESSION_HANDLE session = ++model.lastSession;
      model.sessions[session] = static_cast<CK_FLAGS>(a[1]);
      model.sessionSlots[session] = slot;
      *reinterpret_cast<CK_SESSION_HANDLE*>(a[4]) = session;
      return CKR_OK;
    }
    case KCF_C_CloseSession: {
      const auto session = static_cast<CK_SESSION_HANDLE>(a[0]);
      if (model.sessions.erase(session) == 0) return CKR_SESSION_HANDLE_INVALID;
      model.sessionSlots.erase(session);
      if (model.sessions.empty()) model.loggedIn = false;
      return CKR_OK;
    }
    case KCF_C_CloseAllSessions: {
      const auto slot = static_cast<CK_SLOT_ID>(a[0]);
      if (!KnownSlot(slot)) return CKR_SLOT_ID_INVALID;
      for (auto it = model.sessionSlots.begin(); it != model.sessionSlots.end();) {
        if (it->second == slot) {
          model.sessions.erase(it->first);
          it = model.sessionSlots.erase(it);
        } else {
          ++it;
        }
      }
      if (model.sessions.empty()) model.loggedIn = false;
      return CKR_OK;
    }
    case KCF_C_GetSessionInfo: {
      const auto session = static_cast<CK_SESSION_HANDLE>(a[0]);
      if (model.sessions.count(session) == 0) return CKR_SESSION_HANDLE_INVALID;
      auto* info = reinterpret_cast<CK_SESSION_INFO*>(a[1]);
      *info = {};
      info->slotID = model.sessionSlots[session];
      info->flags = model.sessions[session];
      info->state = model.loggedIn ? CKS_RW_USER_FUNCTIONS : CKS_RW_PUBLIC_SESSION;
      return CKR_OK;
    }
    case KCF_C_Login: {
      if (model.sessions.count(static_cast<CK_SESSION_HANDLE>(a[0])) == 0) return CKR_SESSION_HANDLE_INVALID;
      if (model.loggedIn) return CKR_USER_ALREADY_LOGGED_IN;
      model.loggedIn = true;
      return CKR_OK;
    }
    case KCF_C_GetTokenInfo:
      if (!KnownSlot(static_cast<CK_SLOT_ID>(a[0]))) return CKR_SLOT_ID_INVALID;
      *reinterpret_cast<CK_TOKEN_INFO*>(a[1]) = {};
      return CKR_OK;
    case KCF_C_GetInfo:
      *reinterpret_cast<CK_INFO*>(a[0]) = {};
      return CKR_OK;
    default:
      return CKR_OK;
  }
}

// Every entry of every bank: the bank must be the loaded one's, and the calls must not overlap.
CK_RV Call(unsigned bank, uint32_t id, const kcf_detail::Words& words) {
  std::unique_lock<std::mutex> lock(model.mutex);
  Check(model.loaded && bank == model.bank, "a call went through the table of a token module load that has gone");
  const bool wait = id == KCF_C_WaitForSlotEvent;
  for (const auto& in : model.inside) {
    Check(in.first == t_thread || in.second != wait, "two calls were inside the token module at once");
  }
  model.inside.emplace_back(t_thread, wait);
  const CK_RV rv = Answer(lock, bank, id, words.v);
  for (auto it = model.inside.begin(); it != model.inside.end(); ++it) {
    if (it->first == t_thread && it->second == wait) {
      model.inside.erase(it);
      break;
    }
  }
  return rv;
}

CK_FUNCTION_LIST* BankTable(unsigned bank) { return kcfuzz::BankTable<Call>(bank); }
void* BankGetFunctionList(unsigned bank) { return kcfuzz::BankGetFunctionList<Call>(bank); }

char tokenHandle;  // the token module's handle; there is no dialog module

}  // namespace

void kc::os::AtSchedulePoint(SchedulePoint point) {
  const unsigned kind = static_cast<unsigned>(point);
  const uint32_t ordinal = t_points[kind]++;
  CountSchedule(kind);
  for (size_t i = 0; i < delayCount; ++i) {
    const Delay& d = delays[i];
    if (d.thread == t_thread && d.point == kind && (ordinal == d.first || (d.later && ordinal > d.first))) {
      std::this_thread::sleep_for(std::chrono::microseconds(d.microseconds));
    }
  }
  if (jitterRate != 0 && t_thread != 0) {
    const uint32_t draw = NextJitter();
    if ((draw & ((1u << (6 - jitterRate)) - 1)) == 0) {
      // From 10 us to about 10 ms, the long ones as often as the short: a window that needs another
      // thread to make a whole call meanwhile needs a long one.
      const unsigned shift = (draw >> 16) % 11;
      std::this_thread::sleep_for(std::chrono::microseconds((10u << shift) + (draw >> 27)));
    }
  }
}

// ---- the operating-system layer's module loading, for the product's objects ----

extern "C" void* __wrap__ZN2kc2os10LoadModuleEPKc(const char* name) {
  if (std::strcmp(name, "vbpcore1.dll") != 0) return nullptr;
  std::lock_guard<std::mutex> lock(model.mutex);
  Check(!model.loaded, "the token module was loaded while a load of it was still held");
  if (model.failingLoads > 0) {
    --model.failingLoads;
    model.ResetEvents();  // a load that fails ends the slot-event records
    return nullptr;
  }
  ++model.loads;
  model.loaded = true;
  model.bank = model.loads % kBanks;
  model.initialized = false;
  return &tokenHandle;
}

extern "C" void* __wrap__ZN2kc2os10FindSymbolEPvPKc(void* module, const char* name) {
  std::lock_guard<std::mutex> lock(model.mutex);
  if (module != &tokenHandle || std::strcmp(name, "C_GetFunctionList") != 0) return nullptr;
  return BankGetFunctionList(model.bank);
}

extern "C" void __wrap__ZN2kc2os12UnloadModuleEPv(void* module) {
  std::lock_guard<std::mutex> lock(model.mutex);
  Check(module == &tokenHandle && model.loaded, "an unload of a module that is not loaded");
  Check(model.inside.empty(), "the token module was unloaded while a thread was inside it");
  model.loaded = false;
  model.initialized = false;
  model.sessions.clear();
  model.sessionSlots.clear();
  model.loggedIn = false;
}

namespace {

// ---- the host threads ----

struct Progress {
  std::atomic<uint64_t> operations{0};
  std::atomic<bool> stopping{false};
  std::atomic<bool> done[kMaxWorkers + 1];
  std::atomic<bool> waiting[kMaxWorkers + 1];  // in a blocking C_WaitForSlotEvent
};

Progress progress;
bool fullReloadUsed = false;  // one reload through all its attempts per input at most

// The wrapper's slot-event epoch: when it moves, every record goes.
uint32_t SlotEventEpoch() {
  kc::CScopedLock lock(&kc::wrapperState.apiLock, false);
  return kc::wrapperState.slotEventEpoch;
}

CK_RV Finalize() {
  uint64_t deliveries;
  {
    std::lock_guard<std::mutex> lock(model.mutex);
    ++model.finalizing;
    model.ResetEvents();
    deliveries = model.deliveries;
  }
  const uint32_t epoch = SlotEventEpoch();
  const CK_RV rv = C_Finalize(NULL_PTR);
  const bool ended = SlotEventEpoch() != epoch;
  std::lock_guard<std::mutex> lock(model.mutex);
  --model.finalizing;
  model.ResetEvents();
  // The records went during the call: whatever the token reported before it is not told again.
  if (ended) model.endedDeliveries = std::max(model.endedDeliveries, deliveries);
  return rv;
}

void WaitForSlotEvent(bool blocking) {
  const int t = t_thread;
  uint64_t resets, ended;
  bool owed, loaded;
  {
    std::lock_guard<std::mutex> lock(model.mutex);
    resets = model.resets;
    ended = model.endedDeliveries;
    owed = !model.views[t].owed.empty();
    loaded = model.loaded;
    model.views[t].waitAnswered = false;
    model.views[t].polling = !blocking;
  }
  CK_SLOT_ID slot = 0;
  if (blocking) progress.waiting[t] = true;
  const CK_RV rv = C_WaitForSlotEvent(blocking ? 0 : CKF_DONT_BLOCK, &slot, NULL_PTR);
  progress.waiting[t] = false;

  std::lock_guard<std::mutex> lock(model.mutex);
  EventView& view = model.views[t];
  // Nothing ended the records during the call: no host C_Finalize overlapped it.
  const bool undisturbed = model.resets == resets && model.finalizing == 0;
  if (view.waitAnswered && !blocking && view.lastAnswer.rv != CKR_OK) {
    // Whatever else the module answers a poll is no event.
    Check(rv == CKR_NO_EVENT, "a poll answered by the token module without an event did not return CKR_NO_EVENT");
  } else if (view.waitAnswered && view.lastAnswer.rv != CKR_CRYPTOKI_NOT_INITIALIZED) {
    Check(rv == view.lastAnswer.rv, "the waiter did not return the token module's answer");
    Check(rv != CKR_OK || slot == view.lastAnswer.slot, "the waiter did not return the slot the token reported");
  }
  if (rv == CKR_OK) {
    Check(model.delivered.count(slot) == 1, "a thread was told of an event the token module never reported");
    if (view.waitAnswered && view.lastAnswer.rv == CKR_OK) {
      // The waiter's event is recorded now, unless something ended the records while it waited
      // (the event then belongs to the records that went): every other thread is owed it.
      if (undisturbed) {
        for (EventView& other : model.views) {
          auto it = other.pending.find(slot);
          if (it == other.pending.end() || it->second != view.lastDelivery) continue;
          other.pending.erase(it);
          other.owed.insert(slot);
        }
      }
    } else {
      Check(model.latestDelivery[slot] > ended, "a thread was told of an event from before a C_Finalize that ended the records");
      view.pending.erase(slot);
      view.owed.erase(slot);
    }
    return;
  }
  if (rv == CKR_NO_EVENT) {
    Check(!blocking, "a blocking wait returned CKR_NO_EVENT");
    Check(!(undisturbed && owed), "a thread was not told of a recorded event");
    return;
  }
  if (rv == CKR_CRYPTOKI_NOT_INITIALIZED) {
    Check(!(undisturbed && loaded), "a wait ended with CKR_CRYPTOKI_NOT_INITIALIZED while nothing ended it");
    return;
  }
  Check(view.waitAnswered, "a wait failed without the token module's answer");
}

void RunOperation(Script& in, std::vector<CK_SESSION_HANDLE>& sessions) {
  switch (in.Below(12)) {
    case 0: {
      CK_C_INITIALIZE_ARGS args{};
      args.flags = CKF_OS_LOCKING_OK;
      const CK_RV rv = C_Initialize(in.Bit() ? &args : NULL_PTR);
      Check(rv == CKR_OK || rv == CKR_GENERAL_ERROR, "C_Initialize failed over a working token module");
      break;
    }
    case 1: {
      const CK_RV rv = Finalize();
      Check(rv == CKR_OK || rv == CKR_CRYPTOKI_NOT_INITIALIZED, "C_Finalize failed");
      break;
    }
    case 2: {
      const uint8_t how = in.Byte();
      const CK_SLOT_ID slot = (how & 3) == 3 ? kNoSuchSlot : kSlots[(how & 3) % kSlotCount];
      const CK_FLAGS flags = CKF_SERIAL_SESSION | ((how & 4) ? CKF_RW_SESSION : 0);
      CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
      if (C_OpenSession(slot, flags, NULL_PTR, NULL_PTR, &session) == CKR_OK) sessions.push_back(session);
      break;
    }
    case 3:
      C_CloseAllSessions(kSlots[in.Below(kSlotCount)]);
      break;
    case 4: {
      CK_UTF8CHAR pin[] = {'1', '2', '3', '4'};
      const CK_SESSION_HANDLE session = sessions.empty() ? in.Below(8) : sessions[in.Below(static_cast<uint32_t>(sessions.size()))];
      C_Login(session, CKU_USER, pin, sizeof(pin));
      break;
    }
    case 5: {
      const uint8_t how = in.Byte();
      {
        std::lock_guard<std::mutex> lock(model.mutex);
        const bool full = how == 0xFF && !fullReloadUsed;
        fullReloadUsed = fullReloadUsed || full;
        model.noSlotQueries = full ? 64 : how % 4;
      }
      CK_SLOT_ID list[kSlotCount + 1];
      CK_ULONG count = (how & 0x10) ? (how >> 5) % (kSlotCount + 2) : 0;
      const CK_RV rv = C_GetSlotList((how & 0x20) ? CK_TRUE : CK_FALSE, (how & 0x10) ? list : NULL_PTR, &count);
      Check(rv != CKR_OK || count == 0 || count == kSlotCount, "the slot list has a count the token never reported");
      break;
    }
    case 6:
      WaitForSlotEvent(true);
      break;
    case 7:
      WaitForSlotEvent(false);
      break;
    case 8: {
      const CK_SESSION_HANDLE session = sessions.empty() ? 1 : sessions[in.Below(static_cast<uint32_t>(sessions.size()))];
      switch (in.Below(5)) {
        case 0: {
          CK_INFO info;
          C_GetInfo(&info);
          break;
        }
        case 1: {
          CK_TOKEN_INFO info;
          C_GetTokenInfo(kSlots[in.Below(kSlotCount)], &info);
          break;
        }
        case 2: {
          CK_SESSION_INFO info;
          C_GetSessionInfo(session, &info);
          break;
        }
        case 3: {
          CK_BYTE seed[4] = {};
          C_SeedRandom(session, seed, sizeof(seed));
          break;
        }
        default:
          C_CloseSession(session);
          break;
      }
      break;
    }
    case 9: {
      const uint32_t what = in.Below(8);
      std::lock_guard<std::mutex> lock(model.mutex);
      if (what < 6) {
        model.posted.push_back({CKR_OK, kSlots[what % kSlotCount]});
      } else {
        model.posted.push_back({what == 6 ? CKR_DEVICE_ERROR : CKR_CRYPTOKI_NOT_INITIALIZED, 0});
      }
      model.changed.notify_all();
      break;
    }
    case 10: {
      std::lock_guard<std::mutex> lock(model.mutex);
      model.failingLoads = 1 + in.Below(2);
      break;
    }
    default:
      std::this_thread::sleep_for(std::chrono::microseconds(100 * in.Below(20)));
      break;
  }
}

void RunThread(int index, const uint8_t* data, size_t size) {
  t_thread = index;
  Script in(data, size);
  std::vector<CK_SESSION_HANDLE> sessions;
  for (int i = 0; i < kMaxOperations && !in.Done() && !progress.stopping; ++i) {
    RunOperation(in, sessions);
    ++progress.operations;
  }
  progress.done[index] = true;
}

// Whether every host thread has finished or waits for a slot event that nobody will post.
bool Settled(int workers) {
  for (int t = 1; t <= workers; ++t) {
    if (!progress.done[t] && !progress.waiting[t]) return false;
  }
  return true;
}

// With a token module that keeps its waiter: whether the waiter inside it is all that is left,
// and nothing is posted that would end its wait.
bool OnlyTheKeptWaiterLeft(int workers) {
  std::lock_guard<std::mutex> lock(model.mutex);
  if (!model.keepsWaiter || !model.posted.empty()) return false;
  for (int t = 1; t <= workers; ++t) {
    if (progress.done[t]) continue;
    bool inWait = false;
    for (const auto& in : model.inside) inWait = inWait || (in.first == t && in.second);
    if (!inWait) return false;
  }
  return true;
}

// Whether a thread waits for a slot event while one that was recorded is owed to it.
bool WaitingWhileOwed(int workers) {
  std::lock_guard<std::mutex> lock(model.mutex);
  for (int t = 1; t <= workers; ++t) {
    if (progress.waiting[t] && !model.views[t].owed.empty()) return true;
  }
  return false;
}

bool AllDone(int workers) {
  for (int t = 1; t <= workers; ++t) {
    if (!progress.done[t]) return false;
  }
  return true;
}

// Back to a wrapper with no module loaded and no records, and a token with nothing pending.
void StartInput(bool knownHost, bool keepsWaiter) {
  static bool prepared = false;
  if (!prepared) {
    kc::PrepareProcessState(nullptr);
    prepared = true;
  }
  {
    kc::CScopedLock lock(&kc::wrapperState.apiLock, false);
    kc::UnloadModules();
    ++kc::wrapperState.slotEventEpoch;
    kc::wrapperState.keepAliveSession = CK_INVALID_HANDLE;
    kc::wrapperState.knownHost = knownHost;
  }
  std::lock_guard<std::mutex> lock(model.mutex);
  model.keepsWaiter = keepsWaiter;
  model.failingLoads = 0;
  model.noSlotQueries = 0;
  model.posted.clear();
  model.delivered.clear();
  model.latestDelivery.clear();
  model.endedDeliveries = model.deliveries;
  model.ResetEvents();
  for (EventView& view : model.views) view = EventView();
  fullReloadUsed = false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const int workers = 2 + ((mode >> 1) & 3) % (kMaxWorkers - 1);
  StartInput((mode & 1) != 0, (mode & 0x10) != 0);
  // Bit 0x20: the delays come next, before the threads' slices.
  size_t used = 1;
  delayCount = 0;
  jitterRate = 0;
  if ((mode & 0x20) != 0) {
    Script schedule(data + 1, size - 1);
    ReadDelays(schedule, workers);
    used += 1 + 4 * delayCount + 2;
    if (used > size) used = size;
  }
  for (uint32_t& count : t_points) count = 0;
  t_lastKind = kPointKinds;
  for (auto& others : othersSince) others = 0;
  if ((mode & 8) == 0) Check(C_Initialize(NULL_PTR) == CKR_OK, "the first C_Initialize failed");

  progress.operations = 0;
  progress.stopping = false;
  for (int t = 0; t <= kMaxWorkers; ++t) {
    progress.done[t] = false;
    progress.waiting[t] = false;
  }
  const size_t slice = (size - used) / workers;
  std::vector<std::thread> threads;
  for (int t = 1; t <= workers; ++t) threads.emplace_back(RunThread, t, data + used + (t - 1) * slice, slice);

  // The sequence ends when every thread is done or waits for an event that no thread will post
  // (judged when nothing has moved for a moment). A thread that waits while it is owed an event
  // gets it after its pause and one look; far longer means it sleeps through it.
  std::chrono::steady_clock::time_point owedSince{};
  for (;;) {
    if (AllDone(workers)) break;
    const uint64_t before = progress.operations;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
    if (!Settled(workers) || progress.operations != before) {
      owedSince = {};
      continue;
    }
    if (!WaitingWhileOwed(workers)) break;
    const auto now = std::chrono::steady_clock::now();
    if (owedSince == std::chrono::steady_clock::time_point{}) owedSince = now;
    Check(now - owedSince < std::chrono::seconds(2), "a waiting thread was not told of a recorded event");
  }
  progress.stopping = true;

  // C_Finalize lets every waiting thread go. A thread may start one more wait after it: the
  // next C_Finalize lets that one go. A thread still inside after the bound is a hang. Only the
  // waiter inside a token module that keeps it stays, until the module reports something.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (!AllDone(workers)) {
    Check(std::chrono::steady_clock::now() < deadline, "a thread waiting for a slot event did not return after C_Finalize");
    Finalize();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (OnlyTheKeptWaiterLeft(workers)) {
      std::lock_guard<std::mutex> lock(model.mutex);
      model.posted.push_back({CKR_DEVICE_ERROR, 0});
      model.changed.notify_all();
    }
  }
  for (std::thread& thread : threads) thread.join();

  {
    kc::CScopedLock lock(&kc::wrapperState.apiLock, false);
    Check(kc::wrapperState.slotEventCalls == 0, "blocking slot-event calls are still counted after all returned");
    Check(!kc::wrapperState.tokenGate.Occupied(), "the token gate counts a thread inside after all returned");
  }
  std::lock_guard<std::mutex> lock(model.mutex);
  Check(model.inside.empty(), "a call is still inside the token module after all returned");
  return 0;
}
