// The control library: the record, the script and the observations of the fake modules.
#include "fakes/fake_control.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/fake_args.h"

namespace {

// Keeps one shared log of the calls and events of the fake modules, chooses the answer to each
// scripted call, and counts loads, unloads, overlapping calls and calls through tables whose load
// has ended. kcf_module_loaded starts a load and returns its generation; under that number the
// load gets its function table, reports its calls through kcf_module_call and is ended by
// kcf_module_unloaded, which turns the table into traps. The tests' side sets the script and reads
// the results through the other kcf_ functions. All of this lives in the State that S() returns,
// behind one mutex that is not recursive, so handlers run with it released.
struct Script {
  kcf_handler handler = nullptr;
  void* context = nullptr;
  CK_RV defaultAnswer = CKR_OK;
  std::deque<CK_RV> queued;
};

// One entry per kcf_module_call in progress. A thread has several at once when a handler calls
// back in, so entries are told apart by sequence, not by thread or id.
struct Inside {
  uint64_t sequence;
  uint64_t thread;
  uint32_t id;
  bool tokenCall;  // counts for overlap detection
  bool slotWait;   // C_WaitForSlotEvent, which may run beside one other entry
};

// A table is looked up by module and generation together, as each module counts its own loads from
// 1.
struct TokenTable {
  uint32_t module;
  uint32_t generation;
  CK_FUNCTION_LIST* table;
};

struct DialogTable {
  uint32_t generation;
  DLG_FUNCTION_LIST* table;
};

struct State {
  std::mutex mutex;
  std::vector<kcf_call> log;
  // Incremented before use, so the first record is number 1. It is not set back when the log is
  // cleared, so a number names one record for the whole process.
  uint64_t lastSequence = 0;
  Script script[KCF_ID_LIMIT];
  bool withhold[KCF_MODULE_COUNT] = {};
  bool nullEntry[KCF_ID_LIMIT] = {};  // entries that the next tables leave NULL
  uint32_t loads[KCF_MODULE_COUNT] = {};
  uint32_t unloads[KCF_MODULE_COUNT] = {};
  uint64_t overlaps = 0;
  uint64_t staleCalls = 0;
  std::vector<Inside> inside;
  // Tables handed out are never freed: a stale pointer to one must stay readable.
  std::vector<TokenTable> tokenTables;
  std::vector<DialogTable> dialogTables;
  std::FILE* echo = nullptr;  // kcf_echo_records; never closed while records may come
};

// Never destroyed: the modules' static destructors may report their unmap at process exit,
// after this library's own static objects would have gone.
State& S() {
  static State* state = new State;
  return *state;
}

// Threads are numbered from 1 in the order they first ask; 0 in t_thread means that this thread
// has no number yet.
std::atomic<uint64_t> g_lastThread{0};
thread_local uint64_t t_thread = 0;

// Keeps a module number from outside within the arrays of KCF_MODULE_COUNT elements;
// KCF_MODULE_NONE is refused too.
bool ValidModule(uint32_t module) { return module > KCF_MODULE_NONE && module < KCF_MODULE_COUNT; }

bool IsTokenModule(uint32_t module) { return module == KCF_MODULE_TOKEN || module == KCF_MODULE_TOKEN_NOEXPORT; }

// Every record goes through here; the caller holds the mutex.
void AppendLocked(State& s, const kcf_call& call) {
  s.log.push_back(call);
  if (s.echo != nullptr) {
    // Flushed after each line, so the names already written are in the file even if the process
    // dies in the very next call.
    std::fprintf(s.echo, "%s\n", kcf_id_name(call.id));
    std::fflush(s.echo);
  }
}

// Appends a record that needs no answer; the caller holds the mutex.
void RecordEventLocked(State& s, uint32_t id, uint32_t module, uint32_t generation, const uintptr_t* args,
                       uint32_t argc) {
  kcf_call call{};
  // Taken under the same lock as the append, here and in kcf_module_call, so the log's order is
  // the order of the sequence numbers.
  call.sequence = ++s.lastSequence;
  call.thread = kcf_current_thread();
  call.id = id;
  call.module = module;
  call.generation = generation;
  call.argc = std::min<uint32_t>(argc, KCF_MAX_ARGS);
  for (uint32_t i = 0; i < call.argc; ++i) call.args[i] = args[i];
  // An event has no later step that fills in a result, so it is finished as soon as it is
  // recorded.
  call.flags = KCF_CALL_FINISHED;
  AppendLocked(s, call);
}

// A call that reached a table whose load has ended: counted, recorded, not served.
void RecordStale(uint32_t intendedId, const kcf_detail::Words& words) {
  // The intended entry's id takes the first word and the arguments move up by one. With room for
  // eight words, a call of eight arguments is recorded as its id and its first seven arguments.
  uintptr_t args[KCF_MAX_ARGS] = {intendedId};
  uint32_t argc = 1;
  for (uint32_t i = 0; i < words.n && argc < KCF_MAX_ARGS; ++i) args[argc++] = words.v[i];
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  ++s.staleCalls;
  // A trap cannot tell which load's table it was reached through, hence no module and generation
  // 0.
  RecordEventLocked(s, KCF_EV_STALE_CALL, KCF_MODULE_NONE, 0, args, argc);
}

// One trap per table entry, with the entry's own signature.
#define KC_FUNCTION(name, params, args)                     \
  CK_RV Trap_##name params {                                \
    RecordStale(KCF_##name, kcf_detail::MakeWords args);    \
    return CKR_GENERAL_ERROR;                               \
  }
#include "wrapper/pkcs11_functions.inc"
#undef KC_FUNCTION

// Filled by position, so the rows of the .inc file must stand in the order of the members of
// CK_FUNCTION_LIST. The version here is only a filler: kcf_module_unloaded puts the table's own
// back.
const CK_FUNCTION_LIST kTrapTable = {
    {0, 0},
#define KC_FUNCTION(name, params, args) Trap_##name,
#include "wrapper/pkcs11_functions.inc"
#undef KC_FUNCTION
};

uint32_t TrapDialogReserved() {
  RecordStale(KCF_DLG_Reserved, kcf_detail::MakeWords());
  return DLG_CANCELLED;
}

uint32_t TrapDialogPromptPin(const DLG_PIN_REQUEST* request, DLG_PIN_BUFFER* buffer) {
  RecordStale(KCF_DLG_PromptPin, kcf_detail::MakeWords(request, buffer));
  return DLG_CANCELLED;
}

uint32_t TrapDialogShowPinLocked(const char* label) {
  RecordStale(KCF_DLG_ShowPinLocked, kcf_detail::MakeWords(label));
  return DLG_CANCELLED;
}

// Indexed by KCF_ id in kcf_id_name. The assertion below checks the number of names, not their
// order.
const char* const kTokenNames[] = {
#define KC_FUNCTION(name, params, args) #name,
#include "wrapper/pkcs11_functions.inc"
#undef KC_FUNCTION
};
static_assert(sizeof(kTokenNames) / sizeof(kTokenNames[0]) == KCF_TOKEN_FUNCTION_COUNT, "one name per entry");

uint32_t LoadEvent(uint32_t module) {
  switch (module) {
    case KCF_MODULE_TOKEN: return KCF_EV_TOKEN_LOADED;
    case KCF_MODULE_TOKEN_NOEXPORT: return KCF_EV_NOEXPORT_LOADED;
    default: return KCF_EV_DIALOG_LOADED;
  }
}

uint32_t UnloadEvent(uint32_t module) {
  switch (module) {
    case KCF_MODULE_TOKEN: return KCF_EV_TOKEN_UNLOADED;
    case KCF_MODULE_TOKEN_NOEXPORT: return KCF_EV_NOEXPORT_UNLOADED;
    default: return KCF_EV_DIALOG_UNLOADED;
  }
}


}  // namespace

