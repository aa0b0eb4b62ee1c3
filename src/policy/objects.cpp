// The object entry points: the automatic login of a known host before it works on token
// objects, and the certificate privacy policy (private X.509 token certificates are stored as
// public objects, and searches for private ones drop the privacy condition to find them).
#include <algorithm>
#include <memory>
#include <new>

#include "auth/interactive_login.h"
#include "policy/template_override.h"
#include "policy/template_scan.h"
#include "wrapper/entry.h"

namespace {

using kc::wrapperState;

// Asks the token whether an existing object is a token object. An error counts as no: the
// operation then goes ahead and the token reports its own error.
bool IsTokenObject(CK_FUNCTION_LIST* token, CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
  CK_BBOOL isToken = CK_FALSE;
  CK_ATTRIBUTE probe = {CKA_TOKEN, &isToken, sizeof(isToken)};
  return token->C_GetAttributeValue(hSession, hObject, &probe, 1) == CKR_OK && isToken != CK_FALSE;
}

// A known host is logged in before it changes or destroys a token object.
CK_RV LoginForObject(CK_FUNCTION_LIST* token, CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
  if (!wrapperState.knownHost || !IsTokenObject(token, hSession, hObject)) return CKR_OK;
  return kc::InteractiveLogin(hSession, false);
}

bool IsX509(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) {
  return kc::GetCertificateType(pTemplate, ulCount, CKC_VENDOR_DEFINED) == CKC_X_509;
}

// A new array for up to ulCount attributes; null when it cannot be had.
std::unique_ptr<CK_ATTRIBUTE[]> NewTemplate(CK_ULONG ulCount) {
  return std::unique_ptr<CK_ATTRIBUTE[]>(new (std::nothrow) CK_ATTRIBUTE[ulCount]);
}

}  // namespace

extern "C" {

CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                     CK_OBJECT_HANDLE_PTR phObject) {
  return kc::WithTokenModule([&](CK_FUNCTION_LIST* token) {
    if (pTemplate == NULL_PTR && ulCount > 0) return CKR_ARGUMENTS_BAD;
    const bool tokenObject = kc::GetTokenFlag(pTemplate, ulCount, false);
    if (wrapperState.knownHost && tokenObject) {
      CK_RV rv = kc::InteractiveLogin(hSession, false);
      if (rv != CKR_OK) return rv;
    }
    if (!(IsX509(pTemplate, ulCount) && tokenObject && kc::GetPrivateFlag(pTemplate, ulCount, false))) {
      return token->C_CreateObject(hSession, pTemplate, ulCount, phObject);
    }
    // The host's memory stays untouched (its CKA_TOKEN may share the CKA_PRIVATE byte, or the
    // byte may be read-only): the token gets a copy whose CKA_PRIVATE points at the override.
    // Both live until the token has returned.
    const kc::CTemplateOverride makePublic(CKA_PRIVATE, false);
    std::unique_ptr<CK_ATTRIBUTE[]> copy = NewTemplate(ulCount);
    if (!makePublic.IsReady() || !copy) return CKR_HOST_MEMORY;
    std::copy(pTemplate, pTemplate + ulCount, copy.get());
    makePublic.Apply(copy.get(), ulCount);
    return token->C_CreateObject(hSession, copy.get(), ulCount, phObject);
  });
}

CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
  return kc::WithTokenModule([&](CK_FUNCTION_LIST* token) {
    CK_RV rv = LoginForObject(token, hSession, hObject);
    if (rv != CKR_OK) return rv;
    return token->C_DestroyObject(hSession, hObject);
  });
}

CK_RV C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                          CK_ULONG ulCount) {
  return kc::WithTokenModule([&](CK_FUNCTION_LIST* token) {
    CK_RV rv = LoginForObject(token, hSession, hObject);
    if (rv != CKR_OK) return rv;
    return token->C_SetAttributeValue(hSession, hObject, pTemplate, ulCount);
  });
}

CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  return kc::WithTokenModule([&](CK_FUNCTION_LIST* token) {
    if (pTemplate == NULL_PTR && ulCount > 0) return CKR_ARGUMENTS_BAD;
    // A search that excludes private or token objects needs no login and no filter.
    if (!kc::GetPrivateFlag(pTemplate, ulCount, true) || !kc::GetTokenFlag(pTemplate, ulCount, true)) {
      return token->C_FindObjectsInit(hSession, pTemplate, ulCount);
    }
    if (wrapperState.knownHost) {
      CK_RV rv = kc::InteractiveLogin(hSession, true);
      if (rv != CKR_OK) return rv;
    }
    if (!(IsX509(pTemplate, ulCount) && kc::HasAttribute(pTemplate, ulCount, CKA_PRIVATE))) {
      return token->C_FindObjectsInit(hSession, pTemplate, ulCount);
    }
    // Private X.509 certificates were stored as public objects: search without the condition.
    std::unique_ptr<CK_ATTRIBUTE[]> filtered = NewTemplate(ulCount);
    if (!filtered) return CKR_HOST_MEMORY;
    CK_ATTRIBUTE* end = std::remove_copy_if(pTemplate, pTemplate + ulCount, filtered.get(),
                                            [](const CK_ATTRIBUTE& a) { return a.type == CKA_PRIVATE; });
    return token->C_FindObjectsInit(hSession, filtered.get(), static_cast<CK_ULONG>(end - filtered.get()));
  });
}

}  // extern "C"
