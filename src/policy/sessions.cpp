// C_OpenSession and C_CloseAllSessions. Plain forwards until the keep-alive session arrives.
#include "wrapper/entry.h"

using L = CK_FUNCTION_LIST;

extern "C" {

CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify,
                    CK_SESSION_HANDLE_PTR phSession) {
  return kc::Forward(&L::C_OpenSession, slotID, flags, pApplication, Notify, phSession);
}

CK_RV C_CloseAllSessions(CK_SLOT_ID slotID) { return kc::Forward(&L::C_CloseAllSessions, slotID); }

}  // extern "C"
