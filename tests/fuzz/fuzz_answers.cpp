// Any answer of the token module, from the input: every CK_RV (codes outside the standard list
// too), slot counts that change between two queries and exceed the buffer they were given,
// whole CK_INFO / CK_SLOT_INFO / CK_TOKEN_INFO / CK_SESSION_INFO records of input bytes
// (unterminated labels, any flags, state and PIN lengths), any handles, any ulValueLen, any slot
// from C_WaitForSlotEvent, loads that fail, no function table, and calls back into the wrapper
// from inside a token call. The host's calls come from the input too, as a known or an unknown
// host, with or without a dialog module (whose answers come from the input as well).
//
// After every call of the host it checks what no answer may break:
// - both locks are free, no thread is counted inside the token module or as a slot-event caller;
// - the wrapper's table is the loaded module's or none, and nothing calls through the table of a
//   load that has gone, nor unloads a module while a call is inside it;
// - nothing is read past what the module wrote: the entries of a slot list it left unwritten are
//   poisoned for the address sanitizer, and each slot, handle and flag the wrapper acts on is
//   compared with what the module wrote (a slot whose sessions it closes, a session it closes,
//   the object flag of its probe, a slot it tells another thread of);
// - the records the host gets are the module's bytes, with the wrapper's own fields only;
// - no single allocation of the wrapper beyond a small bound, nor more in all than a small bound
//   per call, and at most 64 slots remembered.
#include <sanitizer/allocator_interface.h>
#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>

#include "events/slot_event_table.h"
#include "fuzz_support.h"
#include "wrapper/modules.h"
#include "wrapper/scoped_lock.h"
#include "wrapper/token_answers.h"

extern "C" {
CK_RV C_Initialize(CK_VOID_PTR);
CK_RV C_Finalize(CK_VOID_PTR);
CK_RV C_GetInfo(CK_INFO_PTR);
CK_RV C_GetSlotList(CK_BBOOL, CK_SLOT_ID_PTR, CK_ULONG_PTR);
CK_RV C_GetSlotInfo(CK_SLOT_ID, CK_SLOT_INFO_PTR);
CK_RV C_GetTokenInfo(CK_SLOT_ID, CK_TOKEN_INFO_PTR);
CK_RV C_OpenSession(CK_SLOT_ID, CK_FLAGS, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR);
CK_RV C_CloseAllSessions(CK_SLOT_ID);
CK_RV C_GetSessionInfo(CK_SESSION_HANDLE, CK_SESSION_INFO_PTR);
CK_RV C_Login(CK_SESSION_HANDLE, CK_USER_TYPE, CK_UTF8CHAR_PTR, CK_ULONG);
CK_RV C_SetPIN(CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR, CK_ULONG);
CK_RV C_CreateObject(CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR);
CK_RV C_DestroyObject(CK_SESSION_HANDLE, CK_OBJECT_HANDLE);
CK_RV C_SetAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG);
CK_RV C_GetAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG);
CK_RV C_FindObjectsInit(CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG);
CK_RV C_WaitForSlotEvent(CK_FLAGS, CK_SLOT_ID_PTR, CK_VOID_PTR);
}

namespace {

using kcfuzz::Script;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fuzz_answers: %s\n", what);
  __builtin_trap();
}

void Check(bool condition, const char* what) {
  if (!condition) Fail(what);
}

using kcfuzz::kBanks;
constexpr int kMaxOperations = 24;     // host calls per input
constexpr int kMaxCallbackDepth = 2;   // calls into the wrapper from inside a token call, nested
constexpr int kCallbacksPerInput = 6;
// The wrapper's own allocations: one slot list of the bound and small records beside it; per
// call a few such lists (C_Finalize asks again when the list grew) and the small records.
constexpr size_t kMaxSingleAllocation = kc::kMaxSlotListLength * sizeof(CK_SLOT_ID) + 1024;
constexpr size_t kMaxAllocationPerCall = 4 * kMaxSingleAllocation;

// ---- the wrapper's allocations ----
// Counted on the input's thread while wrapper code runs, not while the token or dialog module
// (this harness) answers.
thread_local bool t_counting = false;
size_t largestAllocation = 0;
size_t allocatedInCall = 0;

