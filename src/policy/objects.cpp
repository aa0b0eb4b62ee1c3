// The object entry points. Plain forwards until the template policy arrives.
#include "wrapper/entry.h"

using L = CK_FUNCTION_LIST;

extern "C" {

CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                     CK_OBJECT_HANDLE_PTR phObject) {
  return kc::Forward(&L::C_CreateObject, hSession, pTemplate, ulCount, phObject);
}

CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
  return kc::Forward(&L::C_DestroyObject, hSession, hObject);
}

CK_RV C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                          CK_ULONG ulCount) {
  return kc::Forward(&L::C_SetAttributeValue, hSession, hObject, pTemplate, ulCount);
}

CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  return kc::Forward(&L::C_FindObjectsInit, hSession, pTemplate, ulCount);
}

}  // extern "C"