extern "C" {

size_t kcf_call_count(void) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.log.size();
}

// Hands out a copy, so a call still in progress shows no KCF_CALL_FINISHED even if it ends a
// moment later. An index past the end returns 0 and leaves *out as it was.
int kcf_get_call(size_t index, kcf_call* out) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (out == nullptr || index >= s.log.size()) return 0;
  *out = s.log[index];
  return 1;
}

// Empties the log only: script, counters and the calls in progress stay. A call that is running
// now finds no row when it ends, and its result is then not recorded.
void kcf_clear_calls(void) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.log.clear();
}

// Appends to what the file already holds. A null path, or one that cannot be opened, leaves the
// echo off.
void kcf_echo_records(const char* path) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.echo != nullptr) std::fclose(s.echo);
  s.echo = path != nullptr ? std::fopen(path, "a") : nullptr;
}

// A null handler brings back the default answer. A call that has already picked up the old pair
// goes on with it, so the old context must stay valid until that call has returned.
void kcf_set_handler(uint32_t id, kcf_handler handler, void* context) {
  if (id >= KCF_ID_LIMIT) return;
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.script[id].handler = handler;
  s.script[id].context = context;
}

void kcf_set_default(uint32_t id, CK_RV rv) {
  if (id >= KCF_ID_LIMIT) return;
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.script[id].defaultAnswer = rv;
}

