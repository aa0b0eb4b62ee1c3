// A token module for one scene of kcwrap-info, chosen at build time (KC_SCENE_...): each answers
// at once but for what its scene is about.
//   KC_SCENE_NO_TOKEN          one slot, no token in it
//   KC_SCENE_UNINITIALIZED     one slot, a token present but not initialised
//   KC_SCENE_INITIALIZED       one slot, an initialised token with its user PIN counters low
//   KC_SCENE_TOKEN_INFO_FAILS  one slot, a token present whose C_GetTokenInfo fails
//   KC_SCENE_INITIALIZE_FAILS  C_Initialize fails
//   KC_SCENE_SLOT_LIST_HANGS   C_GetSlotList never returns
//   KC_SCENE_NEEDS_LIBRARY     as KC_SCENE_INITIALIZED, and needs a library of its own
#include <cstring>
#include <thread>
#include <chrono>

#include "fakes/answers_at_once.h"

#if defined(KC_SCENE_NEEDS_LIBRARY)
extern "C" int kc_scene_dependency();
#define KC_SCENE_INITIALIZED
#endif

namespace {

void Fill(CK_UTF8CHAR* field, size_t size, const char* text) {
  std::memset(field, ' ', size);
  std::memcpy(field, text, std::strlen(text));
}

CK_RV SlotInfo(CK_SLOT_ID, CK_SLOT_INFO_PTR pInfo) {
  if (pInfo == NULL_PTR) return CKR_ARGUMENTS_BAD;
  std::memset(pInfo, 0, sizeof *pInfo);
  Fill(pInfo->slotDescription, sizeof pInfo->slotDescription, "scene reader");
  Fill(pInfo->manufacturerID, sizeof pInfo->manufacturerID, "scene");
#if !defined(KC_SCENE_NO_TOKEN)
  pInfo->flags = CKF_TOKEN_PRESENT;
#endif
  return CKR_OK;
}

CK_RV TokenInfo(CK_SLOT_ID, CK_TOKEN_INFO_PTR pInfo) {
#if defined(KC_SCENE_TOKEN_INFO_FAILS)
  (void)pInfo;
  return CKR_DEVICE_ERROR;
#else
  if (pInfo == NULL_PTR) return CKR_ARGUMENTS_BAD;
  std::memset(pInfo, 0, sizeof *pInfo);
  Fill(pInfo->label, sizeof pInfo->label, "scene token");
  Fill(pInfo->manufacturerID, sizeof pInfo->manufacturerID, "scene");
  Fill(pInfo->model, sizeof pInfo->model, "model");
  Fill(pInfo->serialNumber, sizeof pInfo->serialNumber, "0001");
  pInfo->ulMinPinLen = 6;
  pInfo->ulMaxPinLen = 12;
#if defined(KC_SCENE_INITIALIZED)
  pInfo->flags = CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | CKF_LOGIN_REQUIRED | CKF_USER_PIN_COUNT_LOW |
                 CKF_SO_PIN_LOCKED | CKF_WRITE_PROTECTED;
#endif
  return CKR_OK;
#endif
}

CK_RV Initialize(CK_VOID_PTR) {
#if defined(KC_SCENE_INITIALIZE_FAILS)
  return CKR_DEVICE_ERROR;
#else
  return CKR_OK;
#endif
}

CK_RV SlotList(CK_BBOOL present, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) {
#if defined(KC_SCENE_SLOT_LIST_HANGS)
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
#endif
  return OneSlot(present, pSlotList, pulCount);
}

struct CSceneEntries {
  CSceneEntries() {
    theTable.C_Initialize = Initialize;
    theTable.C_GetSlotList = SlotList;
    theTable.C_GetSlotInfo = SlotInfo;
    theTable.C_GetTokenInfo = TokenInfo;
  }
} sceneEntries;

}  // namespace

extern "C" {

#if defined(_WIN32)
__declspec(dllexport)
#endif
CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
#if defined(KC_SCENE_NEEDS_LIBRARY)
  if (kc_scene_dependency() != 1) return CKR_GENERAL_ERROR;
#endif
  return GetTheTable(ppFunctionList);
}

}  // extern "C"
