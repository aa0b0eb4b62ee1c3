// C_OpenSession and C_CloseAllSessions with the keep-alive session: one session of the
// wrapper's own on the slot the host last opened a session on, so that a login (which lasts
// while the application holds any session of the token) survives the host closing all of its
// own. The record in wrapperState is kept here, under apiLock; C_Finalize forgets it when it
// closes the sessions of its slot. An unload of the wrapper leaves it open in the token module.
#include "wrapper/entry.h"

namespace {

using kc::wrapperState;

// The record forgets held, unless a call back into the wrapper from inside the close has put
// another session there meanwhile.
void DropKeepAlive(CK_FUNCTION_LIST* token, CK_SESSION_HANDLE held, bool close) {
  if (close) token->C_CloseSession(held);  // its result tells nothing
  if (wrapperState.keepAliveSession == held) wrapperState.keepAliveSession = CK_INVALID_HANDLE;
}

// Before the host's open: a keep-alive session on another slot, with other flags or no longer
// known to the token goes. Closing first leaves room on a token with very few sessions. A call
// back into the wrapper from inside the token's query may have dropped or replaced the session
// meanwhile; then it has been dealt with, and nothing else is closed in its place.
void CheckKeepAlive(CK_FUNCTION_LIST* token, CK_SLOT_ID slotID, CK_FLAGS flags) {
  const CK_SESSION_HANDLE held = wrapperState.keepAliveSession;
  if (held == CK_INVALID_HANDLE) return;
  CK_SESSION_INFO info = {};
  if (wrapperState.keepAliveSlot != slotID) {
    DropKeepAlive(token, held, true);
    return;
  }
  const CK_RV rv = token->C_GetSessionInfo(held, &info);
  if (wrapperState.keepAliveSession != held) return;
  if (rv != CKR_OK) {
    DropKeepAlive(token, held, false);  // the token no longer knows it: nothing to close
  } else if (info.flags != flags) {
    DropKeepAlive(token, held, true);
  }
}

// After the host's open, whatever its result: the record stays empty if this open fails. A call
// back into the wrapper's C_OpenSession from inside this open has opened a keep-alive session of
// its own meanwhile, for the host's later open: that one stays, and this one is closed, since the
// record holds one session and any other would stay open in the token for good.
void OpenKeepAlive(CK_FUNCTION_LIST* token, CK_SLOT_ID slotID, CK_FLAGS flags) {
  wrapperState.keepAliveSlot = slotID;
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
  if (token->C_OpenSession(slotID, flags, NULL_PTR, NULL_PTR, &session) != CKR_OK) return;
  if (wrapperState.keepAliveSession == CK_INVALID_HANDLE) {
    wrapperState.keepAliveSession = session;
  } else {
    token->C_CloseSession(session);  // its result tells nothing
  }
}

}  // namespace

extern "C" {

CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify,
                    CK_SESSION_HANDLE_PTR phSession) {
  return kc::WithTokenModule([&](CK_FUNCTION_LIST* token) {
    CheckKeepAlive(token, slotID, flags);
    CK_RV rv = token->C_OpenSession(slotID, flags, pApplication, Notify, phSession);
    if (wrapperState.keepAliveSession == CK_INVALID_HANDLE) OpenKeepAlive(token, slotID, flags);
    return rv;
  });
}

// The token closes the keep-alive session with the others on its slot; the record forgets it
// first, whatever the token answers.
CK_RV C_CloseAllSessions(CK_SLOT_ID slotID) {
  return kc::WithTokenModule([&](CK_FUNCTION_LIST* token) {
    if (wrapperState.keepAliveSlot == slotID) wrapperState.keepAliveSession = CK_INVALID_HANDLE;
    return token->C_CloseAllSessions(slotID);
  });
}

}  // extern "C"
