// The login the wrapper makes on its own, for hosts that cannot give a working PIN.
#pragma once

#include "wrapper/pkcs11.h"

namespace kc {

// Logs CKU_USER in on hSession without a PIN from the host: through the token's PIN pad when
// it has one, else through the dialog module's prompt, asking again until the login succeeds,
// the user cancels or the PIN is locked. CKR_OK without a login when somebody is logged in
// already, or when the session is read-only and allowReadOnly is false. Call with apiLock held.
CK_RV InteractiveLogin(CK_SESSION_HANDLE hSession, bool allowReadOnly);

// Whether the user or the security officer is logged in on hSession.
bool IsUserLoggedIn(CK_SESSION_HANDLE hSession);

}  // namespace kc
