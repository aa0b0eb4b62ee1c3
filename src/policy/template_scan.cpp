/*
 * Lookups in an attribute template that share one linear search; the typed getters check the found
 * value's buffer and length before reading, and otherwise return the caller's default.
 */
#include "policy/template_scan.h"

#include <cstring>

namespace kc {
namespace {

const CK_ATTRIBUTE* FindFirst(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_ATTRIBUTE_TYPE type) {
  // A null template counts as empty, even with a non-zero ulCount.
  if (pTemplate == NULL_PTR) return nullptr;
  for (CK_ULONG i = 0; i < ulCount; ++i) {
    if (pTemplate[i].type == type) return &pTemplate[i];
  }
  return nullptr;
}

// The first attribute of type when its value holds at least size bytes; else null.
const void* ReadableValue(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_ATTRIBUTE_TYPE type,
                          CK_ULONG size) {
  const CK_ATTRIBUTE* attribute = FindFirst(pTemplate, ulCount, type);
  if (attribute == nullptr || attribute->pValue == NULL_PTR || attribute->ulValueLen < size) return nullptr;
  return attribute->pValue;
}

bool GetFlag(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_ATTRIBUTE_TYPE type, bool defaultValue) {
  const void* value = ReadableValue(pTemplate, ulCount, type, sizeof(CK_BBOOL));
  if (value == nullptr) return defaultValue;
  // Longer values are accepted but only byte one decides: 00 01 gives false, 02 gives true.
  return *static_cast<const CK_BBOOL*>(value) != CK_FALSE;
}

}  // namespace

// Presence alone counts, so this is true even for a null or short value, where the getters return
// their default.
bool HasAttribute(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_ATTRIBUTE_TYPE type) {
  return FindFirst(pTemplate, ulCount, type) != nullptr;
}

bool GetTokenFlag(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, bool defaultValue) {
  return GetFlag(pTemplate, ulCount, CKA_TOKEN, defaultValue);
}

bool GetPrivateFlag(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, bool defaultValue) {
  return GetFlag(pTemplate, ulCount, CKA_PRIVATE, defaultValue);
}

CK_ULONG GetCertificateType(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_ULONG defaultValue) {
  const void* value = ReadableValue(pTemplate, ulCount, CKA_CERTIFICATE_TYPE, sizeof(CK_ULONG));
  if (value == nullptr) return defaultValue;
  CK_ULONG type;
  // Dereferencing value as a CK_ULONG would be undefined on a misaligned host buffer; bytes beyond
  // sizeof(type) are ignored.
  std::memcpy(&type, value, sizeof(type));
  return type;
}

}  // namespace kc
