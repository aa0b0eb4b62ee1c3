// C_Login and C_SetPIN: the empty-PIN and sentinel rules of every host, and for a known host
// the interactive login in place of a PIN that cannot or did not log in.
#include "auth/interactive_login.h"
#include "wrapper/entry.h"
#include "wrapper/host_answers.h"

namespace {

using kc::wrapperState;

// The PIN that asks for a login at the token's PIN pad, in any letter case.
constexpr char kPinPadSentinel[] = "padmode";

// Whether the PIN's text, up to its first NUL and never past ulPinLen, is the sentinel. Compared
// in place, a byte at a time: a copy of the PIN (or string functions that load it into vector
// registers, which the next lazy binding of a library call saves on the stack) would leave PIN
// bytes behind.
bool IsPinPadSentinel(const CK_UTF8CHAR* pPin, CK_ULONG ulPinLen) {
  constexpr size_t kLength = sizeof(kPinPadSentinel) - 1;
  for (size_t i = 0; i < kLength; ++i) {
    if (i >= ulPinLen) return false;
    const char c = static_cast<char>(pPin[i]);
    if (((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c) != kPinPadSentinel[i]) return false;
  }
  return ulPinLen == kLength || pPin[kLength] == 0;
}

bool HasPinPad(CK_FUNCTION_LIST* token, CK_SESSION_HANDLE hSession) {
  CK_SESSION_INFO session{};
  CK_TOKEN_INFO info{};
  return token->C_GetSessionInfo(hSession, &session) == CKR_OK &&
         token->C_GetTokenInfo(session.slotID, &info) == CKR_OK &&
         (info.flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0;
}

}  // namespace

extern "C" {

CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
  return kc::WithTokenModule([&](CK_FUNCTION_LIST* token) {
    if (pPin == NULL_PTR || ulPinLen == 0) return CKR_PIN_INCORRECT;
    // A context-specific login authorises one key operation; a CKU_USER login in its place
    // would report an authorisation that never happened.
    const bool knownHostRules = wrapperState.knownHost && userType != CKU_CONTEXT_SPECIFIC;
    if (knownHostRules && ulPinLen > kc::kHostMaxPinLen) return kc::InteractiveLogin(hSession, true);
    if (IsPinPadSentinel(pPin, ulPinLen) && HasPinPad(token, hSession)) {
      return token->C_Login(hSession, userType, NULL_PTR, 0);
    }
    const CK_RV rv = token->C_Login(hSession, userType, pPin, ulPinLen);
    if (rv == CKR_OK || !knownHostRules) return rv;
    // Without a dialog to ask in, the host learns why its own PIN failed.
    return kc::InteractiveLogin(hSession, true, rv);
  });
}

CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen, CK_UTF8CHAR_PTR pNewPin,
               CK_ULONG ulNewLen) {
  return kc::WithTokenModule([&](CK_FUNCTION_LIST* token) {
    // Longer than any PIN the wrapper admits, so not a PIN to change: it is never made. A known
    // host's dialog flow takes it as done; any other host must not believe its PIN changed.
    if (ulOldLen > kc::kHostMaxPinLen) return wrapperState.knownHost ? CKR_OK : CKR_PIN_LEN_RANGE;
    if (!wrapperState.knownHost) return token->C_SetPIN(hSession, pOldPin, ulOldLen, pNewPin, ulNewLen);
    const bool wasLoggedIn = kc::IsUserLoggedIn(hSession);
    if (token->C_SetPIN(hSession, pOldPin, ulOldLen, pNewPin, ulNewLen) == CKR_OK || !wasLoggedIn) return CKR_OK;
    // The failed change may have ended the login; this logs the user in again if so.
    return kc::InteractiveLogin(hSession, true);
  });
}

}  // extern "C"
