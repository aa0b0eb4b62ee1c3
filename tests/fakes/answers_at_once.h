// The common part of the token modules that only measure their caller (the null token, the
// hold benchmark's token): every entry answers CKR_OK at once, C_GetSlotList reports one slot, 0,
// so that a caller never takes the token for one without slots, and C_GetFunctionList hands out
// the module's one table. The names are the including module's own (an unnamed namespace); it
// sets the entries that do more in theTable as it is loaded.
#pragma once

#include "wrapper/pkcs11.h"

namespace {

#define KC_FUNCTION(name, params, args) \
  CK_RV Nothing_##name params { return CKR_OK; }
#include "wrapper/pkcs11_functions.inc"
#undef KC_FUNCTION

CK_RV OneSlot(CK_BBOOL, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) {
  if (pulCount == NULL_PTR) return CKR_ARGUMENTS_BAD;
  if (pSlotList != NULL_PTR) pSlotList[0] = 0;
  *pulCount = 1;
  return CKR_OK;
}

CK_RV GetTheTable(CK_FUNCTION_LIST_PTR_PTR ppFunctionList);

CK_FUNCTION_LIST MakeTable() {
  CK_FUNCTION_LIST table = {
      {2, 40},
#define KC_FUNCTION(name, params, args) Nothing_##name,
#include "wrapper/pkcs11_functions.inc"
#undef KC_FUNCTION
  };
  table.C_GetFunctionList = GetTheTable;
  table.C_GetSlotList = OneSlot;
  return table;
}

// Made before anything the including module defines after this header, so that the module
// can set its own entries in its static initialisation.
CK_FUNCTION_LIST theTable = MakeTable();

CK_RV GetTheTable(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
  if (ppFunctionList == NULL_PTR) return CKR_ARGUMENTS_BAD;
  *ppFunctionList = &theTable;
  return CKR_OK;
}

}  // namespace