void MallocHook(const volatile void*, size_t size) {
  if (!t_counting) return;
  largestAllocation = std::max(largestAllocation, size);
  allocatedInCall += size;
}
void FreeHook(const volatile void*) {}

// Marks a stretch of code as the wrapper's (true) or the modules' (false) for the count.
class CountingAs {
 public:
  explicit CountingAs(bool wrapper) : before(t_counting) { t_counting = wrapper; }
  ~CountingAs() { t_counting = before; }

 private:
  bool before;
};

// ---- the input's answers ----
Script* script = nullptr;
bool knownHost = false;

constexpr CK_RV kResults[] = {
    CKR_OK, CKR_OK, CKR_OK, CKR_OK, CKR_BUFFER_TOO_SMALL, CKR_CRYPTOKI_NOT_INITIALIZED,
    CKR_CRYPTOKI_ALREADY_INITIALIZED, CKR_CANT_LOCK, CKR_GENERAL_ERROR, CKR_HOST_MEMORY, CKR_DEVICE_ERROR,
    CKR_FUNCTION_FAILED, CKR_ARGUMENTS_BAD, CKR_NO_EVENT, CKR_SLOT_ID_INVALID, CKR_SESSION_HANDLE_INVALID,
    CKR_PIN_INCORRECT, CKR_PIN_LOCKED, CKR_PIN_LEN_RANGE, CKR_FUNCTION_CANCELED, CKR_USER_ALREADY_LOGGED_IN,
    CKR_TOKEN_NOT_PRESENT, CKR_OBJECT_HANDLE_INVALID, CKR_ATTRIBUTE_TYPE_INVALID, CKR_VENDOR_DEFINED};
constexpr size_t kResultCount = sizeof(kResults) / sizeof(kResults[0]);

CK_RV AnyResult() {
  const uint8_t b = script->Byte();
  if (b < 0xF0) return kResults[b % kResultCount];
  return static_cast<CK_RV>(script->Word());  // any code at all
}

// Counts: mostly small, now and then at or beyond every bound, or any word.
CK_ULONG AnyCount() {
  static const CK_ULONG kEdges[] = {63, 64, 65, kc::kMaxSlotListLength, kc::kMaxSlotListLength + 1,
                                    CK_ULONG{1} << 28, CK_ULONG{1} << 31, ~CK_ULONG{0}};
  const uint8_t b = script->Byte();
  if (b < 0xC0) return b % 6;
  if (b < 0xF8) return kEdges[b % (sizeof(kEdges) / sizeof(kEdges[0]))];
  return script->Word();
}

// Slot ids and handles: a few small values, so that they meet again, or any word.
CK_ULONG AnyId() {
  const uint8_t b = script->Byte();
  return b < 0xE0 ? b % 8 : script->Word();
}

// The last record the module was asked to fill, and what it wrote there (nothing, or all of it).
const void* recordAt = nullptr;
bool recordWritten = false;
std::vector<uint8_t> recordBytes;

// Bytes of the input over a whole record, or nothing.
template <typename Record>
void AnswerRecord(Record* record, bool writes) {
  recordAt = record;
  recordWritten = writes;
  recordBytes.clear();
  if (!writes) return;
  auto* bytes = reinterpret_cast<uint8_t*>(record);
  for (size_t i = 0; i < sizeof(Record); ++i) bytes[i] = script->Byte();
  recordBytes.assign(bytes, bytes + sizeof(Record));
}

// ---- what the module wrote ----
struct Written {
  std::set<CK_SLOT_ID> listedSlots;        // slots written into an accepted slot list, or the host's
  std::set<CK_SESSION_HANDLE> handles;     // handles written by an accepted C_OpenSession, or the host's
  std::set<CK_SLOT_ID> eventSlots;         // slots reported by an accepted C_WaitForSlotEvent
  // The object probe: the last one-attribute CKA_TOKEN query and what was written for it.
  bool probed = false;
  bool probeSaysToken = false;
  uint64_t callsAfterProbe = 0;  // session queries since the probe (a login starts with one)
};
Written written;

// The host's buffers: a slot list the host passed, to tell it apart from the wrapper's.
CK_SLOT_ID* hostList = nullptr;
CK_ULONG hostListCapacity = 0;

