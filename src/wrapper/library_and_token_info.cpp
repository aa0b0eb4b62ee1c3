// C_GetInfo and C_GetTokenInfo: the token's answers, with the wrapper's own library
// description and the PIN lengths that the wrapper admits.
#include <cstring>

#include "wrapper/entry.h"
#include "wrapper/host_answers.h"

extern "C" {

CK_RV C_GetInfo(CK_INFO_PTR pInfo) {
  return kc::WithTokenModule([&](CK_FUNCTION_LIST* token) {
    CK_RV rv = token->C_GetInfo(pInfo);
    if (rv == CKR_OK && pInfo != NULL_PTR) {
      std::memcpy(pInfo->libraryDescription, kc::kLibraryDescription, sizeof(pInfo->libraryDescription));
    }
    return rv;
  });
}

CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
  return kc::WithTokenModule([&](CK_FUNCTION_LIST* token) {
    CK_RV rv = token->C_GetTokenInfo(slotID, pInfo);
    if (rv == CKR_OK && pInfo != NULL_PTR) {
      pInfo->ulMaxPinLen = kc::kHostMaxPinLen;
      pInfo->ulMinPinLen = kc::kHostMinPinLen;
    }
    return rv;
  });
}

}  // extern "C"
