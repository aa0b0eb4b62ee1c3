// C_Login and C_SetPIN. Plain forwards until the protected-path login arrives.
#include "wrapper/entry.h"

using L = CK_FUNCTION_LIST;

extern "C" {

CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
  return kc::Forward(&L::C_Login, hSession, userType, pPin, ulPinLen);
}

CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen, CK_UTF8CHAR_PTR pNewPin,
               CK_ULONG ulNewLen) {
  return kc::Forward(&L::C_SetPIN, hSession, pOldPin, ulOldLen, pNewPin, ulNewLen);
}

}  // extern "C"