// Each queued answer serves one call and goes before handler and default. With one answer queued
// and a handler set, the first call gets the queued answer without running the handler, and the
// second runs it.
void kcf_push_result(uint32_t id, CK_RV rv) {
  if (id >= KCF_ID_LIMIT) return;
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.script[id].queued.push_back(rv);
}

// Only stores the wish that kcf_table_withheld reports; kcf_token_table and kcf_dialog_table do
// not look at it.
void kcf_set_withhold_table(uint32_t module, int withhold) {
  if (!ValidModule(module)) return;
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.withhold[module] = withhold != 0;
}

// Leaves log, counters and existing tables alone: an entry that was made NULL in a table already
// handed out stays NULL there.
void kcf_reset_script(void) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  for (Script& script : s.script) script = Script();
  for (bool& withhold : s.withhold) withhold = false;
  for (bool& entry : s.nullEntry) entry = false;
}

// Read when a load's table is first made, so it must be set before that; later changes show from
// the next load on.
void kcf_set_null_entry(uint32_t id, int null) {
  if (id >= KCF_ID_LIMIT) return;
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.nullEntry[id] = null != 0;
}

uint64_t kcf_overlaps(void) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.overlaps;
}

uint64_t kcf_stale_calls(void) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.staleCalls;
}

uint32_t kcf_loads(uint32_t module) {
  if (!ValidModule(module)) return 0;
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.loads[module];
}

uint32_t kcf_unloads(uint32_t module) {
  if (!ValidModule(module)) return 0;
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.unloads[module];
}

// Counts calls, not threads: a call made from inside a handler counts beside the one it is nested
// in.
uint32_t kcf_inside(uint32_t id) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  return static_cast<uint32_t>(std::count_if(s.inside.begin(), s.inside.end(),
                                             [id](const Inside& in) { return id == KCF_ANY_ID || in.id == id; }));
}

uint64_t kcf_current_thread(void) {
  if (t_thread == 0) t_thread = ++g_lastThread;
  return t_thread;
}

