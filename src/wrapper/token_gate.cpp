#include "wrapper/token_gate.h"

#include "platform/os.h"
#include "wrapper/entry.h"
#include "wrapper/modules.h"
#include "wrapper/pauses.h"
#include "wrapper/state.h"

namespace kc {
namespace {

// How long a release waits for the thread to leave the token module. A module that honours
// C_Finalize releases its waiter at once; five seconds only bound a faulty one.
constexpr unsigned kReleaseWaitMilliseconds = PauseMilliseconds(5000, 20);
constexpr unsigned kReleasePollMilliseconds = PauseMilliseconds(5, 1);

}  // namespace

CK_FUNCTION_LIST* CTokenGate::Enter() {
  CK_FUNCTION_LIST* functions = wrapperState.tokenFunctions;
  if (functions != nullptr) inside.fetch_add(1);
  return functions;
}

void CTokenGate::Leave() { inside.fetch_sub(1); }

void CTokenGate::Finalize(CK_FUNCTION_LIST* functions) {
  ++finalizations;
  // Its answer tells nothing the wrapper could act on, nor does an exception out of it.
  ResultOf([&] { return functions->C_Finalize(NULL_PTR); });
}

bool CTokenGate::ReleaseWaiter(CK_FUNCTION_LIST* functions) {
  if (!Occupied()) return true;
  // A module that kept its waiter once is not finalised again for nothing: every finalisation
  // costs the host its sessions and logins.
  if (releaseFailed) return false;
  Finalize(functions);
  for (unsigned waited = 0; waited < kReleaseWaitMilliseconds; waited += kReleasePollMilliseconds) {
    if (!Occupied()) return true;
    os::SleepMilliseconds(kReleasePollMilliseconds);
  }
  if (!Occupied()) return true;
  releaseFailed = true;
  InitializeTokenForWrapper(functions);
  return false;
}

bool CTokenGate::FinalizeForUnload(CK_FUNCTION_LIST* functions, bool initialized) {
  if (Occupied()) return ReleaseWaiter(functions);
  if (initialized) Finalize(functions);
  return true;
}

}  // namespace kc
