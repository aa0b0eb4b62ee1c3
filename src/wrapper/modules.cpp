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

}  // namespace

bool LoadModules() {
  WrapperState& state = wrapperState;
  // Called only while no token module is usable. A failed earlier load may still hold a
  // module; letting go of it first keeps each module held once, so that an unload really
  // unmaps it.
  state.dialogFunctions = nullptr;
  if (state.dialogModule != nullptr) Unload(state.dialogModule);
  if (state.tokenModule != nullptr) Unload(state.tokenModule);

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

bool UnloadModules() {
  WrapperState& state = wrapperState;
  if (state.tokenFunctions != nullptr && !state.tokenGate.ClearForUnload(state.tokenFunctions)) return false;

  state.dialogFunctions = nullptr;
  if (state.dialogModule != nullptr) Unload(state.dialogModule);
  state.tokenFunctions = nullptr;
  state.tokenInitialized = false;
  if (state.tokenModule != nullptr) Unload(state.tokenModule);
  return true;
}

}  // namespace kc
