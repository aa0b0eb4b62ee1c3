// The login the wrapper makes on its own, for hosts that cannot give a working PIN.
#pragma once

#include "wrapper/pkcs11.h"

namespace kc {

// Logs CKU_USER in on hSession without a PIN from the host: through the token's PIN pad when
// it has one, else through the dialog module's prompt, asking again with fresh token
// information until the login succeeds, the user cancels or the PIN is locked. CKR_OK without
// a login when somebody is logged in already, or when the session is read-only and
// allowReadOnly is false. Without a dialog module that can prompt, where the user would have to
// be asked it returns CKR_FUNCTION_FAILED. Call with apiLock held and the token module loaded.
CK_RV InteractiveLogin(CK_SESSION_HANDLE hSession, bool allowReadOnly);

// The same, returning withoutDialog in place of CKR_FUNCTION_FAILED where the user would have
// to be asked and no dialog module that can prompt is loaded.
CK_RV InteractiveLogin(CK_SESSION_HANDLE hSession, bool allowReadOnly, CK_RV withoutDialog);

// Whether the user or the security officer is logged in on hSession; false also when the
// session cannot be queried. Call with apiLock held and the token module loaded.
bool IsUserLoggedIn(CK_SESSION_HANDLE hSession);

}  // namespace kc