// ---- the loads ----
struct Loads {
  uint32_t count = 0;
  bool loaded = false;
  unsigned bank = 0;
  int inside = 0;
  bool dialogLoaded = false;
};
Loads loads;
char tokenHandle, dialogHandle;

CK_FUNCTION_LIST* BankTable(unsigned bank);

// A slot the host names: the wrapper may close its sessions, as the host asked it to.
CK_SLOT_ID HostSlot() {
  const CK_SLOT_ID slot = AnyId();
  written.listedSlots.insert(slot);
  return slot;
}

// Events the module reports next on slots never reported before, without reading the input.
int freshEventSlots = 0;
CK_SLOT_ID nextFreshSlot = 0;

// ---- calls back into the wrapper ----
int depth = 0;
int callbacks = 0;

void CallBack() {
  if (depth >= kMaxCallbackDepth || callbacks >= kCallbacksPerInput) return;
  const uint8_t b = script->Byte();
  if ((b & 0xC0) != 0xC0) return;
  ++callbacks;
  ++depth;
  CountingAs wrapperCode(true);
  CK_ULONG count = 0;
  CK_SLOT_ID slot = 0;
  CK_SESSION_HANDLE session = 0;
  CK_INFO info;
  switch (b % 8) {
    case 0: C_Initialize(NULL_PTR); break;
    case 1: C_Finalize(NULL_PTR); break;
    case 2: C_GetSlotList(CK_FALSE, NULL_PTR, &count); break;
    case 3: C_GetInfo(&info); break;
    case 4: C_OpenSession(HostSlot(), CKF_SERIAL_SESSION, NULL_PTR, NULL_PTR, &session); break;
    case 5: C_CloseAllSessions(HostSlot()); break;
    case 6: C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, NULL_PTR); break;
    default: C_WaitForSlotEvent(0, &slot, NULL_PTR); break;
  }
  --depth;
}

// ---- the token module's entries ----

// Writes up to min(count, capacity) slot ids into list and poisons the entries past them.
void WriteSlotList(CK_SLOT_ID* list, CK_ULONG capacity, CK_ULONG count, bool accepted) {
  if (list == hostList) {
    Check(capacity <= hostListCapacity, "a slot-list query offered more room than the host's buffer has");
    __asan_unpoison_memory_region(list, hostListCapacity * sizeof(CK_SLOT_ID));
  } else if (capacity > 0) {
    Check(capacity <= kc::kMaxSlotListLength, "the wrapper offered a slot list longer than its bound");
    Check(__asan_region_is_poisoned(list, capacity * sizeof(CK_SLOT_ID)) == nullptr,
          "a slot-list query offered more room than its buffer has");
  }
  const CK_ULONG filled = accepted ? std::min(count, capacity) : 0;
  for (CK_ULONG i = 0; i < filled; ++i) {
    list[i] = AnyId();
    written.listedSlots.insert(list[i]);
  }
  if (capacity > filled) __asan_poison_memory_region(list + filled, (capacity - filled) * sizeof(CK_SLOT_ID));
}

