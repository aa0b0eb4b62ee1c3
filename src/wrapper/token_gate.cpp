#include "wrapper/token_gate.h"

#include "platform/os.h"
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

bool CTokenGate::ReleaseWaiter(CK_FUNCTION_LIST* functions) {
  if (!Occupied()) return true;
  // A module that kept its waiter once is not finalised again for nothing: every finalisation
  // costs the host its sessions and logins.
  if (releaseFailed) return false;
  ++finalizations;
  functions->C_Finalize(NULL_PTR);
  for (unsigned waited = 0; waited < kReleaseWaitMilliseconds; waited += kReleasePollMilliseconds) {
    if (!Occupied()) return true;
    os::SleepMilliseconds(kReleasePollMilliseconds);
  }
  if (!Occupied()) return true;
  releaseFailed = true;
  InitializeTokenForWrapper(functions);
  return false;
}

}  // namespace kc