const char* kcf_id_name(uint32_t id) {
  if (id < KCF_TOKEN_FUNCTION_COUNT) return kTokenNames[id];
  switch (id) {
    case KCF_DLG_GetFunctionList: return "DLG_GetFunctionList";
    case KCF_DLG_Reserved: return "DLG_Reserved";
    case KCF_DLG_PromptPin: return "DLG_PromptPin";
    case KCF_DLG_ShowPinLocked: return "DLG_ShowPinLocked";
    case KCF_EV_TOKEN_LOADED: return "token module loaded";
    case KCF_EV_TOKEN_UNLOADED: return "token module unloaded";
    case KCF_EV_NOEXPORT_LOADED: return "no-export token module loaded";
    case KCF_EV_NOEXPORT_UNLOADED: return "no-export token module unloaded";
    case KCF_EV_DIALOG_LOADED: return "dialog module loaded";
    case KCF_EV_DIALOG_UNLOADED: return "dialog module unloaded";
    case KCF_EV_STALE_CALL: return "stale call";
    default: return "?";
  }
}

// The generation is the module's load count: load, unload and load again gives 1 and then 2. 0 is
// the answer for an invalid module and never a real generation.
uint32_t kcf_module_loaded(uint32_t module) {
  if (!ValidModule(module)) return 0;
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  const uint32_t generation = ++s.loads[module];
  RecordEventLocked(s, LoadEvent(module), module, generation, nullptr, 0);
  return generation;
}

void kcf_module_unloaded(uint32_t module, uint32_t generation) {
  if (!ValidModule(module)) return;
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  ++s.unloads[module];
  RecordEventLocked(s, UnloadEvent(module), module, generation, nullptr, 0);
  // The code behind this load's tables is gone, or will be at the next load's address:
  // whoever still calls through them must reach a trap.
  for (TokenTable& entry : s.tokenTables) {
    if (entry.module != module || entry.generation != generation) continue;
    // The trap table is copied over the whole struct in place, so pointers held by callers stay
    // good; without this copy the version they read would turn into 0.0. Entries that were NULL
    // during the load become traps as well.
    const CK_VERSION version = entry.table->version;
    *entry.table = kTrapTable;
    entry.table->version = version;
  }
  if (module == KCF_MODULE_DIALOG) {
    for (DialogTable& entry : s.dialogTables) {
      if (entry.generation != generation) continue;
      entry.table->pReserved = reinterpret_cast<void*>(&TrapDialogReserved);
      entry.table->DLG_PromptPin = &TrapDialogPromptPin;
      entry.table->DLG_ShowPinLocked = &TrapDialogShowPinLocked;
    }
  }
}

