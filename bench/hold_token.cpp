// The token module of the hold benchmark. C_GenerateRandom holds its caller for as long as the
// session handle says: 0 no time, 1 a busy spin of 20 us, 2 a sleep of 1 ms. The host draws the
// kind of each call, so that the wrapper and the platform's lock see the same mix. Every other
// entry answers at once (one slot, 0, so that the wrapper's start finds a token).
#include <chrono>
#include <thread>

#include "wrapper/pkcs11.h"

namespace {

#define KC_FUNCTION(name, params, args) \
  CK_RV Nothing_##name params { return CKR_OK; }
#include "wrapper/pkcs11_functions.inc"
#undef KC_FUNCTION

CK_RV GetSlotList(CK_BBOOL, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) {
  if (pulCount == NULL_PTR) return CKR_ARGUMENTS_BAD;
  if (pSlotList != NULL_PTR) pSlotList[0] = 0;
  *pulCount = 1;
  return CKR_OK;
}

CK_RV Hold(CK_SESSION_HANDLE kind, CK_BYTE_PTR, CK_ULONG) {
  using Clock = std::chrono::steady_clock;
  if (kind == 1) {
    const Clock::time_point end = Clock::now() + std::chrono::microseconds(20);
    while (Clock::now() < end) {
    }
  } else if (kind == 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return CKR_OK;
}

CK_RV GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList);

CK_FUNCTION_LIST MakeTable() {
  CK_FUNCTION_LIST table = {
      {2, 40},
#define KC_FUNCTION(name, params, args) Nothing_##name,
#include "wrapper/pkcs11_functions.inc"
#undef KC_FUNCTION
  };
  table.C_GetFunctionList = GetFunctionList;
  table.C_GetSlotList = GetSlotList;
  table.C_GenerateRandom = Hold;
  return table;
}

CK_FUNCTION_LIST table = MakeTable();

CK_RV GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
  if (ppFunctionList == NULL_PTR) return CKR_ARGUMENTS_BAD;
  *ppFunctionList = &table;
  return CKR_OK;
}

}  // namespace

extern "C" CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) { return GetFunctionList(ppFunctionList); }
