// The life cycle and the library and token information: the entry points that do more than
// forward.
#include <cstring>
#include <memory>
#include <new>

#include "platform/os.h"
#include "wrapper/entry.h"
#include "wrapper/function_table.h"
#include "wrapper/modules.h"

namespace {

using kc::wrapperState;

constexpr char kLibraryDescription[] = "Kelvora Cryptoki Wrapper        ";
static_assert(sizeof(kLibraryDescription) - 1 == sizeof(CK_INFO::libraryDescription), "32 characters, blank-padded");

constexpr CK_ULONG kReportedMaxPinLen = 8;
constexpr CK_ULONG kReportedMinPinLen = 0;

// While the token module reports no slot it is loaded afresh, once a second.
constexpr int kReloadAttempts = 61;
constexpr unsigned kReloadPauseMilliseconds = 1000;

CK_RV InitializeToken(CK_FUNCTION_LIST* token, CK_VOID_PTR pInitArgs) {
  CK_RV rv = token->C_Initialize(pInitArgs);
  wrapperState.tokenInitialized = kc::LeavesInitialized(rv);
  return rv;
}

// Unloads and loads both modules until the token module reports a slot or the attempts run
// out; returns the last query's result. apiLock is held throughout, so no entry point is
// inside the token module; the token gate keeps the slot-event waiter out.
CK_RV ReloadUntilSlotAppears(CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) {
  CK_RV rv = CKR_OK;
  bool waiterStuck = false;
  for (int attempt = 0; attempt < kReloadAttempts; ++attempt) {
    // A module that a waiter would not leave stays; it was initialised again meanwhile. It is
    // not finalised again in this reload: it did not let its waiter go once.
    const bool unloaded = !waiterStuck && kc::UnloadModules();
    waiterStuck = !unloaded;
    kc::os::SleepMilliseconds(kReloadPauseMilliseconds);
    if (unloaded) {
      if (!kc::LoadModules()) return CKR_GENERAL_ERROR;
      InitializeToken(wrapperState.tokenFunctions, NULL_PTR);
    }
    rv = wrapperState.tokenFunctions->C_GetSlotList(CK_FALSE, pSlotList, pulCount);
    if (*pulCount != 0) break;
  }
  return rv;
}

}  // namespace

extern "C" {

CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
  kc::CScopedLock lock(&wrapperState.apiLock, false);
  if (ppFunctionList == NULL_PTR) return CKR_ARGUMENTS_BAD;
  *ppFunctionList = &kc::wrapperFunctionList;
  return CKR_OK;
}

CK_RV C_Initialize(CK_VOID_PTR pInitArgs) {
  try {
    kc::CScopedLock lock(&wrapperState.apiLock, false);
    CK_FUNCTION_LIST* token = wrapperState.tokenFunctions;
    if (token != nullptr) {
      if (wrapperState.tokenInitialized) return CKR_OK;
      // The last initialisation failed: the module does not work yet, so try it again.
      return InitializeToken(token, pInitArgs);
    }
    if (!kc::LoadModules()) return CKR_GENERAL_ERROR;
    return InitializeToken(wrapperState.tokenFunctions, pInitArgs);
  } catch (...) {
    return CKR_GENERAL_ERROR;
  }
}

// Keeps the modules loaded and initialised: the host's sessions are closed instead.
CK_RV C_Finalize(CK_VOID_PTR) {
  return kc::WithTokenModule([](CK_FUNCTION_LIST* token) {
    CK_ULONG count = 0;
    if (token->C_GetSlotList(CK_FALSE, NULL_PTR, &count) != CKR_OK || count == 0) return CKR_OK;
    std::unique_ptr<CK_SLOT_ID[]> slots(new (std::nothrow) CK_SLOT_ID[count]);
    if (!slots) return CKR_OK;
    CK_ULONG filled = count;
    if (token->C_GetSlotList(CK_FALSE, slots.get(), &filled) != CKR_OK) return CKR_OK;
    for (CK_ULONG i = 0; i < filled && i < count; ++i) token->C_CloseAllSessions(slots[i]);
    return CKR_OK;
  });
}

CK_RV C_GetInfo(CK_INFO_PTR pInfo) {
  return kc::WithTokenModule([&](CK_FUNCTION_LIST* token) {
    CK_RV rv = token->C_GetInfo(pInfo);
    if (rv == CKR_OK && pInfo != NULL_PTR) {
      std::memcpy(pInfo->libraryDescription, kLibraryDescription, sizeof(pInfo->libraryDescription));
    }
    return rv;
  });
}

CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
  return kc::WithTokenModule([&](CK_FUNCTION_LIST* token) {
    CK_RV rv = token->C_GetTokenInfo(slotID, pInfo);
    if (rv == CKR_OK && pInfo != NULL_PTR) {
      pInfo->ulMaxPinLen = kReportedMaxPinLen;
      pInfo->ulMinPinLen = kReportedMinPinLen;
    }
    return rv;
  });
}

CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) {
  return kc::WithTokenModule([&](CK_FUNCTION_LIST* token) {
    if (tokenPresent != CK_FALSE) return token->C_GetSlotList(tokenPresent, pSlotList, pulCount);
    if (pulCount == NULL_PTR) return CKR_ARGUMENTS_BAD;
    CK_RV rv = token->C_GetSlotList(CK_FALSE, pSlotList, pulCount);
    // The count decides, whatever the result: a module that found no reader reports none.
    if (*pulCount != 0) return rv;
    return ReloadUntilSlotAppears(pSlotList, pulCount);
  });
}

}  // extern "C"