// Asking again within one load returns the same table, so what a caller compares or keeps does not
// change under it.
CK_FUNCTION_LIST* kcf_token_table(uint32_t module, uint32_t generation, const CK_FUNCTION_LIST* prototype) {
  if (!IsTokenModule(module) || prototype == nullptr) return nullptr;
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  for (const TokenTable& entry : s.tokenTables)
    if (entry.module == module && entry.generation == generation) return entry.table;
  // A copy on the heap, since the prototype may go away with the module while this table must stay
  // readable.
  CK_FUNCTION_LIST* table = new CK_FUNCTION_LIST(*prototype);
#define KC_FUNCTION(name, params, args) \
  if (s.nullEntry[KCF_##name]) table->name = nullptr;
#include "wrapper/pkcs11_functions.inc"
#undef KC_FUNCTION
  s.tokenTables.push_back({module, generation, table});
  return table;
}

DLG_FUNCTION_LIST* kcf_dialog_table(uint32_t generation, const DLG_FUNCTION_LIST* prototype) {
  if (prototype == nullptr) return nullptr;
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  for (const DialogTable& entry : s.dialogTables)
    if (entry.generation == generation) return entry.table;
  DLG_FUNCTION_LIST* table = new DLG_FUNCTION_LIST(*prototype);
  // Only these two entries can be left NULL; a flag set for KCF_DLG_Reserved changes nothing here.
  if (s.nullEntry[KCF_DLG_PromptPin]) table->DLG_PromptPin = nullptr;
  if (s.nullEntry[KCF_DLG_ShowPinLocked]) table->DLG_ShowPinLocked = nullptr;
  s.dialogTables.push_back({generation, table});
  return table;
}

int kcf_table_withheld(uint32_t module) {
  if (!ValidModule(module)) return 0;
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.withhold[module] ? 1 : 0;
}

// Works in three steps: record the call and choose its answer under the lock, run the handler
// without it, then write the result into the record under the lock again.
CK_RV kcf_module_call(uint32_t module, uint32_t generation, uint32_t id, const uintptr_t* args, uint32_t argc) {
  State& s = S();
  kcf_call call{};
  call.thread = kcf_current_thread();
  call.id = id;
  call.module = module;
  call.generation = generation;
  call.argc = std::min<uint32_t>(argc, KCF_MAX_ARGS);
  for (uint32_t i = 0; i < call.argc && args != nullptr; ++i) call.args[i] = args[i];

  const bool tokenCall = IsTokenModule(module);
  const bool slotWait = tokenCall && id == KCF_C_WaitForSlotEvent;
  kcf_handler handler = nullptr;
  void* context = nullptr;
  CK_RV rv = CKR_OK;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    call.sequence = ++s.lastSequence;
    if (tokenCall) {
      for (const Inside& in : s.inside) {
        // Nested calls of one thread are no overlap, nor is a slot wait beside another kind of
        // call. With thread 1 in C_WaitForSlotEvent, thread 2 may enter C_Sign unflagged; thread 3
        // entering C_GetInfo meanwhile is flagged because of thread 2. Two slot waits on different
        // threads do overlap. The later call gets the flag, and counts once however many it meets.
        if (in.tokenCall && in.thread != call.thread && in.slotWait == slotWait) {
          call.flags |= KCF_CALL_OVERLAP;
          break;
        }
      }
      if (call.flags & KCF_CALL_OVERLAP) ++s.overlaps;
    }
    // Entered under the same lock as the scan above; otherwise two threads arriving together could
    // each miss the other.
    s.inside.push_back({call.sequence, call.thread, id, tokenCall, slotWait});
    // Logged before the handler runs, so that others can see a call that is still blocked, and
    // calls made from inside the handler follow it in the log.
    AppendLocked(s, call);
    if (id < KCF_ID_LIMIT) {
      Script& script = s.script[id];
      if (!script.queued.empty()) {
        rv = script.queued.front();
        script.queued.pop_front();
      } else if (script.handler != nullptr) {
        // Copied out because the script may be changed by another thread, or by the handler
        // itself, once the lock is released.
        handler = script.handler;
        context = script.context;
      } else {
        rv = script.defaultAnswer;
      }
    }
  }

  {
    // The call is no longer in progress however it ends: the handler's thread may be cancelled
    // inside it, and that call must not overlap the calls made after it.
    struct LeaveInside {
      State& s;
      uint64_t sequence;
      ~LeaveInside() {
        // Takes the mutex itself, so the object must be destroyed while this thread does not hold
        // it; the block around it ends before the lock below is taken.
        std::lock_guard<std::mutex> lock(s.mutex);
        s.inside.erase(std::remove_if(s.inside.begin(), s.inside.end(),
                                      [&](const Inside& in) { return in.sequence == sequence; }),
                       s.inside.end());
      }
    } leave{s, call.sequence};
    // Outside the lock: a handler may block (a slot wait) while other threads call in.
    if (handler != nullptr) rv = handler(&call, context);
  }

  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // Looked up by sequence, as the log may have grown or been cleared while the handler ran. The
    // search starts at the end, where a recent call is found soonest.
    for (auto it = s.log.rbegin(); it != s.log.rend(); ++it) {
      if (it->sequence != call.sequence) continue;
      it->result = rv;
      // Not reached when the thread is cancelled inside its handler: such a record stays without
      // the flag, though LeaveInside has taken the call off the list.
      it->flags |= KCF_CALL_FINISHED;
      break;
    }
  }
  return rv;
}

}  // extern "C"
