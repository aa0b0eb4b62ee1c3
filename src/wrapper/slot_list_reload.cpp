// C_GetSlotList, and the reload of both modules while the token module reports no slot: a
// reader attached after the token module was loaded may be seen only by a fresh load.
#include "platform/os.h"
#include "wrapper/entry.h"
#include "wrapper/modules.h"
#include "wrapper/pauses.h"

namespace {

using kc::wrapperState;

// While the token module reports no slot it is loaded afresh, once a second.
constexpr int kReloadAttempts = 61;
constexpr unsigned kReloadPauseMilliseconds = kc::PauseMilliseconds(1000, 1);

// Unloads and loads both modules until the token module reports a slot or the attempts run
// out; returns the last query's result. Each query is given the host's buffer with its size,
// hostCount, not the 0 that the query before left in *pulCount: a buffer large enough gets the
// list. apiLock is held throughout, so no entry point of another thread is inside a module. A
// module that cannot go (a waiter that would not leave it, or a call on this thread that is
// inside it) stays, and is asked as it is.
CK_RV ReloadUntilSlotAppears(CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount, CK_ULONG hostCount) {
  CK_RV rv = CKR_OK;
  for (int attempt = 0; attempt < kReloadAttempts; ++attempt) {
    const bool unloaded = kc::UnloadModules();
    kc::os::SleepMilliseconds(kReloadPauseMilliseconds);
    if (unloaded) {
      if (!kc::LoadModules()) return CKR_GENERAL_ERROR;
      kc::InitializeTokenForWrapper(wrapperState.tokenFunctions);
    }
    *pulCount = hostCount;
    rv = wrapperState.tokenFunctions->C_GetSlotList(CK_FALSE, pSlotList, pulCount);
    if (*pulCount != 0) break;
  }
  return rv;
}

}  // namespace

extern "C" {

CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) {
  return kc::WithTokenModule([&](CK_FUNCTION_LIST* token) {
    if (tokenPresent != CK_FALSE) return token->C_GetSlotList(tokenPresent, pSlotList, pulCount);
    if (pulCount == NULL_PTR) return CKR_ARGUMENTS_BAD;
    const CK_ULONG hostCount = *pulCount;
    CK_RV rv = token->C_GetSlotList(CK_FALSE, pSlotList, pulCount);
    // The count decides, whatever the result: a module that found no reader reports none.
    if (*pulCount != 0) return rv;
    return ReloadUntilSlotAppears(pSlotList, pulCount, hostCount);
  });
}

}  // extern "C"