CK_RV Answer(unsigned bank, uint32_t id, const uintptr_t* a) {
  switch (id) {
    case KCF_C_GetFunctionList: {
      const uint8_t b = script->Byte();
      *reinterpret_cast<CK_FUNCTION_LIST**>(a[0]) = (b % 16 == 15) ? nullptr : BankTable(bank);
      CallBack();
      return AnyResult();
    }
    case KCF_C_GetSlotList: {
      CallBack();
      auto* list = reinterpret_cast<CK_SLOT_ID*>(a[1]);
      auto* count = reinterpret_cast<CK_ULONG*>(a[2]);
      if (script->Done()) {
        // Past the input's end a slot appears, so that any reload ends.
        if (count == nullptr) return CKR_ARGUMENTS_BAD;
        if (list != nullptr) WriteSlotList(list, *count, 1, *count >= 1);
        const CK_RV rv = (list != nullptr && *count < 1) ? CKR_BUFFER_TOO_SMALL : CKR_OK;
        *count = 1;
        return rv;
      }
      const CK_RV rv = AnyResult();
      CK_ULONG reported = AnyCount();
      // Now and then the count is left as it was: over a list given CKR_OK, that says the module
      // filled the whole buffer, and so it does.
      const bool leavesCount = script->Byte() % 8 == 7;
      if (count == nullptr) return rv;
      if (leavesCount && list != nullptr) reported = *count;
      if (list != nullptr) WriteSlotList(list, *count, reported, rv == CKR_OK);
      if (!leavesCount) *count = reported;
      return rv;
    }
    case KCF_C_WaitForSlotEvent: {
      auto* slot = reinterpret_cast<CK_SLOT_ID*>(a[1]);
      if (freshEventSlots > 0) {
        // An event on a slot never reported before: more of them than the wrapper remembers.
        --freshEventSlots;
        *slot = 1000 + nextFreshSlot++;
        written.eventSlots.insert(*slot);
        return CKR_OK;
      }
      CallBack();
      const CK_RV rv = script->Done() ? CKR_DEVICE_ERROR : AnyResult();
      if (rv == CKR_OK) {
        *slot = AnyId();
        written.eventSlots.insert(*slot);
      } else if (script->Bit()) {
        *slot = AnyId();  // written, but not reported
      }
      return rv;
    }
    default:
      break;
  }
  CallBack();
  if (script->Done()) return id == KCF_C_Initialize ? CKR_OK : CKR_DEVICE_ERROR;
  const CK_RV rv = AnyResult();
  const bool writes = rv == CKR_OK || script->Byte() % 4 == 0;
  switch (id) {
    case KCF_C_GetInfo:
      AnswerRecord(reinterpret_cast<CK_INFO*>(a[0]), writes);
      break;
    case KCF_C_GetSlotInfo:
      AnswerRecord(reinterpret_cast<CK_SLOT_INFO*>(a[1]), writes);
      break;
    case KCF_C_GetTokenInfo:
      AnswerRecord(reinterpret_cast<CK_TOKEN_INFO*>(a[1]), writes);
      break;
    case KCF_C_GetSessionInfo:
      if (depth == 0) ++written.callsAfterProbe;  // not the queries of a call back into the wrapper
      AnswerRecord(reinterpret_cast<CK_SESSION_INFO*>(a[1]), writes);
      break;
    case KCF_C_OpenSession:
      if (writes) {
        auto* handle = reinterpret_cast<CK_SESSION_HANDLE*>(a[4]);
        *handle = AnyId();
        if (rv == CKR_OK) written.handles.insert(*handle);
      }
      break;
    case KCF_C_CloseSession:
      Check(written.handles.count(static_cast<CK_SESSION_HANDLE>(a[0])) == 1,
            "the wrapper closed a session that the token module never gave out");
      break;
    case KCF_C_CloseAllSessions:
      Check(written.listedSlots.count(static_cast<CK_SLOT_ID>(a[0])) == 1,
            "the wrapper closed the sessions of a slot that the token module never listed");
      break;
    case KCF_C_GetAttributeValue: {
      auto* attributes = reinterpret_cast<CK_ATTRIBUTE*>(a[2]);
      const CK_ULONG n = static_cast<CK_ULONG>(a[3]);
      const bool probe = n == 1 && attributes[0].type == CKA_TOKEN && attributes[0].ulValueLen == 1;
      bool token = false;
      for (CK_ULONG i = 0; i < n; ++i) {
        CK_ATTRIBUTE& attribute = attributes[i];
        const uint8_t how = script->Byte();
        if (how % 3 == 0 && attribute.pValue != nullptr && attribute.ulValueLen > 0) {
          const CK_ULONG length = std::min<CK_ULONG>(attribute.ulValueLen, 1 + script->Below(4));
          for (CK_ULONG j = 0; j < length; ++j) static_cast<uint8_t*>(attribute.pValue)[j] = script->Byte();
          attribute.ulValueLen = length;
          token = static_cast<uint8_t*>(attribute.pValue)[0] != 0;
        } else {
          attribute.ulValueLen = (how % 3 == 1) ? ~CK_ULONG{0} : AnyCount();  // "unavailable", or any length
          token = false;
        }
      }
      if (probe) {
        written.probed = true;
        written.probeSaysToken = rv == CKR_OK && token;
        written.callsAfterProbe = 0;
      }
      break;
    }
    default:
      break;
  }
  return rv;
}

