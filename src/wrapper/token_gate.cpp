#include "wrapper/token_gate.h"

#include "platform/os.h"
#include "wrapper/state.h"

namespace kc {
namespace {

// How long an unload waits for a released thread to leave the token module. A module that
// honours C_Finalize releases its waiter at once; five seconds only bounds a faulty one.
constexpr unsigned kReleaseWaitMilliseconds = 5000;
constexpr unsigned kReleasePollMilliseconds = 5;

}  // namespace

CK_FUNCTION_LIST* CTokenGate::Enter() {
  CK_FUNCTION_LIST* functions = wrapperState.tokenFunctions;
  if (functions != nullptr) inside.fetch_add(1);
  return functions;
}

void CTokenGate::Leave() { inside.fetch_sub(1); }

bool CTokenGate::ClearForUnload(CK_FUNCTION_LIST* functions) {
  if (inside.load() == 0) return true;
  functions->C_Finalize(NULL_PTR);
  for (unsigned waited = 0; waited < kReleaseWaitMilliseconds; waited += kReleasePollMilliseconds) {
    if (inside.load() == 0) return true;
    os::SleepMilliseconds(kReleasePollMilliseconds);
  }
  if (inside.load() == 0) return true;
  wrapperState.tokenInitialized = LeavesInitialized(functions->C_Initialize(NULL_PTR));
  return false;
}

}  // namespace kc
