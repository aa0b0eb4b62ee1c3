// The control library of the test token module and the test dialog module.
//
// The fake modules keep nothing of their own: every call they receive is recorded here and
// answered from the script held here. The test executable links this library too, so the record
// and the script outlive each load of a module, and a module can really be unmapped.
//
// Plain C and plain data only: on Windows each DLL carries its own runtime, so nothing allocated
// on one side is ever freed on the other.
#pragma once

#include <cstddef>
#include <cstdint>

#include "auth/dialog_module.h"
#include "kcf_export.h"  // KCF_API: made by the build for this system's shared libraries
#include "wrapper/pkcs11.h"

extern "C" {

// Call ids 0..67: the token module's table entries, in table order (KCF_C_Initialize, ...).
enum kcf_token_function {
#define KC_FUNCTION(name, params, args) KCF_##name,
#include "wrapper/pkcs11_functions.inc"
#undef KC_FUNCTION
  KCF_TOKEN_FUNCTION_COUNT
};

enum kcf_other_id {
  // The dialog module: its export and the three entries of its table.
  KCF_DLG_GetFunctionList = 100,
  KCF_DLG_Reserved = 101,  // entry 0, which must never be called
  KCF_DLG_PromptPin = 102,
  KCF_DLG_ShowPinLocked = 103,
  // Pseudo-events: a static object of the module was constructed (load) or destroyed (unmap).
  KCF_EV_TOKEN_LOADED = 200,
  KCF_EV_TOKEN_UNLOADED = 201,
  KCF_EV_NOEXPORT_LOADED = 202,
  KCF_EV_NOEXPORT_UNLOADED = 203,
  KCF_EV_DIALOG_LOADED = 204,
  KCF_EV_DIALOG_UNLOADED = 205,
  // A call through the table of a load that has ended; args[0] holds the id it was meant for.
  KCF_EV_STALE_CALL = 206,
  KCF_ID_LIMIT = 256,
  KCF_ANY_ID = 0xFFFFFFFFu
};

// Which fake produced a record.
enum kcf_module {
  KCF_MODULE_NONE = 0,
  KCF_MODULE_TOKEN = 1,
  KCF_MODULE_TOKEN_NOEXPORT = 2,  // the token module built without its C_GetFunctionList export
  KCF_MODULE_DIALOG = 3,
  KCF_MODULE_COUNT = 4
};

#define KCF_MAX_ARGS 8

// An answer (queued, default or a handler's) that the token module does not return: it throws a
// C++ exception out of the entry instead, as a faulty module may.
#define KCF_THROW_RESULT ((CK_RV)0x8EEEEEEEu)

// kcf_call.flags
#define KCF_CALL_OVERLAP 0x1u   // another thread was inside the token module when this call entered
#define KCF_CALL_FINISHED 0x2u  // the call has returned; result is valid

typedef struct kcf_call {
  uint64_t sequence;    // 1, 2, ... in the order calls entered, never reused (not reset by clear)
  uint64_t thread;      // kcf_current_thread() of the calling thread
  uint32_t id;          // KCF_C_... or one of kcf_other_id
  uint32_t module;      // kcf_module
  uint32_t generation;  // which load of that module received it (1 = the first load); 0 for traps
  uint32_t argc;
  uint32_t flags;
  uint32_t reserved;
  CK_RV result;  // the answer, once KCF_CALL_FINISHED is set
  uintptr_t args[KCF_MAX_ARGS];  // the raw arguments: pointers and integers widened to uintptr_t
} kcf_call;

// Runs inside the fake's call, on the calling thread, without any lock of this library held.
// It may read and write through the raw argument pointers. For the dialog entries the result
// is passed on truncated to 32 bits.
typedef CK_RV (*kcf_handler)(const kcf_call* call, void* context);

// ---- the call log ----
KCF_API size_t kcf_call_count(void);
// Copies entry `index` (0 = oldest kept) to *out; returns 0 when there is no such entry.
KCF_API int kcf_get_call(size_t index, kcf_call* out);
KCF_API void kcf_clear_calls(void);
// From now on each new record also goes, as its name on a line of its own ("C_CloseSession",
// "stale call", ...), to the file at `path`, written through at once: a child process tells its
// parent what its modules saw up to its very end. Null stops it.
KCF_API void kcf_echo_records(const char* path);

// ---- the script ----
// How a call is answered: the next queued result for its id if there is one, otherwise the
// handler's result if a handler is set, otherwise the id's default answer (CKR_OK unless set).
KCF_API void kcf_set_handler(uint32_t id, kcf_handler handler, void* context);
KCF_API void kcf_set_default(uint32_t id, CK_RV rv);
KCF_API void kcf_push_result(uint32_t id, CK_RV rv);
// Whether the module's table export hands out no table (C_GetFunctionList stores NULL,
// DLG_GetFunctionList returns NULL). For KCF_MODULE_TOKEN, KCF_MODULE_TOKEN_NOEXPORT, KCF_MODULE_DIALOG.
KCF_API void kcf_set_withhold_table(uint32_t module, int withhold);
// Whether an entry is left NULL in the tables made for the loads from now on, as a module does
// that leaves empty what it does not implement: a token module's entry (KCF_C_...) or the dialog
// module's (KCF_DLG_PromptPin, KCF_DLG_ShowPinLocked). A load that has its table already keeps it.
KCF_API void kcf_set_null_entry(uint32_t id, int null);
// Drops handlers, queued results, default answers, the table switches and the NULL entries.
KCF_API void kcf_reset_script(void);

// ---- observations ----
// Calls that entered the token module while another thread was inside it. One thread inside
// C_WaitForSlotEvent alongside one thread in any other entry is allowed; two threads inside
// C_WaitForSlotEvent, or two inside other entries, are an overlap.
KCF_API uint64_t kcf_overlaps(void);
// Calls made through a table of a load that has since been unloaded (answered by a trap).
KCF_API uint64_t kcf_stale_calls(void);
KCF_API uint32_t kcf_loads(uint32_t module);
KCF_API uint32_t kcf_unloads(uint32_t module);
// Calls to `id` (or KCF_ANY_ID: to any entry of any fake) that have entered and not yet returned.
KCF_API uint32_t kcf_inside(uint32_t id);
// A small number for the calling thread, assigned at its first use and never reused.
KCF_API uint64_t kcf_current_thread(void);
// "C_Initialize", "DLG_PromptPin", "token loaded", ...; "?" for an unknown id. Static storage.
KCF_API const char* kcf_id_name(uint32_t id);

// ---- used by the fake modules only ----
// Records a load; returns its generation (1 for the first load of that module).
KCF_API uint32_t kcf_module_loaded(uint32_t module);
// Records an unmap, and turns every table handed out by that load into traps.
KCF_API void kcf_module_unloaded(uint32_t module, uint32_t generation);
// The table for one load of a token module: a copy of *prototype owned by this library, the
// same copy for every request of that load.
KCF_API CK_FUNCTION_LIST* kcf_token_table(uint32_t module, uint32_t generation, const CK_FUNCTION_LIST* prototype);
KCF_API DLG_FUNCTION_LIST* kcf_dialog_table(uint32_t generation, const DLG_FUNCTION_LIST* prototype);
KCF_API int kcf_table_withheld(uint32_t module);
// Records the call, tracks who is inside, and returns the scripted answer.
KCF_API CK_RV kcf_module_call(uint32_t module, uint32_t generation, uint32_t id, const uintptr_t* args,
                              uint32_t argc);

}  // extern "C"