// KCFUZZ_TRACE=1 in the environment: every call of the token module and its answer on stderr, to
// read what an input does.
const bool trace = std::getenv("KCFUZZ_TRACE") != nullptr;

CK_RV Call(unsigned bank, uint32_t id, const kcf_detail::Words& words) {
  CountingAs moduleCode(false);
  Check(loads.loaded && bank == loads.bank, "a call went through the table of a token module load that has gone");
  ++loads.inside;
  const CK_RV rv = Answer(bank, id, words.v);
  --loads.inside;
  if (trace) std::fprintf(stderr, "%*stoken entry %u -> 0x%lx\n", 2 * depth, "", id, static_cast<unsigned long>(rv));
  return rv;
}

CK_FUNCTION_LIST* BankTable(unsigned bank) { return kcfuzz::BankTable<Call>(bank); }
void* BankGetFunctionList(unsigned bank) { return kcfuzz::BankGetFunctionList<Call>(bank); }

// ---- the dialog module ----
uint32_t PromptPin(const DLG_PIN_REQUEST* request, DLG_PIN_BUFFER* buffer) {
  CountingAs moduleCode(false);
  Check(request->pLabel != nullptr && std::strlen(request->pLabel) <= 32, "the dialog's label is no text of at most 32 bytes");
  if (script->Done()) return DLG_CANCELLED;
  const uint8_t how = script->Byte();
  if (how % 4 == 0) return DLG_CANCELLED;
  if (how % 4 == 1) return 0x12345u;
  const uint32_t length = script->Below(40);
  for (uint32_t i = 0; i < std::min(length, buffer->ulPinLen); ++i) buffer->pPin[i] = script->Byte();
  buffer->ulPinLen = length;  // may claim more than the array holds
  return DLG_OK;
}
uint32_t ShowPinLocked(const char* label) {
  Check(label != nullptr && std::strlen(label) <= 32, "the locked notice's label is no text of at most 32 bytes");
  return DLG_OK;
}
DLG_FUNCTION_LIST dialogTable = {nullptr, &PromptPin, &ShowPinLocked};
bool dialogHasTable = true;
DLG_FUNCTION_LIST* DialogGetFunctionList() { return dialogHasTable ? &dialogTable : nullptr; }

}  // namespace

// ---- the operating-system layer's module loading, for the product's objects ----

extern "C" void* __wrap__ZN2kc2os10LoadModuleEPKc(const char* name) {
  CountingAs moduleCode(false);
  if (std::strcmp(name, "vbpdlg01.dll") == 0) {
    if (script->Byte() % 4 == 3) return nullptr;
    Check(!loads.dialogLoaded, "the dialog module was loaded while a load of it was still held");
    loads.dialogLoaded = true;
    dialogHasTable = script->Byte() % 8 != 7;
    return &dialogHandle;
  }
  Check(std::strcmp(name, "vbpcore1.dll") == 0, "a module of another name was loaded");
  Check(!loads.loaded, "the token module was loaded while a load of it was still held");
  if (script->Byte() % 8 == 7) return nullptr;  // a load that fails
  ++loads.count;
  loads.loaded = true;
  loads.bank = loads.count % kBanks;
  return &tokenHandle;
}

extern "C" void* __wrap__ZN2kc2os10FindSymbolEPvPKc(void* module, const char* name) {
  CountingAs moduleCode(false);
  if (module == &dialogHandle) {
    return std::strcmp(name, "DLG_GetFunctionList") == 0 ? reinterpret_cast<void*>(&DialogGetFunctionList) : nullptr;
  }
  Check(module == &tokenHandle && loads.loaded, "a symbol looked up in a module that is not loaded");
  if (std::strcmp(name, "C_GetFunctionList") != 0 || script->Byte() % 16 == 15) return nullptr;
  return BankGetFunctionList(loads.bank);
}

extern "C" void __wrap__ZN2kc2os12UnloadModuleEPv(void* module) {
  CountingAs moduleCode(false);
  if (module == &dialogHandle) {
    Check(loads.dialogLoaded, "an unload of a dialog module that is not loaded");
    loads.dialogLoaded = false;
    return;
  }
  Check(module == &tokenHandle && loads.loaded, "an unload of a token module that is not loaded");
  Check(loads.inside == 0, "the token module was unloaded while a call was inside it");
  loads.loaded = false;
}

