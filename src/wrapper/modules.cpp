#include "wrapper/modules.h"

#include "platform/os.h"
#include "wrapper/state.h"

namespace kc {
namespace {

constexpr char kTokenModuleFile[] = "vbpcore1.dll";
constexpr char kDialogModuleFile[] = "vbpdlg01.dll";

using DialogGetFunctionList = DLG_FUNCTION_LIST* (*)();

template <typename... Args>
void Unused(const Args&...) {}

// What an entry that the token module left NULL answers: it calls nothing.
#define KC_FUNCTION(name, params, args) \
  CK_RV NotSupported_##name params {    \
    Unused args;                        \
    return CKR_FUNCTION_NOT_SUPPORTED;  \
  }
#include "wrapper/pkcs11_functions.inc"
#undef KC_FUNCTION

constexpr CK_FUNCTION_LIST kNotSupported = {
    {2, 1},
#define KC_FUNCTION(name, params, args) NotSupported_##name,
#include "wrapper/pkcs11_functions.inc"
#undef KC_FUNCTION
};

// The table the wrapper calls the module through, checked once here so that no call has to
// check an entry: the module's own when it is complete, otherwise the wrapper's copy of it whose
// empty places answer CKR_FUNCTION_NOT_SUPPORTED. Null for a module without C_Initialize, which
// cannot be started.
CK_FUNCTION_LIST* UsableTable(CK_FUNCTION_LIST* module) {
  if (module == nullptr || module->C_Initialize == nullptr) return nullptr;
  bool complete = true;
#define KC_FUNCTION(name, params, args) complete = complete && module->name != nullptr;
#include "wrapper/pkcs11_functions.inc"
#undef KC_FUNCTION
  if (complete) return module;
  CK_FUNCTION_LIST& filled = wrapperState.filledTokenTable;
  filled.version = module->version;
#define KC_FUNCTION(name, params, args) filled.name = module->name != nullptr ? module->name : NotSupported_##name;
#include "wrapper/pkcs11_functions.inc"
#undef KC_FUNCTION
  return &filled;
}

// Once the module is gone nothing may reach its code: a pointer to the copy that something still
// held would answer as an empty table does.
void ForgetTokenTable() {
  wrapperState.tokenFunctions = nullptr;
  wrapperState.filledTokenTable = kNotSupported;
}

void Unload(os::ModuleHandle& module) {
  os::UnloadModule(module);
  module = nullptr;
}

// The steps of a load, in their order; true when the token module's table was obtained.
bool LoadBoth() {
  WrapperState& state = wrapperState;
  state.tokenModule = os::LoadModule(kTokenModuleFile);
  if (state.tokenModule == nullptr) return false;
  auto getFunctionList = reinterpret_cast<CK_C_GetFunctionList>(os::FindSymbol(state.tokenModule, "C_GetFunctionList"));
  if (getFunctionList == nullptr) return false;  // the module stays mapped until the next load
  // Taken into a local first: a call back into the wrapper from inside it finds no table yet.
  CK_FUNCTION_LIST* moduleTable = nullptr;
  getFunctionList(&moduleTable);
  state.tokenFunctions = UsableTable(moduleTable);

  state.dialogModule = os::LoadModule(kDialogModuleFile);
  if (state.dialogModule != nullptr) {
    auto getDialog = reinterpret_cast<DialogGetFunctionList>(os::FindSymbol(state.dialogModule, "DLG_GetFunctionList"));
    if (getDialog != nullptr) state.dialogFunctions = getDialog();
  }
  return state.tokenFunctions != nullptr;
}

}  // namespace

bool LoadModules() {
  WrapperState& state = wrapperState;
  // A call from inside a module on this thread (its C_GetFunctionList, its start-up code) meets
  // the load in progress: loading again would unload the module that is running.
  if (os::HeldDepth(&state.apiLock) > 1) return false;
  // Called only while no token module is usable. A failed earlier load may still hold a
  // module; letting go of it first keeps each module held once, so that an unload really
  // unmaps it.
  state.dialogFunctions = nullptr;
  if (state.dialogModule != nullptr) Unload(state.dialogModule);
  if (state.tokenModule != nullptr) Unload(state.tokenModule);

  if (!LoadBoth()) {
    // Whatever was recorded or awaited belongs to a module that is gone.
    ++state.slotEventEpoch;
    return false;
  }
  state.tokenGate.NewLoad();
  return true;
}

bool UnloadModules() {
  WrapperState& state = wrapperState;
  if (os::HeldDepth(&state.apiLock) > 1) return false;
  CK_FUNCTION_LIST* token = state.tokenFunctions;
  if (token != nullptr && !state.tokenGate.FinalizeForUnload(token, state.tokenInitialized)) return false;

  state.dialogFunctions = nullptr;
  if (state.dialogModule != nullptr) Unload(state.dialogModule);
  ForgetTokenTable();
  state.tokenInitialized = false;
  if (state.tokenModule != nullptr) Unload(state.tokenModule);
  return true;
}

CK_RV InitializeTokenForWrapper(CK_FUNCTION_LIST* token) {
  // The module is called from more than one thread (the slot-event waiter beside the lock
  // holder), so it is asked to lock; a module that cannot is initialised without arguments.
  CK_C_INITIALIZE_ARGS args{};
  args.flags = CKF_OS_LOCKING_OK;
  CK_RV rv = token->C_Initialize(&args);
  if (rv == CKR_CANT_LOCK) rv = token->C_Initialize(NULL_PTR);
  wrapperState.tokenInitialized = LeavesInitialized(rv);
  return rv;
}

}  // namespace kc
