// C_WaitForSlotEvent. Until slot events are shared out, only the non-blocking form reaches
// the token module: a blocking forward would hold apiLock for as long as the token waits.
#include "wrapper/entry.h"

extern "C" CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved) {
  return kc::WithTokenModule([&](CK_FUNCTION_LIST* token) {
    if ((flags & CKF_DONT_BLOCK) == 0) return CKR_FUNCTION_NOT_SUPPORTED;
    return token->C_WaitForSlotEvent(flags, pSlot, pReserved);
  });
}