namespace {

// ---- another host thread, for the slot events the wrapper tells ----
// It asks with CKF_DONT_BLOCK only, which reaches the token module only while nobody waits
// there, and then without blocking. One thread for the whole run: it has been told of nothing
// of an input when the input starts.
class OtherThread {
 public:
  CK_RV Ask(CK_SLOT_ID* slot) {
    std::unique_lock<std::mutex> lock(mutex);
    if (!thread.joinable()) thread = std::thread([this] { Run(); });
    asked = true;
    changed.notify_all();
    changed.wait(lock, [this] { return !asked; });
    *slot = answeredSlot;
    return answered;
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      changed.wait(lock, [this] { return asked; });
      lock.unlock();
      CK_SLOT_ID slot = 0;
      const CK_RV rv = C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, NULL_PTR);
      lock.lock();
      answered = rv;
      answeredSlot = slot;
      asked = false;
      changed.notify_all();
    }
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::thread thread;
  bool asked = false;
  CK_RV answered = CKR_OK;
  CK_SLOT_ID answeredSlot = 0;
};
OtherThread* other = nullptr;

// ---- the oracles ----
bool SectionFree(kc::os::CriticalSection& section) {
  return section.owner.load() == 0 && section.depth == 0 && section.state.load() == kc::os::kSectionFree;
}

void CheckAfterCall(int callbacksBefore) {
  Check(SectionFree(kc::wrapperState.apiLock), "apiLock is held after a call returned");
  Check(SectionFree(kc::wrapperState.waitLock), "waitLock is held after a call returned");
  Check(loads.inside == 0, "a call is still inside the token module after the host's call returned");
  Check(!kc::wrapperState.tokenGate.Occupied(), "the token gate counts a thread inside after the call returned");
  Check(kc::wrapperState.slotEventCalls == 0, "slot-event calls are still counted after the call returned");
  CK_FUNCTION_LIST* table = kc::wrapperState.tokenFunctions;
  Check(table == nullptr || (loads.loaded && table == BankTable(loads.bank)),
        "the wrapper kept the table of a token module load that has gone");
  Check(largestAllocation <= kMaxSingleAllocation, "the wrapper made an allocation beyond its bound");
  Check(allocatedInCall <= kMaxAllocationPerCall * static_cast<size_t>(1 + callbacks - callbacksBefore),
        "the wrapper allocated more in one call than its bound");
  kc::CSlotEventTable* table2 = kc::wrapperState.slotEvents;
  Check(table2->count >= 0 && table2->count <= kc::CSlotEventTable::kCapacity, "more slots remembered than 64");
  if (table2->epoch == kc::wrapperState.slotEventEpoch) {
    for (int32_t i = 0; i < table2->count; ++i) {
      Check(written.eventSlots.count(table2->records[i]->slotID) == 1,
            "a slot event is recorded for a slot that the token module never reported");
    }
  }
}

// A heap block of exactly one record, filled with a pattern the module does not make up.
template <typename Record>
struct HostRecord {
  HostRecord() : record(static_cast<Record*>(std::malloc(sizeof(Record)))) { std::memset(record, 0xA5, sizeof(Record)); }
  ~HostRecord() { std::free(record); }
  Record* record;
};

