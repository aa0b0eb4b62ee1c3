// The interactive login: the token's PIN pad or the dialog module's prompt, until the login
// succeeds, the user cancels or the PIN is locked.
#include "auth/interactive_login.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "auth/dialog_module.h"
#include "support/secure_wipe.h"
#include "wrapper/state.h"

namespace kc {
namespace {

// PIN mistakes in a row at the PIN pad after which the login gives up with the token's last
// code. A reader that answers with a mistake without asking anybody would otherwise hold the
// caller, and apiLock with it, for ever; a real token locks its PIN after far fewer wrong
// entries (commonly 3 to 5), so a user at a working PIN pad never reaches this bound.
constexpr int kMaxPinPadMistakes = 10;

constexpr size_t kPinCapacity = 32;

// A token's PIN length as the dialog's 32-bit field holds it: a wider one becomes the largest the
// field holds, never what a cut leaves of it (a limit of 2^32 + 4 is no limit of 4).
uint32_t DialogPinLength(CK_ULONG length) {
  return static_cast<uint32_t>(std::min<uint64_t>(length, UINT32_MAX));
}

bool IsPinMistake(CK_RV rv) { return rv == CKR_PIN_INCORRECT || rv == CKR_PIN_INVALID || rv == CKR_PIN_LEN_RANGE; }

// The token's blank-padded label as text: trailing blanks go, inner blanks stay.
void CopyTrimmedLabel(const CK_TOKEN_INFO& info, char (&label)[sizeof(CK_TOKEN_INFO::label) + 1]) {
  size_t length = sizeof(info.label);
  while (length > 0 && info.label[length - 1] == ' ') --length;
  std::memset(label, 0, sizeof(label));
  std::memcpy(label, info.label, length);
}

// A dialog module whose table has no notice shows none.
CK_RV ReportLocked(const DLG_FUNCTION_LIST* dialog, const char* label) {
  if (dialog != nullptr && dialog->DLG_ShowPinLocked != nullptr) dialog->DLG_ShowPinLocked(label);
  return CKR_PIN_LOCKED;
}

}  // namespace

CK_RV InteractiveLogin(CK_SESSION_HANDLE hSession, bool allowReadOnly) {
  return InteractiveLogin(hSession, allowReadOnly, CKR_FUNCTION_FAILED);
}

CK_RV InteractiveLogin(CK_SESSION_HANDLE hSession, bool allowReadOnly, CK_RV withoutDialog) {
  CK_FUNCTION_LIST* token = wrapperState.tokenFunctions;
  const DLG_FUNCTION_LIST* dialog = wrapperState.dialogFunctions;

  CK_SESSION_INFO session{};
  CK_RV rv = token->C_GetSessionInfo(hSession, &session);
  if (rv != CKR_OK) return rv;
  const bool loginWanted =
      session.state == CKS_RW_PUBLIC_SESSION || (allowReadOnly && session.state == CKS_RO_PUBLIC_SESSION);
  if (!loginWanted) return CKR_OK;

  CK_TOKEN_INFO info{};
  rv = token->C_GetTokenInfo(session.slotID, &info);
  if (rv != CKR_OK) return rv;

  char label[sizeof(info.label) + 1];
  CK_BYTE pin[kPinCapacity];
  DLG_PIN_REQUEST request{};
  request.bFirstAttempt = 1;
  int padMistakes = 0;
  for (;;) {
    CopyTrimmedLabel(info, label);
    // Before the PIN pad: a locked token gets the notice, not another try.
    if (info.flags & CKF_USER_PIN_LOCKED) return ReportLocked(dialog, label);
    if (info.flags & CKF_PROTECTED_AUTHENTICATION_PATH) {
      rv = token->C_Login(hSession, CKU_USER, NULL_PTR, 0);
      if (IsPinMistake(rv)) {
        if (++padMistakes == kMaxPinPadMistakes) return rv;
      } else if (rv != CKR_PIN_LOCKED) {
        return rv;  // success, cancel, or an answer about something other than the PIN
      }
    } else {
      // A dialog module whose table has no prompt cannot ask either.
      if (dialog == nullptr || dialog->DLG_PromptPin == nullptr) return withoutDialog;
      padMistakes = 0;
      request.pLabel = label;
      request.ulMinLen = DialogPinLength(info.ulMinPinLen);
      request.ulMaxLen = DialogPinLength(info.ulMaxPinLen);
      request.bPinCountNotLow = (info.flags & CKF_USER_PIN_COUNT_LOW) ? 0 : 1;
      request.bPinFinalTry = (info.flags & CKF_USER_PIN_FINAL_TRY) ? 1 : 0;
      DLG_PIN_BUFFER buffer{};
      buffer.pPin = pin;
      buffer.ulPinLen = kPinCapacity;
      const uint32_t answer = dialog->DLG_PromptPin(&request, &buffer);
      const bool entered = answer == DLG_OK && buffer.ulPinLen <= kPinCapacity;
      if (entered) rv = token->C_Login(hSession, CKU_USER, buffer.pPin, buffer.ulPinLen);
      SecureWipe(pin, sizeof(pin));
      if (answer == DLG_CANCELLED) return CKR_FUNCTION_CANCELED;
      if (!entered) return CKR_FUNCTION_FAILED;
      if (rv == CKR_OK) return CKR_OK;
    }
    if (rv == CKR_PIN_LOCKED) return ReportLocked(dialog, label);
    request.bFirstAttempt = 0;
    rv = token->C_GetTokenInfo(session.slotID, &info);
    if (rv != CKR_OK) return rv;
  }
}

bool IsUserLoggedIn(CK_SESSION_HANDLE hSession) {
  CK_SESSION_INFO session{};
  return wrapperState.tokenFunctions->C_GetSessionInfo(hSession, &session) == CKR_OK &&
         session.state != CKS_RO_PUBLIC_SESSION && session.state != CKS_RW_PUBLIC_SESSION;
}

}  // namespace kc
