#include "wrapper/modules.h"

#include "platform/os.h"
#include "wrapper/state.h"

namespace kc {
namespace {

constexpr char kTokenModuleFile[] = "vbpcore1.dll";
constexpr char kDialogModuleFile[] = "vbpdlg01.dll";

using DialogGetFunctionList = DLG_FUNCTION_LIST* (*)();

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
  getFunctionList(&state.tokenFunctions);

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
  if (state.tokenFunctions != nullptr && !state.tokenGate.ReleaseWaiter(state.tokenFunctions)) return false;

  state.dialogFunctions = nullptr;
  if (state.dialogModule != nullptr) Unload(state.dialogModule);
  state.tokenFunctions = nullptr;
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