// The host's records: what the host gets is what the module wrote (or the host's own bytes where
// it wrote nothing), but for the bytes from `from` to `to`, which the wrapper sets on success.
template <typename Record>
void CheckRecord(CK_RV rv, const Record* record, size_t from = 0, size_t to = 0) {
  if (recordAt != record) return;  // the module was not asked for it
  const auto* bytes = reinterpret_cast<const uint8_t*>(record);
  for (size_t i = 0; i < sizeof(Record); ++i) {
    if (rv == CKR_OK && i >= from && i < to) continue;
    const uint8_t expected = recordWritten ? recordBytes[i] : 0xA5;
    Check(bytes[i] == expected, "the host got a record byte that the token module did not write");
  }
}
void CheckInfo(CK_RV rv, const CK_INFO* info) {
  CheckRecord(rv, info, offsetof(CK_INFO, libraryDescription), offsetof(CK_INFO, libraryDescription) + 32);
  if (rv != CKR_OK) return;
  Check(std::memcmp(info->libraryDescription, "Kelvora Cryptoki Wrapper        ", 32) == 0,
        "C_GetInfo's description is not the wrapper's");
}
void CheckTokenInfo(CK_RV rv, const CK_TOKEN_INFO* info) {
  static_assert(offsetof(CK_TOKEN_INFO, ulMinPinLen) == offsetof(CK_TOKEN_INFO, ulMaxPinLen) + sizeof(CK_ULONG),
                "the two PIN lengths side by side");
  CheckRecord(rv, info, offsetof(CK_TOKEN_INFO, ulMaxPinLen), offsetof(CK_TOKEN_INFO, ulMinPinLen) + sizeof(CK_ULONG));
  if (rv != CKR_OK) return;
  Check(info->ulMaxPinLen == 8 && info->ulMinPinLen == 0, "C_GetTokenInfo's PIN lengths are not 0 to 8");
}

std::vector<uint8_t> ReadPin() {
  std::vector<uint8_t> pin = script->Bytes(script->Below(12));
  if (pin.size() >= 7 && (pin[0] & 0x80)) std::memcpy(pin.data(), "padmode", 7);
  return pin;
}

void RunOperation() {
  CK_SLOT_ID slot = AnyId();
  CK_SESSION_HANDLE session = AnyId();
  const uint32_t operation = script->Below(16);
  if (trace) std::fprintf(stderr, "host operation %u\n", operation);
  switch (operation) {
    case 0:
      C_Initialize(NULL_PTR);
      break;
    case 1:
      C_Finalize(NULL_PTR);
      break;
    case 2: {
      HostRecord<CK_INFO> info;
      recordAt = nullptr;
      CheckInfo(C_GetInfo(info.record), info.record);
      break;
    }
    case 3: {
      const uint8_t how = script->Byte();
      const CK_ULONG capacity = how % 5;
      CK_SLOT_ID* list = (how & 8) ? static_cast<CK_SLOT_ID*>(std::malloc(std::max<CK_ULONG>(capacity, 1) * sizeof(CK_SLOT_ID))) : nullptr;
      hostList = list;
      hostListCapacity = list != nullptr ? capacity : 0;
      CK_ULONG count = capacity;
      C_GetSlotList((how & 16) ? CK_TRUE : CK_FALSE, list, &count);
      if (list != nullptr) __asan_unpoison_memory_region(list, std::max<CK_ULONG>(capacity, 1) * sizeof(CK_SLOT_ID));
      hostList = nullptr;
      hostListCapacity = 0;
      std::free(list);
      break;
    }
    case 4: {
      HostRecord<CK_SLOT_INFO> info;
      recordAt = nullptr;
      CheckRecord(C_GetSlotInfo(slot, info.record), info.record);
      break;
    }
    case 5: {
      HostRecord<CK_TOKEN_INFO> info;
      recordAt = nullptr;
      CheckTokenInfo(C_GetTokenInfo(slot, info.record), info.record);
      break;
    }
    case 6: {
      const CK_FLAGS flags = CKF_SERIAL_SESSION | (script->Bit() ? CKF_RW_SESSION : 0);
      CK_SESSION_HANDLE opened = 0;
      C_OpenSession(HostSlot(), flags, NULL_PTR, NULL_PTR, &opened);
      break;
    }
    case 7:
      C_CloseAllSessions(HostSlot());
      break;
    case 8: {
      const std::vector<uint8_t> pin = ReadPin();
      kcfuzz::ExactBytes bytes(pin);
      C_Login(session, script->Bit() ? CKU_SO : CKU_USER, bytes.get(), static_cast<CK_ULONG>(pin.size()));
      break;
    }
    case 9: {
      const std::vector<uint8_t> oldPin = ReadPin(), newPin = ReadPin();
      kcfuzz::ExactBytes oldBytes(oldPin), newBytes(newPin);
      C_SetPIN(session, oldBytes.get(), static_cast<CK_ULONG>(oldPin.size()), newBytes.get(),
               static_cast<CK_ULONG>(newPin.size()));
      break;
    }
    case 10: {
      written.probed = false;
      CK_BBOOL value = CK_TRUE;
      CK_ATTRIBUTE attribute = {CKA_LABEL, &value, 1};
      const CK_OBJECT_HANDLE object = AnyId();
      const bool destroy = script->Bit();
      const CK_RV rv = destroy ? C_DestroyObject(session, object) : C_SetAttributeValue(session, object, &attribute, 1);
      // A login (which starts with a session query) only for what the module said is a token object.
      if (knownHost && written.probed && !written.probeSaysToken) {
        Check(written.callsAfterProbe == 0, "a login ran for an object that the token module did not say is a token object");
      }
      (void)rv;
      break;
    }
    case 11: {
      CK_OBJECT_CLASS certificate = CKO_CERTIFICATE;
      CK_CERTIFICATE_TYPE x509 = CKC_X_509;
      CK_BBOOL yes = CK_TRUE;
      CK_ATTRIBUTE attributes[] = {{CKA_CLASS, &certificate, sizeof(certificate)},
                                   {CKA_CERTIFICATE_TYPE, &x509, sizeof(x509)},
                                   {CKA_TOKEN, &yes, 1},
                                   {CKA_PRIVATE, &yes, 1}};
      CK_OBJECT_HANDLE object = 0;
      if (script->Bit()) {
        C_CreateObject(session, attributes, 4, &object);
      } else {
        C_FindObjectsInit(session, attributes, 4);
      }
      break;
    }
    case 12: {
      // One wait, or a run of them on fresh slots, more than the wrapper remembers.
      const uint8_t how = script->Byte();
      int waits = 1;
      if (how >= 0xF0) waits = freshEventSlots = kc::CSlotEventTable::kCapacity + 1 + how % 8;
      for (int i = 0; i < waits; ++i) {
        CK_SLOT_ID reported = 0;
        C_WaitForSlotEvent(0, &reported, NULL_PTR);
      }
      freshEventSlots = 0;
      break;
    }
    case 13: {
      CK_SLOT_ID told = 0;
      const CK_RV rv = other->Ask(&told);
      if (rv == CKR_OK) Check(written.eventSlots.count(told) == 1, "a thread was told of a slot that the token module never reported");
      break;
    }
    case 14: {
      HostRecord<CK_SESSION_INFO> info;
      recordAt = nullptr;
      CheckRecord(C_GetSessionInfo(session, info.record), info.record);
      break;
    }
    default: {
      uint8_t value[4];
      CK_ATTRIBUTE attributes[] = {{CKA_TOKEN, value, 1}, {CKA_VALUE, value, sizeof(value)}};
      C_GetAttributeValue(session, AnyId(), attributes, 1 + script->Below(2));
      break;
    }
  }
}

void StartInput() {
  static bool prepared = false;
  if (!prepared) {
    kc::PrepareProcessState(nullptr);
    __sanitizer_install_malloc_and_free_hooks(&MallocHook, &FreeHook);
    other = new OtherThread();
    prepared = true;
  }
  kc::CScopedLock lock(&kc::wrapperState.apiLock, false);
  kc::UnloadModules();
  // A failed load leaves its module held until the next load; let go of it here.
  if (kc::wrapperState.tokenModule != nullptr) {
    kc::os::UnloadModule(kc::wrapperState.tokenModule);
    kc::wrapperState.tokenModule = nullptr;
  }
  if (kc::wrapperState.dialogModule != nullptr) {
    kc::os::UnloadModule(kc::wrapperState.dialogModule);
    kc::wrapperState.dialogModule = nullptr;
  }
  ++kc::wrapperState.slotEventEpoch;
  kc::wrapperState.keepAliveSession = CK_INVALID_HANDLE;
  kc::wrapperState.knownHost = knownHost;
  written = Written();
  freshEventSlots = 0;
  depth = 0;
  callbacks = 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Script in(data, size);
  script = &in;
  knownHost = in.Bit();
  StartInput();
  for (int i = 0; i < kMaxOperations && !in.Done(); ++i) {
    const int callbacksBefore = callbacks;
    largestAllocation = 0;
    allocatedInCall = 0;
    {
      CountingAs wrapperCode(true);
      RunOperation();
    }
    CheckAfterCall(callbacksBefore);
  }
  script = nullptr;
  return 0;
}
